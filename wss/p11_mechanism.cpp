#include "p11_mechanism.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

// Standard mechanisms whose parameter structure holds pointers, with the word positions of those
// pointers. A page can only send bytes, so any address in them would be one it made up; the module
// would dereference it inside this process.
struct pointer_layout_t {
    CK_MECHANISM_TYPE first;
    CK_MECHANISM_TYPE last;
    std::initializer_list<size_t> pointer_words;
};

const pointer_layout_t pointer_layouts[] = {
    {0x00000009, 0x00000009, {3}},           // RSA PKCS OAEP: source data
    {0x000003a0, 0x000003ab, {0, 1, 3}},     // PBE family: IV, password, salt
    {0x000003b0, 0x000003b0, {1, 5, 7, 8}},  // PKCS #5 PBKDF2: salt source, PRF data, password, its length
    {0x00001054, 0x00001054, {1}},           // RSA AES key wrap: OAEP parameters
    {0x00001087, 0x00001087, {0, 3}},        // AES GCM: IV, additional data
    {0x00001088, 0x00001088, {1, 3}},        // AES CCM: nonce, additional data
};

bool carries_address(const std::vector<unsigned char>& parameter, size_t announced, size_t word)
{
    size_t offset = word * sizeof(void*);
    if (offset + sizeof(void*) > announced)
        return false;
    void* address = nullptr;
    std::memcpy(&address, parameter.data() + offset, sizeof address);
    return address != nullptr;
}

void refuse_addresses(CK_MECHANISM_TYPE type, const std::vector<unsigned char>& parameter, size_t announced)
{
    for (const pointer_layout_t& layout : pointer_layouts) {
        if (type < layout.first || type > layout.last)
            continue;
        for (size_t word : layout.pointer_words)
            if (carries_address(parameter, announced, word))
                throw param_error("pParameter holds an address");
    }
}

}  // namespace

p11_mechanism_t::p11_mechanism_t(const ws_params_t& params)
{
    mechanism.mechanism = params.ulong("mechanism");
    size_t announced = params.length("ulParameterLen", max_mechanism_parameter);
    std::vector<unsigned char> decoded = params.bytes("pParameter");
    parameter.assign(announced * 3, 0);
    std::copy_n(decoded.begin(), std::min(decoded.size(), parameter.size()), parameter.begin());
    refuse_addresses(mechanism.mechanism, parameter, announced);
    mechanism.pParameter = announced > 0 ? parameter.data() : nullptr;
    mechanism.ulParameterLen = announced;
}

p11_template_t::p11_template_t(const ws_params_t& params)
{
    ws_params_t object = params.object("pTemplate", &present);
    if (!present)
        return;
    attribute.type = object.ulong("type");
    value = p11_buffer_t(object.bytes("pValue"));
    attribute.pValue = value.data();
    attribute.ulValueLen = value.size();
}
