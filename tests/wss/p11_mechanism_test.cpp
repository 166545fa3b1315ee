#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_tools.h"
#include "json.h"
#include "p11_mechanism.h"

namespace {

struct mechanism_case {
    const char* name;
    CK_ULONG mechanism;
    std::vector<CK_ULONG> words;  // the parameter block a page sends, word by word
    bool refused;
};

std::string request_for(const mechanism_case& c)
{
    std::string bytes(c.words.size() * sizeof(CK_ULONG), '\0');
    std::memcpy(bytes.data(), c.words.data(), bytes.size());
    return "{\"mechanism\":" + std::to_string(c.mechanism) + ",\"ulParameterLen\":" +
           std::to_string(bytes.size()) + ",\"pParameter\":\"" +
           base64_encode(bytes.data(), static_cast<int>(bytes.size())) + "\"}";
}

class MechanismParameter : public ::testing::TestWithParam<mechanism_case> {
protected:
    json_scoped_value _tree;
};

// The module must never be handed an address that came from a page.
TEST_P(MechanismParameter, AddressesFromThePageAreRefused)
{
    const mechanism_case& c = GetParam();
    ASSERT_EQ(_tree.set_text(request_for(c).c_str()), JSON_OK);
    ws_params_t params(&_tree);
    if (c.refused) {
        EXPECT_THROW(p11_mechanism_t mechanism(params), param_error);
        return;
    }
    p11_mechanism_t mechanism(params);
    EXPECT_EQ(mechanism.mechanism.mechanism, c.mechanism);
    EXPECT_EQ(mechanism.mechanism.ulParameterLen, c.words.size() * sizeof(CK_ULONG));
}

const mechanism_case mechanism_cases[] = {
    {"oaep_without_source_data", 0x9, {0x250, 2, 1, 0, 0}, false},
    {"oaep_source_data_address", 0x9, {0x250, 2, 1, 0x7fff12345678, 8}, true},
    {"gcm_iv_address", 0x1087, {0x7fff12345678, 12, 96, 0, 0, 128}, true},
    {"gcm_aad_address", 0x1087, {0, 12, 96, 0xdeadbeef, 4, 128}, true},
    {"ccm_nonce_address", 0x1088, {16, 0x1000, 12, 0, 0, 16}, true},
    {"pbe_password_address", 0x3a8, {0, 0x1000, 8, 0, 0, 1000}, true},
    {"pbkdf2_password_length_address", 0x3b0, {1, 0, 0, 1000, 1, 0, 0, 0, 0x1000}, true},
    {"short_block_never_read_past", 0x1087, {0, 12}, false},
    // Plain byte parameters: an AES-CBC IV or RSA-PSS values may hold any bits.
    {"aes_cbc_iv", 0x1082, {0x7fff12345678, 0x7fff12345678}, false},
    {"rsa_pss", 0xd, {0x250, 2, 32}, false},
};

INSTANTIATE_TEST_SUITE_P(Mechanisms, MechanismParameter, ::testing::ValuesIn(mechanism_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
