#include "p11_mechanism.h"
#include "p11_shapes.h"
#include "ws_reply.h"

std::string run_init_with_key(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_mechanism_t mechanism(params);
    CK_OBJECT_HANDLE key = params.ulong("hKey");
    CK_RV rv = reinterpret_cast<CK_C_EncryptInit>(address)(session, &mechanism.mechanism, key);
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_digest_init(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_mechanism_t mechanism(params);
    CK_RV rv = reinterpret_cast<CK_C_DigestInit>(address)(session, &mechanism.mechanism);
    return reply_text("{'result': %d }", result_number(rv));
}

namespace {

using in_out_function = CK_C_Encrypt;

// The output of a call that failed is not the module's answer: the reply carries none.
std::string output_reply(const p11_function_t& entry, CK_RV rv, p11_buffer_t& output, CK_ULONG length)
{
    std::string encoded = rv == CKR_OK ? binary_result(output.data(), output.size(), length) : "";
    return reply_text("{'result': %d ,'%s' : '%s'}", result_number(rv), entry.output, encoded.c_str());
}

std::string module_sized_call(const p11_function_t& entry, in_out_function call, CK_SESSION_HANDLE session,
                              p11_buffer_t& input)
{
    CK_ULONG needed = 0;
    CK_RV rv = call(session, input.data(), input.size(), nullptr, &needed);
    p11_buffer_t none(0);
    if (rv != CKR_OK)
        return output_reply(entry, rv, none, 0);
    if (needed > max_binary_reply)
        return output_reply(entry, CKR_BUFFER_TOO_SMALL, none, 0);
    p11_buffer_t output(needed);
    CK_ULONG length = output.size();
    rv = call(session, input.data(), input.size(), output.data(), &length);
    return output_reply(entry, rv, output, length);
}

}  // namespace

std::string run_in_out(const p11_function_t& entry, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    size_t text_size = 0;
    p11_buffer_t input(params.bytes(entry.input, &text_size));
    auto call = reinterpret_cast<in_out_function>(address);
    if (entry.out_size == module_sized)
        return module_sized_call(entry, call, session, input);
    p11_buffer_t output(entry.out_size == input_sized ? text_size * 3 : entry.out_size);
    CK_ULONG length = output.size();
    CK_RV rv = call(session, input.data(), input.size(), output.data(), &length);
    return output_reply(entry, rv, output, length);
}

std::string run_update(const p11_function_t& entry, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_buffer_t input(params.bytes(entry.input));
    CK_RV rv = reinterpret_cast<CK_C_DigestUpdate>(address)(session, input.data(), input.size());
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_digest_key(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE key = params.ulong("hKey");
    CK_RV rv = reinterpret_cast<CK_C_DigestKey>(address)(session, key);
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_final(const p11_function_t& entry, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_buffer_t output(entry.out_size);
    CK_ULONG output_length = output.size();
    CK_RV rv = reinterpret_cast<CK_C_EncryptFinal>(address)(session, output.data(), &output_length);
    return output_reply(entry, rv, output, output_length);
}

std::string run_verify(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_buffer_t data(params.bytes("pData"));
    p11_buffer_t signature(params.bytes("pSignature"));
    CK_RV rv = reinterpret_cast<CK_C_Verify>(address)(session, data.data(), data.size(), signature.data(),
                                                       signature.size());
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_verify_final(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_buffer_t signature(params.bytes("pSignature"));
    CK_RV rv = reinterpret_cast<CK_C_VerifyFinal>(address)(session, signature.data(), signature.size());
    return reply_text("{'result': %d }", result_number(rv));
}

