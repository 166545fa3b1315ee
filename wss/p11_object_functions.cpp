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
    CK_RV rv = reinterpret_cast<CK_C_CreateObject>(address)(session, &templ.attribute, 1, &object);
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
    CK_RV rv = reinterpret_cast<CK_C_CopyObject>(address)(session, object, &templ.attribute, 1, &copy);
    return reply_text("{'result': %d ,'phNewObject' : '%lu'}", result_number(rv), copy);
}

std::string run_find_objects_init(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d ,'msg':'no pTemplate!'}", general_error());
    CK_RV rv = reinterpret_cast<CK_C_FindObjectsInit>(address)(session, &templ.attribute, 1);
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_find_objects(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    std::vector<CK_OBJECT_HANDLE> handles(max_found_handles);
    CK_ULONG count = 0;
    CK_RV rv = reinterpret_cast<CK_C_FindObjects>(address)(session, handles.data(), max_found_handles, &count);
    return reply_text("{'result': %d , 'phObject' : [ %s] }", result_number(rv),
                      id_list(handles.data(), count, max_found_handles).c_str());
}

std::string run_get_attribute_value(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    CK_ATTRIBUTE attribute{params.ulong("type"), nullptr, 0};
    auto get_attribute = reinterpret_cast<CK_C_GetAttributeValue>(address);

    CK_RV rv = get_attribute(session, object, &attribute, 1);
    p11_buffer_t value(0);
    if (rv == CKR_OK && attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        if (attribute.ulValueLen > max_binary_reply)
            return error_reply(-1, "attribute value of " + std::to_string(attribute.ulValueLen) +
                                       " bytes is too large for a reply!");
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
    CK_RV rv = reinterpret_cast<CK_C_SetAttributeValue>(address)(session, object, &templ.attribute, 1);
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
    CK_RV rv = reinterpret_cast<CK_C_GenerateKey>(address)(session, &mechanism.mechanism, &templ.attribute, 1, &key);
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
