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
    {0x00001050, 0x00001051, {2, 4}},        // ECDH1 (cofactor) derive: shared data, public data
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

// Bytes the built structure points at; an empty field is passed as a null pointer.
CK_BYTE_PTR keep(p11_mechanism_t& built, std::vector<unsigned char> bytes)
{
    built.data.push_back(std::move(bytes));
    std::vector<unsigned char>& kept = built.data.back();
    return kept.empty() ? nullptr : kept.data();
}

template <typename Structure>
void store(p11_mechanism_t& built, const Structure& structure)
{
    built.parameter.resize(sizeof structure);
    std::memcpy(built.parameter.data(), &structure, sizeof structure);
}

// {"kdf": n, "publicData": Base64, "sharedData": Base64 (optional)}
void build_ecdh1_derive(const ws_params_t& fields, p11_mechanism_t& built)
{
    CK_ECDH1_DERIVE_PARAMS structure{};
    structure.kdf = fields.ulong("kdf");
    structure.pSharedData = keep(built, fields.bytes("sharedData"));
    structure.ulSharedDataLen = built.data.back().size();
    structure.pPublicData = keep(built, fields.bytes("publicData"));
    structure.ulPublicDataLen = built.data.back().size();
    store(built, structure);
}

// Mechanisms whose parameter a page may give by value, as an object of the structure's fields.
struct by_value_layout_t {
    CK_MECHANISM_TYPE type;
    void (*build)(const ws_params_t& fields, p11_mechanism_t& built);
};

const by_value_layout_t by_value_layouts[] = {
    {CKM_ECDH1_DERIVE, build_ecdh1_derive},
    {CKM_ECDH1_COFACTOR_DERIVE, build_ecdh1_derive},
};

void build_by_value(const ws_params_t& params, p11_mechanism_t& built)
{
    for (const by_value_layout_t& layout : by_value_layouts) {
        if (layout.type != built.mechanism.mechanism)
            continue;
        bool present = false;
        layout.build(params.object("pParameter", &present), built);
        built.mechanism.pParameter = built.parameter.data();
        built.mechanism.ulParameterLen = built.parameter.size();
        return;
    }
    throw param_error("pParameter is not taken as an object for this mechanism");
}

}  // namespace

p11_mechanism_t::p11_mechanism_t(const ws_params_t& params)
{
    mechanism.mechanism = params.ulong("mechanism");
    if (params.is_object("pParameter")) {
        build_by_value(params, *this);
        return;
    }
    size_t announced = params.length("ulParameterLen", max_mechanism_parameter);
    std::vector<unsigned char> decoded = params.bytes("pParameter");
    parameter.assign(announced * 3, 0);
    std::copy_n(decoded.begin(), std::min(decoded.size(), parameter.size()), parameter.begin());
    refuse_addresses(mechanism.mechanism, parameter, announced);
    mechanism.pParameter = announced > 0 ? parameter.data() : nullptr;
    mechanism.ulParameterLen = announced;
}

p11_template_t::p11_template_t(const ws_params_t& params, const char* key)
{
    bool is_array = false;
    std::vector<ws_params_t> items = params.objects(key, max_template_attributes, &present, &is_array);
    values.reserve(items.size());
    for (const ws_params_t& item : items)
        values.emplace_back(item.bytes("pValue"));
    // Never a null template, even an empty one: some modules take null for a missing argument.
    attributes.reserve(items.size() + 1);
    for (size_t i = 0; i < items.size(); ++i)
        attributes.push_back({items[i].ulong("type"), values[i].data(), values[i].size()});
}
