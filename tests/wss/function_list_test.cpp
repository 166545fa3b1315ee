// Requests reach a module only through the function list its C_GetFunctionList gave: against a
// module that exports nothing else, every request lands on its own member of the list.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <libgen.h>

#include <memory>
#include <string>

#include "p11_functions.h"
#include "stdout_capture.h"
#include "test_settings.h"
#include "ws_task_t.h"

namespace {

// CK_FUNCTION_LIST's functions in the standard's order: a member's place is its index here.
const char* const members_in_order[] = {
    "C_Initialize",        "C_Finalize",          "C_GetInfo",             "C_GetFunctionList",
    "C_GetSlotList",       "C_GetSlotInfo",       "C_GetTokenInfo",        "C_GetMechanismList",
    "C_GetMechanismInfo",  "C_InitToken",         "C_InitPIN",             "C_SetPIN",
    "C_OpenSession",       "C_CloseSession",      "C_CloseAllSessions",    "C_GetSessionInfo",
    "C_GetOperationState", "C_SetOperationState", "C_Login",               "C_Logout",
    "C_CreateObject",      "C_CopyObject",        "C_DestroyObject",       "C_GetObjectSize",
    "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",     "C_FindObjects",
    "C_FindObjectsFinal",  "C_EncryptInit",       "C_Encrypt",             "C_EncryptUpdate",
    "C_EncryptFinal",      "C_DecryptInit",       "C_Decrypt",             "C_DecryptUpdate",
    "C_DecryptFinal",      "C_DigestInit",        "C_Digest",              "C_DigestUpdate",
    "C_DigestKey",         "C_DigestFinal",       "C_SignInit",            "C_Sign",
    "C_SignUpdate",        "C_SignFinal",         "C_SignRecoverInit",     "C_SignRecover",
    "C_VerifyInit",        "C_Verify",            "C_VerifyUpdate",        "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover",     "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey",       "C_GenerateKeyPair",
    "C_WrapKey",           "C_UnwrapKey",         "C_DeriveKey",           "C_SeedRandom",
    "C_GenerateRandom",    "C_GetFunctionStatus", "C_CancelFunction",      "C_WaitForSlotEvent",
};

// What the test module answers from each member (see list_only_module.cpp).
constexpr long first_code = 0x1000;
constexpr long open_session_code = first_code + 12;

const char* const dlsym_error = R"({"result":-1,"error":"dlsym get method error!"})";

std::string module_dir()
{
    std::string path = TB_LIST_ONLY_MODULE;
    return dirname(path.data());
}

// Parameters that let every call shape reach its module call.
// With a pPin, so that C_Login reaches its member instead of asking the user for the PIN.
std::string request(const std::string& name)
{
    const std::string session = std::to_string(open_session_code);
    return R"({"method":")" + name + R"(","params":{"hSession":)" + session +
           R"(,"slotID":1,"type":3,"mechanism":1,"pPin":"","pTemplate":{"type":3,"pValue":""},)"
           R"("pPublicKeyTemplate":{"type":3,"pValue":""},"pPrivateKeyTemplate":{"type":3,"pValue":""}}})";
}

long result_of(const std::string& reply)
{
    const std::string key = "\"result\":";
    std::size_t at = reply.find(key);
    return at == std::string::npos ? -999 : std::stol(reply.substr(at + key.size()));
}

// Calls that change the token, refused before the module while the page has not logged in.
bool needs_login(const std::string& name)
{
    return name == "C_DestroyObject" || name == "C_SetAttributeValue" || name == "C_CopyObject";
}

class function_list : public testing::Test {
protected:
    void SetUp() override
    {
        _task = std::make_unique<ws_task_t>(settings_with({{setting_id::module_dirs, _dir.c_str()}}));
        std::string load = std::string(R"({"method":"loadPKCS11","params":{"path":")") + TB_LIST_ONLY_MODULE + "\"}}";
        ASSERT_EQ(answer(load), R"({"result":0})");
    }

    std::string answer(const std::string& text)
    {
        stdout_capture reports;
        return _task->handle_request(text, ws_caller_t{nullptr, false}).text;
    }

    // The login-gated member of the loaded list, called with its own type.
    CK_RV call_login_gated(const std::string& name)
    {
        void* member = list_function(_task->_p11._functions, name);
        if (member == nullptr)
            return CKR_GENERAL_ERROR;
        CK_OBJECT_HANDLE copy = 0;
        if (name == "C_DestroyObject")
            return reinterpret_cast<CK_C_DestroyObject>(member)(open_session_code, 1);
        if (name == "C_SetAttributeValue")
            return reinterpret_cast<CK_C_SetAttributeValue>(member)(open_session_code, 1, nullptr, 0);
        return reinterpret_cast<CK_C_CopyObject>(member)(open_session_code, 1, nullptr, 0, &copy);
    }

    std::string _dir = module_dir();
    std::unique_ptr<ws_task_t> _task;
};

TEST(function_list_module, exports_nothing_but_its_list)
{
    std::unique_ptr<void, int (*)(void*)> module(dlopen(TB_LIST_ONLY_MODULE, RTLD_NOW | RTLD_LOCAL), dlclose);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_NE(dlsym(module.get(), "C_GetFunctionList"), nullptr);
    for (const char* name : members_in_order) {
        if (std::string(name) == "C_GetFunctionList")
            continue;
        EXPECT_EQ(dlsym(module.get(), name), nullptr) << name;
    }
}

TEST_F(function_list, every_function_reaches_its_own_member)
{
    ASSERT_EQ(answer(request("C_OpenSession")),
              R"({"result":0,"phSession":)" + std::to_string(open_session_code) + "}");
    for (std::size_t place = 0; place < std::size(members_in_order); ++place) {
        const std::string name = members_in_order[place];
        // Opened above; the session bookkeeping answers the other two its own way.
        if (name == "C_OpenSession" || name == "C_Finalize" || name == "C_CloseAllSessions")
            continue;
        std::string reply = answer(request(name));
        if (needs_login(name)) {
            // A page that has not logged in never reaches these: the member is checked directly.
            EXPECT_NE(reply.find("log in first"), std::string::npos) << name << ": " << reply;
            EXPECT_EQ(call_login_gated(name), static_cast<CK_RV>(first_code + place)) << name;
        } else if (name == "C_InitToken" || name == "C_SeedRandom")
            EXPECT_EQ(reply, dlsym_error) << name << ": a null member";
        else if (name == "C_DestroyObject" || name == "C_SetAttributeValue" || name == "C_CopyObject")
            // They always change the token, and this module's C_Login never succeeds: the
            // log-in rule answers before any member is called.
            EXPECT_EQ(reply.rfind(R"({"result":-1,"error":"log in first: )" + name, 0), 0u) << reply;
        else if (find_p11_function(name) == nullptr)
            EXPECT_EQ(reply, R"({"result":0})") << name << ": in the list, not passed through";
        else
            EXPECT_EQ(result_of(reply), first_code + static_cast<long>(place)) << name << ": " << reply;
    }
}

TEST_F(function_list, names_outside_the_list_answer_as_missing_ones)
{
    // Functions of a newer interface, exports that are no function of the list, near misses.
    for (const char* name : {"C_GetInterface", "C_LoginUser", "C_MessageEncryptInit", "version", "dlsym",
                             "c_getinfo", "C_GetInfo ", "C_GetInfoX", ""})
        EXPECT_EQ(answer(request(name)), dlsym_error) << '"' << name << '"';
}

}  // namespace
