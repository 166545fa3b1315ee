#include "p11_functions.h"

#include <iterator>

#include "p11_shapes.h"

namespace {

// Names exactly as the module exports them; lookup is case-sensitive.
const p11_function_t functions[] = {
    // General purpose, slot and token, session management.
    {"C_Initialize", run_null_arg},
    {"C_Finalize", run_null_arg},
    {"C_GetInfo", run_get_info},
    {"C_GetFunctionList", run_get_function_list},
    {"C_GetSlotList", run_get_slot_list},
    {"C_GetSlotInfo", run_get_slot_info},
    {"C_GetTokenInfo", run_get_token_info},
    {"C_GetMechanismList", run_get_mechanism_list},
    {"C_GetMechanismInfo", run_get_mechanism_info},
    {"C_SetPIN", run_set_pin},
    {"C_OpenSession", run_open_session},
    {"C_CloseSession", run_one_ulong, "hSession"},
    {"C_CloseAllSessions", run_one_ulong, "slotID"},
    {"C_GetSessionInfo", run_get_session_info},
    {"C_Login", run_login},
    {"C_Logout", run_one_ulong, "hSession"},

    // Objects, keys, random numbers.
    {"C_CreateObject", run_create_object},
    {"C_CopyObject", run_copy_object},
    {"C_DestroyObject", run_destroy_object},
    {"C_GetAttributeValue", run_get_attribute_value},
    {"C_SetAttributeValue", run_set_attribute_value},
    {"C_FindObjectsInit", run_find_objects_init},
    {"C_FindObjects", run_find_objects},
    {"C_FindObjectsFinal", run_one_ulong, "hSession"},
    {"C_GenerateKey", run_generate_key},
    {"C_GenerateKeyPair", run_generate_key_pair},
    {"C_DeriveKey", run_derive_key},
    {"C_SeedRandom", run_seed_random},
    {"C_GenerateRandom", run_generate_random},

    // Operations started by an Init on a session.
    {"C_EncryptInit", run_init_with_key},
    {"C_DecryptInit", run_init_with_key},
    {"C_DigestInit", run_digest_init},
    {"C_SignInit", run_init_with_key},
    {"C_SignRecoverInit", run_init_with_key},
    {"C_VerifyInit", run_init_with_key},
    {"C_VerifyRecoverInit", run_init_with_key},

    // One input, one output. Decryption answers under the encryption members, as pages expect.
    {"C_Encrypt", run_in_out, "pData", "pEncryptedData", module_sized},
    {"C_EncryptUpdate", run_in_out, "pPart", "pEncryptedPart", input_sized},
    {"C_Decrypt", run_in_out, "pData", "pEncryptedData", module_sized},
    {"C_DecryptUpdate", run_in_out, "pPart", "pEncryptedPart", input_sized},
    {"C_Digest", run_in_out, "pData", "pDigest", module_sized},
    {"C_Sign", run_in_out, "pData", "pSignature", module_sized},
    {"C_SignRecover", run_in_out, "pData", "pSignature", module_sized},
    {"C_VerifyRecover", run_in_out, "pData", "pData", module_sized},
    {"C_DigestEncryptUpdate", run_in_out, "pPart", "pEncryptedPart", fixed_out_size},
    {"C_DecryptDigestUpdate", run_in_out, "pEncryptedPart", "pPart", fixed_out_size},
    {"C_SignEncryptUpdate", run_in_out, "pPart", "pEncryptedPart", fixed_out_size},
    {"C_DecryptVerifyUpdate", run_in_out, "pEncryptedPart", "pPart", fixed_out_size},

    // Updates without output.
    {"C_DigestUpdate", run_update, "pPart"},
    {"C_SignUpdate", run_update, "pPart"},
    {"C_VerifyUpdate", run_update, "pPart"},
    {"C_DigestKey", run_digest_key},

    // Finals.
    {"C_EncryptFinal", run_final, nullptr, "pLastEncryptedPart", fixed_out_size},
    {"C_DecryptFinal", run_final, nullptr, "pLastPart", fixed_out_size},
    {"C_DigestFinal", run_final, nullptr, "pDigest", fixed_out_size},
    {"C_SignFinal", run_final, nullptr, "pSignature", fixed_out_size},

    // Verification.
    {"C_Verify", run_verify},
    {"C_VerifyFinal", run_verify_final},
};

}  // namespace

const p11_function_t* find_p11_function(const std::string& name)
{
    for (const p11_function_t& entry : functions)
        if (name == entry.name)
            return &entry;
    return nullptr;
}
