#include "p11_functions.h"

#include <cstddef>
#include <cstring>

#include "p11_shapes.h"

namespace {

// Every function of the module's function list, by name. The list the module's C_GetFunctionList
// gave is the only way to a module's functions: PKCS#11 does not require it to export any other,
// and one that also exports entry points of a newer interface would otherwise mix two of them.
struct list_member_t {
    const char* name;
    std::size_t offset;
};

#define LIST_MEMBER(function) {#function, offsetof(CK_FUNCTION_LIST, function)}

const list_member_t list_members[] = {
    LIST_MEMBER(C_Initialize),        LIST_MEMBER(C_Finalize),           LIST_MEMBER(C_GetInfo),
    LIST_MEMBER(C_GetFunctionList),   LIST_MEMBER(C_GetSlotList),        LIST_MEMBER(C_GetSlotInfo),
    LIST_MEMBER(C_GetTokenInfo),      LIST_MEMBER(C_GetMechanismList),   LIST_MEMBER(C_GetMechanismInfo),
    LIST_MEMBER(C_InitToken),         LIST_MEMBER(C_InitPIN),            LIST_MEMBER(C_SetPIN),
    LIST_MEMBER(C_OpenSession),       LIST_MEMBER(C_CloseSession),       LIST_MEMBER(C_CloseAllSessions),
    LIST_MEMBER(C_GetSessionInfo),    LIST_MEMBER(C_GetOperationState),  LIST_MEMBER(C_SetOperationState),
    LIST_MEMBER(C_Login),             LIST_MEMBER(C_Logout),             LIST_MEMBER(C_CreateObject),
    LIST_MEMBER(C_CopyObject),        LIST_MEMBER(C_DestroyObject),      LIST_MEMBER(C_GetObjectSize),
    LIST_MEMBER(C_GetAttributeValue), LIST_MEMBER(C_SetAttributeValue),  LIST_MEMBER(C_FindObjectsInit),
    LIST_MEMBER(C_FindObjects),       LIST_MEMBER(C_FindObjectsFinal),   LIST_MEMBER(C_EncryptInit),
    LIST_MEMBER(C_Encrypt),           LIST_MEMBER(C_EncryptUpdate),      LIST_MEMBER(C_EncryptFinal),
    LIST_MEMBER(C_DecryptInit),       LIST_MEMBER(C_Decrypt),            LIST_MEMBER(C_DecryptUpdate),
    LIST_MEMBER(C_DecryptFinal),      LIST_MEMBER(C_DigestInit),         LIST_MEMBER(C_Digest),
    LIST_MEMBER(C_DigestUpdate),      LIST_MEMBER(C_DigestKey),          LIST_MEMBER(C_DigestFinal),
    LIST_MEMBER(C_SignInit),          LIST_MEMBER(C_Sign),               LIST_MEMBER(C_SignUpdate),
    LIST_MEMBER(C_SignFinal),         LIST_MEMBER(C_SignRecoverInit),    LIST_MEMBER(C_SignRecover),
    LIST_MEMBER(C_VerifyInit),        LIST_MEMBER(C_Verify),             LIST_MEMBER(C_VerifyUpdate),
    LIST_MEMBER(C_VerifyFinal),       LIST_MEMBER(C_VerifyRecoverInit),  LIST_MEMBER(C_VerifyRecover),
    LIST_MEMBER(C_DigestEncryptUpdate), LIST_MEMBER(C_DecryptDigestUpdate), LIST_MEMBER(C_SignEncryptUpdate),
    LIST_MEMBER(C_DecryptVerifyUpdate), LIST_MEMBER(C_GenerateKey),      LIST_MEMBER(C_GenerateKeyPair),
    LIST_MEMBER(C_WrapKey),           LIST_MEMBER(C_UnwrapKey),          LIST_MEMBER(C_DeriveKey),
    LIST_MEMBER(C_SeedRandom),        LIST_MEMBER(C_GenerateRandom),     LIST_MEMBER(C_GetFunctionStatus),
    LIST_MEMBER(C_CancelFunction),    LIST_MEMBER(C_WaitForSlotEvent),
};

#undef LIST_MEMBER

// Names exactly as the function list's members are called; lookup is case-sensitive.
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

void* list_function(CK_FUNCTION_LIST_PTR list, const std::string& name)
{
    if (list == nullptr)
        return nullptr;
    for (const list_member_t& member : list_members) {
        if (name != member.name)
            continue;
        // Every member is a function pointer; read it as one without naming its own type.
        void (*function)() = nullptr;
        std::memcpy(&function, reinterpret_cast<const char*>(list) + member.offset, sizeof function);
        return reinterpret_cast<void*>(function);
    }
    return nullptr;
}
