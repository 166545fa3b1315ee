#include "p11_mechanism.h"

#include <algorithm>
#include <cstring>

namespace {

// CK_RSA_PKCS_OAEP_PARAMS by value: the structure as the module takes it, with its pSourceData
// word 0, followed by the ulSourceDataLen bytes of source data (the label) in place of the address.
void build_rsa_oaep(p11_mechanism_t& built, size_t announced)
{
    CK_RSA_PKCS_OAEP_PARAMS oaep{};
    if (announced < sizeof oaep)
        throw param_error("pParameter is too short for its mechanism");
    std::memcpy(&oaep, built.parameter.data(), sizeof oaep);
    if (oaep.pSourceData != nullptr)
        throw param_error("pParameter holds an address");
    if (oaep.ulSourceDataLen > announced - sizeof oaep)
        throw param_error("pParameter is too short for its source data");
    const unsigned char* label = built.parameter.data() + sizeof oaep;
    built.held.emplace_back(label, label + oaep.ulSourceDataLen);
    oaep.pSourceData = oaep.ulSourceDataLen > 0 ? built.held.back().data() : nullptr;
    built.held.emplace_back(sizeof oaep);
    std::memcpy(built.held.back().data(), &oaep, sizeof oaep);
    built.mechanism.pParameter = built.held.back().data();
    built.mechanism.ulParameterLen = sizeof oaep;
}

// Bytes the built structure points at; an empty field is passed as a null pointer.
CK_BYTE_PTR keep(p11_mechanism_t& built, std::vector<unsigned char> bytes)
{
    built.held.push_back(std::move(bytes));
    std::vector<unsigned char>& kept = built.held.back();
    return kept.empty() ? nullptr : kept.data();
}

template <typename Structure>
void store(p11_mechanism_t& built, const Structure& structure)
{
    built.parameter.resize(sizeof structure);
    std::memcpy(built.parameter.data(), &structure, sizeof structure);
    built.mechanism.pParameter = built.parameter.data();
    built.mechanism.ulParameterLen = built.parameter.size();
}

// {"kdf": n, "publicData": Base64, "sharedData": Base64 (optional)}
void build_ecdh1_derive(const ws_params_t& fields, p11_mechanism_t& built)
{
    CK_ECDH1_DERIVE_PARAMS structure{};
    structure.kdf = fields.ulong("kdf");
    structure.pSharedData = keep(built, fields.bytes("sharedData"));
    structure.ulSharedDataLen = built.held.back().size();
    structure.pPublicData = keep(built, fields.bytes("publicData"));
    structure.ulPublicDataLen = built.held.back().size();
    store(built, structure);
}

constexpr mechanism_form_t as_sent(CK_MECHANISM_TYPE first, CK_MECHANISM_TYPE last)
{
    return {first, last, nullptr, nullptr};
}

constexpr mechanism_form_t packed(CK_MECHANISM_TYPE first, CK_MECHANISM_TYPE last, mechanism_builder_t build)
{
    return {first, last, build, nullptr};
}

constexpr mechanism_form_t from_fields(CK_MECHANISM_TYPE first, CK_MECHANISM_TYPE last, fields_builder_t build)
{
    return {first, last, nullptr, build};
}

// Mechanisms that may take a parameter. Those left out (AES-GCM and -CCM, EdDSA, ChaCha20 and
// Salsa20 with Poly1305, PBE, PBKDF2, the other key derivations, ...) carry addresses in theirs.
const mechanism_form_t mechanism_forms[] = {
    packed(CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_OAEP, build_rsa_oaep),
    // CK_RSA_PKCS_PSS_PARAMS: hash, MGF and salt length.
    as_sent(CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS),
    as_sent(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS),
    as_sent(CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS_PSS),
    // Initialisation vectors, and the output length of the general MACs.
    as_sent(CKM_DES_CBC, CKM_DES_CBC),
    as_sent(CKM_DES_MAC_GENERAL, CKM_DES_CBC_PAD),
    as_sent(CKM_DES3_CBC, CKM_DES3_CBC),
    as_sent(CKM_DES3_MAC_GENERAL, CKM_DES3_CBC_PAD),
    as_sent(CKM_MD5_HMAC_GENERAL, CKM_MD5_HMAC_GENERAL),
    as_sent(CKM_SHA_1_HMAC_GENERAL, CKM_SHA_1_HMAC_GENERAL),
    as_sent(CKM_SHA256_HMAC_GENERAL, CKM_SHA256_HMAC_GENERAL),
    as_sent(CKM_SHA224_HMAC_GENERAL, CKM_SHA224_HMAC_GENERAL),
    as_sent(CKM_SHA384_HMAC_GENERAL, CKM_SHA384_HMAC_GENERAL),
    as_sent(CKM_SHA512_HMAC_GENERAL, CKM_SHA512_HMAC_GENERAL),
    as_sent(CKM_AES_CBC, CKM_AES_CBC),
    as_sent(CKM_AES_MAC_GENERAL, CKM_AES_CTR),  // MAC length, CBC-PAD IV, CK_AES_CTR_PARAMS
    as_sent(CKM_AES_CTS, CKM_AES_CTS),
    as_sent(CKM_AES_CMAC_GENERAL, CKM_AES_CMAC_GENERAL),
    as_sent(CKM_AES_OFB, CKM_AES_KEY_WRAP_PAD),  // OFB, the CFB modes, key wrap IVs
    // CK_ECDH1_DERIVE_PARAMS points at the public and shared data: only its fields are taken.
    from_fields(CKM_ECDH1_DERIVE, CKM_ECDH1_COFACTOR_DERIVE, build_ecdh1_derive),
};

}  // namespace

const mechanism_form_t* find_mechanism_form(CK_MECHANISM_TYPE type)
{
    for (const mechanism_form_t& form : mechanism_forms)
        if (type >= form.first && type <= form.last)
            return &form;
    return nullptr;
}

p11_mechanism_t::p11_mechanism_t(const ws_params_t& params)
{
    mechanism.mechanism = params.ulong("mechanism");
    const mechanism_form_t* form = find_mechanism_form(mechanism.mechanism);
    if (params.is_object("pParameter")) {
        if (form == nullptr || form->build_from_fields == nullptr)
            throw param_error("pParameter is not taken as an object for this mechanism");
        bool present = false;
        form->build_from_fields(params.object("pParameter", &present), *this);
        return;
    }
    size_t announced = params.length("ulParameterLen", max_mechanism_parameter);
    if (announced == 0)
        return;
    if (form == nullptr || form->build_from_fields != nullptr)
        throw param_error("pParameter is not accepted for this mechanism");
    std::vector<unsigned char> decoded = params.bytes("pParameter");
    parameter.assign(announced * 3, 0);
    std::copy_n(decoded.begin(), std::min(decoded.size(), parameter.size()), parameter.begin());
    if (form->build != nullptr) {
        form->build(*this, announced);
        return;
    }
    mechanism.pParameter = parameter.data();
    mechanism.ulParameterLen = announced;
}

bool holds_attributes(CK_ATTRIBUTE_TYPE type)
{
    return (type & CKF_ARRAY_ATTRIBUTE) != 0 && type != CKA_ALLOWED_MECHANISMS;
}

p11_template_t::p11_template_t(const ws_params_t& params, const char* key)
{
    bool is_array = false;
    for (const ws_params_t& item : params.objects(key, max_template_attributes, &present, &is_array))
        add(item, false);
    // Never a null template, even an empty one: some modules take null for a missing argument.
    attributes.reserve(1);
}

p11_template_t::p11_template_t(const std::vector<ws_params_t>& items, bool nested)
{
    for (const ws_params_t& item : items)
        add(item, nested);
    attributes.reserve(1);
}

void p11_template_t::add(const ws_params_t& item, bool nested)
{
    CK_ATTRIBUTE_TYPE type = item.ulong("type");
    if (!holds_attributes(type)) {
        values.emplace_back(item.bytes("pValue"));
        attributes.push_back({type, values.back().data(), values.back().size()});
        return;
    }
    std::string name = "pValue of attribute type " + std::to_string(type);
    if (nested)
        throw param_error(name + " is a template inside a template");
    if (!item.is_array("pValue"))
        throw param_error(name + " must be an array of {type, pValue} objects");
    bool given = false, is_array = false;
    std::vector<ws_params_t> items = item.objects("pValue", max_template_attributes, &given, &is_array);
    inner.push_back(std::unique_ptr<p11_template_t>(new p11_template_t(items, true)));
    p11_template_t& built = *inner.back();
    attributes.push_back({type, built.data(), built.count() * sizeof(CK_ATTRIBUTE)});
}
