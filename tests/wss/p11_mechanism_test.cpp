/*
 * Checks how the service turns a page's JSON mechanism and template requests into PKCS#11
 * structures. A parameterized suite base64-encodes raw CK_ULONG words as pParameter, parses the
 * text into a JSON tree and wraps it in ws_params_t. It then expects p11_mechanism_t either to
 * throw param_error or to keep the mechanism and byte length unchanged. Further tests send the
 * parameter as a JSON object, which the service builds into its own structure, and check
 * p11_template_t on one object, an array and an empty array. Each ws_params_t refers to its tree
 * by address.
 */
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
    // True when constructing p11_mechanism_t from this row must throw param_error.
    bool refused;
};

// Serialises the words in host size and byte order, so with an 8-byte CK_ULONG the five-word OAEP
// row gives ulParameterLen 40 and 40 bytes before base64.
std::string request_for(const mechanism_case& c)
{
    std::string bytes(c.words.size() * sizeof(CK_ULONG), '\0');
    // An empty vector's data() may be null, and memcpy with a null pointer is undefined even for
    // zero bytes, so rows without a parameter skip the copy.
    if (!c.words.empty())
        std::memcpy(bytes.data(), c.words.data(), bytes.size());
    return "{\"mechanism\":" + std::to_string(c.mechanism) + ",\"ulParameterLen\":" +
           std::to_string(bytes.size()) + ",\"pParameter\":\"" +
           base64_encode(bytes.data(), static_cast<int>(bytes.size())) + "\"}";
}

// The tree is a json_scoped_value, so each test's parse result is released with the fixture.
class MechanismParameter : public ::testing::TestWithParam<mechanism_case> {
protected:
    json_scoped_value _tree;
};

// The module must never be handed an address that came from a page.
TEST_P(MechanismParameter, AddressesFromThePageAreRefused)
{
    const mechanism_case& c = GetParam();
    ASSERT_EQ(_tree.set_text(request_for(c).c_str()), JSON_OK);
    // The params only point at _tree, which outlives every use in this test.
    ws_params_t params(&_tree);
    if (c.refused) {
        // The object is declared inside the macro, so a refused construction never leaves a
        // half-built mechanism in scope.
        EXPECT_THROW(p11_mechanism_t mechanism(params), param_error);
        return;
    }
    p11_mechanism_t mechanism(params);
    EXPECT_EQ(mechanism.mechanism.mechanism, c.mechanism);
    // Accepted raw blocks keep their length: aes_ctr's three words give 24 bytes with an 8-byte
    // CK_ULONG.
    EXPECT_EQ(mechanism.mechanism.ulParameterLen, c.words.size() * sizeof(CK_ULONG));
}

// Each row gives a name, a mechanism number, the words and whether it is refused.
// oaep_without_source_data passes because the words the row names as address and length are both
// zero, while oaep_label_longer_than_sent claims 5 label bytes that are never sent.
const mechanism_case mechanism_cases[] = {
    {"oaep_without_source_data", 0x9, {0x250, 2, 1, 0, 0}, false},
    {"oaep_source_data_address", 0x9, {0x250, 2, 1, 0x7fff12345678, 8}, true},
    {"gcm_iv_address", 0x1087, {0x7fff12345678, 12, 96, 0, 0, 128}, true},
    {"gcm_aad_address", 0x1087, {0, 12, 96, 0xdeadbeef, 4, 128}, true},
    {"ccm_nonce_address", 0x1088, {16, 0x1000, 12, 0, 0, 16}, true},
    {"pbe_password_address", 0x3a8, {0, 0x1000, 8, 0, 0, 1000}, true},
    {"pbkdf2_password_length_address", 0x3b0, {1, 0, 0, 1000, 1, 0, 0, 0, 0x1000}, true},
    // Mechanisms whose parameter carries an address are refused whatever the address holds.
    {"gcm_without_addresses", 0x1087, {0, 12, 96, 0, 0, 128}, true},
    {"short_gcm_block", 0x1087, {0, 12}, true},
    {"eddsa_context_address", 0x1057, {0, 8, 0x7fff12345678}, true},
    {"eddsa_without_context", 0x1057, {0, 0, 0}, true},
    {"chacha20_poly1305", 0x4021, {0x7fff12345678, 12, 0, 0}, true},
    {"vendor_mechanism", 0x80000001, {0x7fff12345678}, true},
    {"oaep_too_short", 0x9, {0x250, 2}, true},
    {"oaep_label_longer_than_sent", 0x9, {0x250, 2, 1, 0, 5}, true},
    // Without a parameter every mechanism passes.
    {"eddsa_without_parameter", 0x1057, {}, false},
    {"vendor_without_parameter", 0x80000001, {}, false},
    // Plain byte parameters: an AES-CBC IV or RSA-PSS values may hold any bits.
    {"aes_cbc_iv", 0x1082, {0x7fff12345678, 0x7fff12345678}, false},
    {"aes_ctr", 0x1086, {128, 0x7fff12345678, 0x7fff12345678}, false},
    {"rsa_pss", 0xd, {0x250, 2, 32}, false},
    {"sha256_hmac_general", 0x252, {16}, false},
    {"ecdh_public_data_address", 0x1050, {1, 0, 0, 65, 0x7fff12345678}, true},
    {"ecdh_cofactor_shared_data_address", 0x1051, {2, 4, 0x7fff12345678, 0, 0}, true},
};

// The generator names each instance after its row, so row names must stay unique and usable as
// test names.
INSTANTIATE_TEST_SUITE_P(Mechanisms, MechanismParameter, ::testing::ValuesIn(mechanism_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// OAEP's label follows the structure in place of its address; the service points the module at it.
TEST(MechanismParameterBuilt, OaepLabelIsPassedByValue)
{
    // Five words followed by the 5-byte label: with an 8-byte CK_ULONG the page sends 40 + 5 = 45
    // bytes.
    const CK_ULONG words[] = {0x250, 2, 1, 0, 5};
    std::string bytes(sizeof words, '\0');
    std::memcpy(bytes.data(), words, sizeof words);
    bytes += "label";
    std::string request = "{\"mechanism\":9,\"ulParameterLen\":" + std::to_string(bytes.size()) +
                          ",\"pParameter\":\"" + base64_encode(bytes.data(), static_cast<int>(bytes.size())) + "\"}";
    json_value tree;
    ASSERT_EQ(tree.set_text(request.c_str()), JSON_OK);
    {
        // The inner block destroys the mechanism before the plain json_value is released by hand
        // below.
        p11_mechanism_t mechanism{ws_params_t(&tree)};
        // The length is the structure's size rather than the 45 bytes sent, showing the service
        // rebuilt the parameter.
        ASSERT_EQ(mechanism.mechanism.ulParameterLen, sizeof(CK_RSA_PKCS_OAEP_PARAMS));
        const auto* oaep = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(mechanism.mechanism.pParameter);
        EXPECT_EQ(oaep->hashAlg, 0x250u);
        EXPECT_EQ(oaep->source, 1u);
        ASSERT_EQ(oaep->ulSourceDataLen, 5u);
        // The label is read through pSourceData, which the service set to its copy of the bytes
        // after the words.
        EXPECT_EQ(std::string(static_cast<const char*>(oaep->pSourceData), 5), "label");
    }
    tree.free_all();
}

class ByValue : public ::testing::Test {
protected:
    // A new request each time; the last one's tree is released first.
    ws_params_t parse(const char* text)
    {
        // Freeing first means a ws_params_t from an earlier call no longer refers to live data, so
        // each result must be used before the next parse.
        _tree.free_all();
        EXPECT_EQ(_tree.set_text(text), JSON_OK);
        return ws_params_t(&_tree);
    }
    json_scoped_value _tree;
};

// The structure points into the service's own copy of the page's bytes.
TEST_F(ByValue, EcdhParameterIsBuiltFromItsFields)
{
    // publicData and sharedData are base64 text; the assertions expect them decoded to bytes 4, 1,
    // 2, 3 and to the single byte 0xaa.
    p11_mechanism_t built(parse(R"({"mechanism":4176,"pParameter":{"kdf":2,"publicData":"BAECAw==","sharedData":"qg=="}})"));
    ASSERT_EQ(built.mechanism.ulParameterLen, sizeof(CK_ECDH1_DERIVE_PARAMS));
    const auto* fields = static_cast<const CK_ECDH1_DERIVE_PARAMS*>(built.mechanism.pParameter);
    EXPECT_EQ(fields->kdf, 2u);
    ASSERT_EQ(fields->ulPublicDataLen, 4u);
    EXPECT_EQ(std::vector<unsigned char>(fields->pPublicData, fields->pPublicData + 4),
              (std::vector<unsigned char>{4, 1, 2, 3}));
    ASSERT_EQ(fields->ulSharedDataLen, 1u);
    EXPECT_EQ(fields->pSharedData[0], 0xaa);
}

TEST_F(ByValue, AbsentSharedDataIsANullPointer)
{
    // Leaving out the sharedData key yields a null pointer with length zero, not an empty buffer.
    p11_mechanism_t built(parse(R"({"mechanism":4176,"pParameter":{"kdf":1,"publicData":"BA=="}})"));
    const auto* fields = static_cast<const CK_ECDH1_DERIVE_PARAMS*>(built.mechanism.pParameter);
    EXPECT_EQ(fields->pSharedData, nullptr);
    EXPECT_EQ(fields->ulSharedDataLen, 0u);
}

TEST_F(ByValue, RefusedWhereTheStructureIsUnknownOrAFieldIsBad)
{
    // The first three name mechanisms the service will not build from an object; the last two have
    // a non-numeric kdf or publicData that is not base64.
    const char* refused[] = {
        R"({"mechanism":4231,"pParameter":{"iv":"AAAA"}})",                    // AES GCM
        R"({"mechanism":4226,"pParameter":{"iv":"AAAA"}})",                    // AES CBC: bytes only
        R"({"mechanism":9,"pParameter":{"hashAlg":592,"mgf":2,"source":1}})",  // OAEP: bytes only
        R"({"mechanism":4176,"pParameter":{"kdf":"one","publicData":"BA=="}})",
        R"({"mechanism":4176,"pParameter":{"kdf":1,"publicData":"not base64!"}})",
    };
    for (const char* text : refused) {
        ws_params_t params = parse(text);
        // Streaming the text names which request failed to throw.
        EXPECT_THROW(p11_mechanism_t built(params), param_error) << text;
    }
}

// One object and a one-element array give the same template; values are the page's bytes.
TEST_F(ByValue, TemplatesOfOneOrManyAttributes)
{
    // A single object is taken as a one-element template.
    p11_template_t single(parse(R"({"pTemplate":{"type":3,"pValue":"YWI="}})"));
    ASSERT_TRUE(single.present);
    ASSERT_EQ(single.count(), 1u);
    EXPECT_EQ(single.data()[0].type, 3u);
    EXPECT_EQ(std::string(static_cast<char*>(single.data()[0].pValue), single.data()[0].ulValueLen), "ab");

    // An empty pValue gives a non-null pointer with length zero, and an attribute without pValue
    // is still kept with its type.
    p11_template_t many(parse(R"({"pTemplate":[{"type":0,"pValue":"AQ=="},{"type":3,"pValue":""},{"type":1}]})"));
    ASSERT_EQ(many.count(), 3u);
    EXPECT_EQ(many.data()[1].ulValueLen, 0u);
    EXPECT_NE(many.data()[1].pValue, nullptr);
    EXPECT_EQ(many.data()[2].type, 1u);

    // An empty array still counts as present and gives a non-null data pointer with zero
    // attributes.
    p11_template_t empty(parse(R"({"pTemplate":[]})"));
    EXPECT_TRUE(empty.present);
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_NE(empty.data(), nullptr);
}

}  // namespace
