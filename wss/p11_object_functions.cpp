#include "p11_mechanism.h"
#include "p11_shapes.h"
#include "ws_reply.h"

#include "crypto_tools.h"

namespace {

constexpr size_t max_found_handles = 1024;

int general_error()
{
    return result_number(CKR_GENERAL_ERROR);
}

}  // namespace

std::string run_create_object(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d ,'phObject' : '%d'}", general_error(), 0);
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = reinterpret_cast<CK_C_CreateObject>(address)(session, templ.data(), templ.count(), &object);
    return reply_text("{'result': %d ,'phObject' : '%lu'}", result_number(rv), object);
}

std::string run_destroy_object(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    CK_RV rv = reinterpret_cast<CK_C_DestroyObject>(address)(session, object);
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_copy_object(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d ,'phObject' : '%d'}", general_error(), 0);
    CK_OBJECT_HANDLE copy = 0;
    CK_RV rv = reinterpret_cast<CK_C_CopyObject>(address)(session, object, templ.data(), templ.count(), &copy);
    return reply_text("{'result': %d ,'phNewObject' : '%lu'}", result_number(rv), copy);
}

std::string run_find_objects_init(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d ,'msg':'no pTemplate!'}", general_error());
    CK_RV rv = reinterpret_cast<CK_C_FindObjectsInit>(address)(session, templ.data(), templ.count());
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_find_objects(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    std::vector<CK_OBJECT_HANDLE> handles(max_found_handles);
    CK_ULONG count = 0;
    CK_RV rv = reinterpret_cast<CK_C_FindObjects>(address)(session, handles.data(), max_found_handles, &count);
    if (rv != CKR_OK)
        return reply_text("{'result': %d }", result_number(rv));
    return reply_text("{'result': %d , 'phObject' : [ %s] }", result_number(rv),
                      id_list(handles.data(), count, max_found_handles).c_str());
}

namespace {

std::string too_large(CK_ULONG length)
{
    return error_reply(-1, "attribute value of " + std::to_string(length) + " bytes is too large for a reply!");
}

bool readable(const CK_ATTRIBUTE& attribute)
{
    return attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION;
}

// The standard lets a module answer these for some attributes and still report the others.
bool per_attribute_failure(CK_RV rv)
{
    return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL;
}

// "pTemplate": [{"type": N}, ...]: every length first, then every value that has one.
std::string get_attribute_list(CK_C_GetAttributeValue get_attribute, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    bool present = false, is_array = false;
    std::vector<ws_params_t> items = params.objects("pTemplate", max_template_attributes, &present, &is_array);
    std::vector<CK_ATTRIBUTE> attributes;
    attributes.reserve(items.size() + 1);
    for (const ws_params_t& item : items)
        attributes.push_back({item.ulong("type"), nullptr, 0});

    CK_RV rv = get_attribute(session, object, attributes.data(), attributes.size());
    std::vector<p11_buffer_t> values;
    values.reserve(attributes.size());
    bool read_again = rv == CKR_OK || per_attribute_failure(rv);
    for (CK_ATTRIBUTE& attribute : attributes) {
        bool wanted = read_again && readable(attribute);
        if (wanted && attribute.ulValueLen > max_binary_reply)
            return too_large(attribute.ulValueLen);
        values.emplace_back(wanted ? attribute.ulValueLen : 0);
        attribute.pValue = wanted ? values.back().data() : nullptr;
    }
    if (read_again)
        rv = get_attribute(session, object, attributes.data(), attributes.size());

    std::string list;
    for (size_t i = 0; i < attributes.size(); ++i) {
        const CK_ATTRIBUTE& attribute = attributes[i];
        bool has_value = attribute.pValue != nullptr && readable(attribute);
        std::string encoded = has_value ? binary_result(values[i].data(), values[i].size(), attribute.ulValueLen) : "";
        std::string length = readable(attribute) ? std::to_string(attribute.ulValueLen) : "-1";
        // Filled in after the format's quotes are turned, so written with double quotes already.
        list += std::string(list.empty() ? "" : ",") + "{\"type\":" + std::to_string(attribute.type) +
                ",\"pValue\":\"" + encoded + "\",\"ulValueLen\":" + length + "}";
    }
    return reply_text("{'result': %d ,'pTemplate' : [%s]}", result_number(rv), list.c_str());
}

}  // namespace

std::string run_get_attribute_value(const p11_function_t&, void* address, const ws_params_t& params)
{
    auto get_attribute = reinterpret_cast<CK_C_GetAttributeValue>(address);
    if (params.is_array("pTemplate"))
        return get_attribute_list(get_attribute, params);

    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    CK_ATTRIBUTE attribute{params.ulong("type"), nullptr, 0};
    CK_RV rv = get_attribute(session, object, &attribute, 1);
    p11_buffer_t value(0);
    if (rv == CKR_OK && readable(attribute)) {
        if (attribute.ulValueLen > max_binary_reply)
            return too_large(attribute.ulValueLen);
        value = p11_buffer_t(attribute.ulValueLen);
        attribute.pValue = value.data();
        rv = get_attribute(session, object, &attribute, 1);
    }
    std::string encoded = binary_result(value.data(), value.size(), attribute.ulValueLen);
    return reply_text("{'result': %d ,'pTemplate' : {'pValue' : '%s'}}", result_number(rv), encoded.c_str());
}

std::string run_set_attribute_value(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d }", general_error());
    CK_RV rv = reinterpret_cast<CK_C_SetAttributeValue>(address)(session, object, templ.data(), templ.count());
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_generate_key(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_mechanism_t mechanism(params);
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d }", general_error());
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = reinterpret_cast<CK_C_GenerateKey>(address)(session, &mechanism.mechanism, templ.data(), templ.count(), &key);
    return reply_text("{'result': %d , 'phKey' : %lu}", result_number(rv), key);
}

std::string run_generate_key_pair(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_mechanism_t mechanism(params);
    p11_template_t public_template(params, "pPublicKeyTemplate");
    p11_template_t private_template(params, "pPrivateKeyTemplate");
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    CK_RV rv = CKR_GENERAL_ERROR;
    if (public_template.present && private_template.present)
        rv = reinterpret_cast<CK_C_GenerateKeyPair>(address)(session, &mechanism.mechanism, public_template.data(),
                                                             public_template.count(), private_template.data(),
                                                             private_template.count(), &public_key, &private_key);
    return reply_text("{'result': %d , 'phPublicKey' : %lu, 'phPrivateKey' : %lu}", result_number(rv), public_key,
                      private_key);
}

std::string run_derive_key(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_mechanism_t mechanism(params);
    CK_OBJECT_HANDLE base_key = params.ulong("hBaseKey");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d , 'phKey' : %d}", general_error(), 0);
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = reinterpret_cast<CK_C_DeriveKey>(address)(session, &mechanism.mechanism, base_key, templ.data(),
                                                         templ.count(), &key);
    return reply_text("{'result': %d , 'phKey' : %lu}", result_number(rv), key);
}

std::string run_seed_random(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_buffer_t seed(params.bytes("pSeed"));
    CK_RV rv = reinterpret_cast<CK_C_SeedRandom>(address)(session, seed.data(), seed.size());
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_generate_random(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    size_t length = params.length("ulRandomLen", max_binary_reply);
    p11_buffer_t random(length);
    CK_RV rv = reinterpret_cast<CK_C_GenerateRandom>(address)(session, random.data(), length);
    std::string encoded = binary_result(random.data(), random.size(), length);
    return reply_text("{'result': %d ,'RandomData' : '%s'}", result_number(rv), encoded.c_str());
}
