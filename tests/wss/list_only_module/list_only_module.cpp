// A PKCS#11 module that exports C_GetFunctionList and nothing else, as PKCS#11 allows, so that a
// caller can reach its functions only through the list. Every member of the list is a function of
// its own that answers 0x1000 plus the member's place in the list (C_Initialize is place 0), so a
// reply names the member a request reached. Apart from that:
//   - C_Initialize answers CKR_OK the first time (the load), its code afterwards;
//   - C_OpenSession answers CKR_OK and hands out its code as the session handle;
//   - C_InitToken and C_SeedRandom are null members.

#include <cstddef>

#include "pkcs11.h"

namespace {

constexpr CK_RV first_code = 0x1000;

template <std::size_t place, typename Function>
struct stub;

template <std::size_t place, typename... Arguments>
struct stub<place, CK_RV (*)(Arguments...)> {
    static CK_RV call(Arguments...) { return first_code + place; }
};

#define PLACE(name) \
    ((offsetof(CK_FUNCTION_LIST, name) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(CK_C_Initialize))

bool initialized = false;

CK_RV initialize(CK_VOID_PTR)
{
    if (initialized)
        return first_code + PLACE(C_Initialize);
    initialized = true;
    return CKR_OK;
}

CK_RV open_session(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    *session = first_code + PLACE(C_OpenSession);
    return CKR_OK;
}

#define EVERY_MEMBER(X)                                                                                       \
    X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetTokenInfo)        \
    X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitPIN) X(C_SetPIN) X(C_CloseSession)                    \
    X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState) X(C_SetOperationState) X(C_Login)        \
    X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject) X(C_GetObjectSize) X(C_GetAttributeValue) \
    X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) X(C_EncryptInit)       \
    X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate)         \
    X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal)           \
    X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit) X(C_SignRecover)               \
    X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover)   \
    X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate)         \
    X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_GenerateRandom)      \
    X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)

CK_FUNCTION_LIST make_list()
{
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = initialize;
    list.C_OpenSession = open_session;
#define STUB(name) list.name = stub<PLACE(name), decltype(list.name)>::call;
    EVERY_MEMBER(STUB)
#undef STUB
    return list;
}

CK_FUNCTION_LIST function_list = make_list();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    *list = &function_list;
    return CKR_OK;
}
