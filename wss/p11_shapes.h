#ifndef P11_SHAPES_H
#define P11_SHAPES_H

// The handlers behind the function table, grouped by the kind of PKCS#11 function.

#include <string>

#include "p11_fields.h"
#include "p11_functions.h"

// Largest output a reply can carry as Base64 inside the JSON library's working buffer.
constexpr size_t max_binary_reply = 30000;

// Output buffer size of the fixed-size entries.
constexpr size_t fixed_out_size = 4096;

// C_OpenSession at `address` on `slot`, of the kind the page's "flags" ask for (always a serial
// session). Without "flags": read-write, or read-only when the token is write-protected.
CK_RV call_open_session(void* address, CK_SLOT_ID slot, const ws_params_t& params, CK_SESSION_HANDLE& session);
std::string open_session_reply(CK_RV rv, CK_SESSION_HANDLE session);

// General, slot, token and session functions.
std::string run_null_arg(const p11_function_t&, void* address, const ws_params_t&);
std::string run_one_ulong(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_info(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_function_list(const p11_function_t&, void* address, const ws_params_t&);
std::string run_open_session(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_session_info(const p11_function_t&, void* address, const ws_params_t&);
std::string run_login(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_slot_list(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_slot_info(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_mechanism_list(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_mechanism_info(const p11_function_t&, void* address, const ws_params_t&);
std::string run_set_pin(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_token_info(const p11_function_t&, void* address, const ws_params_t&);

// Object, key and random-number functions.
std::string run_create_object(const p11_function_t&, void* address, const ws_params_t&);
std::string run_destroy_object(const p11_function_t&, void* address, const ws_params_t&);
std::string run_copy_object(const p11_function_t&, void* address, const ws_params_t&);
std::string run_find_objects_init(const p11_function_t&, void* address, const ws_params_t&);
std::string run_find_objects(const p11_function_t&, void* address, const ws_params_t&);
std::string run_get_attribute_value(const p11_function_t&, void* address, const ws_params_t&);
std::string run_set_attribute_value(const p11_function_t&, void* address, const ws_params_t&);
std::string run_generate_key(const p11_function_t&, void* address, const ws_params_t&);
std::string run_generate_key_pair(const p11_function_t&, void* address, const ws_params_t&);
std::string run_derive_key(const p11_function_t&, void* address, const ws_params_t&);
std::string run_seed_random(const p11_function_t&, void* address, const ws_params_t&);
std::string run_generate_random(const p11_function_t&, void* address, const ws_params_t&);

// Encryption, decryption, digest, signing and verification functions.
std::string run_init_with_key(const p11_function_t&, void* address, const ws_params_t&);
std::string run_digest_init(const p11_function_t&, void* address, const ws_params_t&);
std::string run_in_out(const p11_function_t&, void* address, const ws_params_t&);
std::string run_digest_key(const p11_function_t&, void* address, const ws_params_t&);
std::string run_update(const p11_function_t&, void* address, const ws_params_t&);
std::string run_final(const p11_function_t&, void* address, const ws_params_t&);
std::string run_verify(const p11_function_t&, void* address, const ws_params_t&);
std::string run_verify_final(const p11_function_t&, void* address, const ws_params_t&);

#endif
