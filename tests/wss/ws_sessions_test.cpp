// Session ownership, log-in rules, PIN guard, idle hand-over and the session limit, driven through
// ws_sessions_t against the fault module, whose trace shows what reached it, on a manual clock.

#include "ws_sessions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "json.h"
#include "manual_clock.h"
#include "p11_info.h"
#include "scoped_env.h"
#include "stdout_capture.h"

namespace {

using namespace std::chrono_literals;

const char page_a_id = 0, page_b_id = 0;
const ws_sessions_t::connection_t page_a = &page_a_id, page_b = &page_b_id;

const char* const right_pin = "1234";  // the fault module's
const char* const in_use = R"({"result":-1,"error":"the token is in use by another connection!"})";
const char* const invalid = R"({"result":179})";

settings_t limits()
{
    settings_t settings;
    std::string error;
    EXPECT_TRUE(settings.set(setting_id::token_idle_ms, "1000", error)) << error;
    EXPECT_TRUE(settings.set(setting_id::max_sessions, "3", error)) << error;
    return settings;
}

// A CKA_TOKEN attribute with a Base64 value, and a label.
std::string token_attribute(const std::string& value)
{
    return R"({"type":1,"pValue":")" + value + "\"}";
}
const std::string label = R"({"type":3,"pValue":"eA=="})";

bool starts(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

std::string templ(const char* key, const std::string& attributes)
{
    return std::string(",\"") + key + "\":[" + attributes + "]";
}

class ws_sessions_fault : public testing::Test {
protected:
    void SetUp() override
    {
        env.set("TB_FAULT_SLOT_COUNT", "2");
        env.set("TB_FAULT_TRACE", trace_path);
        std::remove(trace_path.c_str());
        stdout_capture quiet;
        ASSERT_TRUE(module.load_so(TB_FAULT_MODULE));
        calls();
    }

    // One request as the dispatcher hands it over: ws_sessions_t first, then the entry itself.
    std::string request(ws_sessions_t::connection_t connection, const std::string& method, const std::string& params)
    {
        json_scoped_value tree;
        EXPECT_EQ(tree.set_json(params.c_str()), JSON_OK) << params;
        const p11_function_t* entry = find_p11_function(method);
        void* address = module.function_address(method.c_str());
        if (entry == nullptr || address == nullptr)
            return "no such function";
        ws_params_t values(&tree);
        std::string reply;
        if (!sessions->intercept(*entry, address, values, connection, module._functions, reply))
            reply = entry->run(*entry, address, values);
        return reply;
    }

    std::string on(CK_SESSION_HANDLE session, const std::string& more = "")
    {
        return "{\"hSession\":" + std::to_string(session) + more + "}";
    }

    CK_SESSION_HANDLE open(ws_sessions_t::connection_t connection, CK_SLOT_ID slot)
    {
        auto reply = nlohmann::json::parse(request(connection, "C_OpenSession", "{\"slotID\":" + std::to_string(slot) + "}"));
        EXPECT_EQ(reply["result"], 0) << reply;
        return reply.value("phSession", CK_SESSION_HANDLE{0});
    }

    std::string login(ws_sessions_t::connection_t connection, CK_SESSION_HANDLE session, const std::string& pin,
                      int user = CKU_USER)
    {
        return request(connection, "C_Login", on(session, ",\"userType\":" + std::to_string(user) + ",\"pPin\":\"" + pin + "\""));
    }

    // The functions the module was called with since the last look.
    std::vector<std::string> calls()
    {
        std::ifstream file(trace_path);
        std::vector<std::string> names;
        for (std::string name, rv; file >> name >> rv;)
            names.push_back(name);
        std::ofstream(trace_path, std::ios::trunc);
        return names;
    }

    bool reached(const std::string& name)
    {
        std::vector<std::string> seen = calls();
        return std::find(seen.begin(), seen.end(), name) != seen.end();
    }

    scoped_env_t env;
    // One file per test process: ctest runs the tests of this fixture side by side.
    const std::string trace_path = testing::TempDir() + "ws_sessions_calls_" + std::to_string(::getpid());
    // As after a restart of the service: no session, no count.
    void restart()
    {
        sessions.reset();
        pins = std::make_unique<pin_guard_t>();
        sessions = std::make_unique<ws_sessions_t>(*pins, limits(), clock.source());
    }

    manual_clock clock;
    std::unique_ptr<pin_guard_t> pins = std::make_unique<pin_guard_t>();
    std::unique_ptr<ws_sessions_t> sessions = std::make_unique<ws_sessions_t>(*pins, limits(), clock.source());
    p11_info module{"", std::filesystem::path(TB_FAULT_MODULE).parent_path()};
};

TEST_F(ws_sessions_fault, changing_the_token_needs_a_login_on_the_connection)
{
    CK_SESSION_HANDLE session = open(page_a, 1);
    const std::string derive = R"(,"mechanism":1,"hBaseKey":1)";
    const struct {
        const char* method;
        std::string params;
        bool needs_login;
    } cases[] = {
        {"C_DestroyObject", R"(,"hObject":1)", true},
        {"C_SetAttributeValue", R"(,"hObject":1)" + templ("pTemplate", label), true},
        {"C_CopyObject", R"(,"hObject":1)" + templ("pTemplate", token_attribute("AA==")), true},
        {"C_CreateObject", templ("pTemplate", token_attribute("AQ==")), true},
        {"C_CreateObject", templ("pTemplate", token_attribute("Ag==")), true},
        {"C_CreateObject", templ("pTemplate", token_attribute("AAE=")), true},
        {"C_CreateObject", templ("pTemplate", token_attribute("")), true},
        {"C_CreateObject", templ("pTemplate", label + "," + token_attribute("AA==") + "," + token_attribute("AQ==")),
         true},
        {"C_CreateObject", R"(,"pTemplate":{"type":"1","pValue":"AQ=="})", true},
        {"C_CreateObject", templ("pTemplate", label + "," + token_attribute("AA==")), false},
        {"C_CreateObject", templ("pTemplate", token_attribute("AAA=")), false},
        {"C_CreateObject", templ("pTemplate", label), false},
        {"C_GenerateKey", R"(,"mechanism":4224)" + templ("pTemplate", token_attribute("AQ==")), true},
        {"C_GenerateKey", R"(,"mechanism":4224)" + templ("pTemplate", token_attribute("AA==")), false},
        {"C_GenerateKeyPair", templ("pPublicKeyTemplate", token_attribute("AQ==")) + templ("pPrivateKeyTemplate", label),
         true},
        {"C_GenerateKeyPair", templ("pPublicKeyTemplate", label) + templ("pPrivateKeyTemplate", token_attribute("AQ==")),
         true},
        {"C_GenerateKeyPair", templ("pPublicKeyTemplate", label) + templ("pPrivateKeyTemplate", label), false},
        {"C_DeriveKey", derive + templ("pTemplate", token_attribute("AQ==")), true},
        {"C_DeriveKey", derive + templ("pTemplate", token_attribute("AA==")), false},
        // Reading stays as it is.
        {"C_GetAttributeValue", R"(,"hObject":1,"type":3)", false},
        {"C_FindObjectsInit", templ("pTemplate", token_attribute("AQ==")), false},
        {"C_FindObjectsFinal", "", false},
    };
    const struct {
        const char* name;
        const char* before;  // what the page does first
        bool logged_in;
    } phases[] = {{"never logged in", nullptr, false}, {"logged in", "C_Login", true}, {"logged out", "C_Logout", false}};
    for (const auto& phase : phases) {
        if (phase.before != nullptr)
            request(page_a, phase.before, on(session, R"(,"userType":1,"pPin":"1234")"));
        ASSERT_EQ(sessions->logged_in(session), phase.logged_in) << phase.name;
        calls();
        for (const auto& c : cases) {
            std::string reply = request(page_a, c.method, on(session, c.params));
            bool refused = reply.rfind(std::string(R"({"result":-1,"error":"log in first: )") + c.method, 0) == 0;
            EXPECT_EQ(refused, c.needs_login && !phase.logged_in) << phase.name << ": " << c.method << c.params
                                                                  << " -> " << reply;
            EXPECT_EQ(reached(c.method), !refused) << phase.name << ": " << c.method << c.params;
        }
    }
    EXPECT_EQ(request(page_a, "C_DestroyObject", on(session, R"(,"hObject":1)")),
              R"({"result":-1,"error":"log in first: C_DestroyObject changes the token, and this connection has not )"
              R"(logged in to it!"})");
}

// C_Login and the old PIN of C_SetPIN are guesses of the user PIN alike.
TEST_F(ws_sessions_fault, the_pin_after_three_wrong_guesses_never_reaches_the_module)
{
    const struct {
        const char* name;
        const char* forced;  // makes the module answer the guesses CKR_PIN_INCORRECT; null: "0000" is wrong anyway
        const char* method;
        std::string params;
    } guesses[] = {
        {"C_Login", nullptr, "C_Login", R"(,"userType":1,"pPin":"0000")"},
        {"context-specific C_Login", "TB_FAULT_RV_C_Login", "C_Login", R"(,"userType":2,"pPin":"0000")"},
        {"C_SetPIN", "TB_FAULT_RV_C_SetPIN", "C_SetPIN",
         R"(,"pOldPin":"0000","ulOldLen":4,"pNewPin":"5678","ulNewLen":4)"},
    };
    const std::string refused = R"({"result":-1,"error":"PIN refused: 3 wrong user PINs in a row were sent for this )"
                                R"(token; pages may send no more until the service restarts!"})";
    for (const auto& guess : guesses) {
        restart();
        CK_SESSION_HANDLE session = open(page_a, 1);
        {
            scoped_env_t forced;
            if (guess.forced != nullptr)
                forced.set(guess.forced, "0xA0");  // CKR_PIN_INCORRECT
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(request(page_a, guess.method, on(session, guess.params)), R"({"result":160})") << guess.name;
        }
        calls();
        EXPECT_EQ(login(page_a, session, right_pin), refused) << guess.name;
        EXPECT_EQ(request(page_a, guess.method, on(session, guess.params)), refused) << guess.name;
        EXPECT_EQ(calls(), (std::vector<std::string>{"C_GetTokenInfo", "C_GetTokenInfo"})) << guess.name;
        EXPECT_FALSE(sessions->logged_in(session)) << guess.name;
        request(page_a, "C_CloseSession", on(session));
    }
}

TEST_F(ws_sessions_fault, a_right_pin_resets_the_count)
{
    CK_SESSION_HANDLE session = open(page_a, 1);
    for (const char* pin : {"0000", "0000", right_pin})
        login(page_a, session, pin);
    request(page_a, "C_Logout", on(session));
    EXPECT_EQ(login(page_a, session, "0000"), R"({"result":160})");
    EXPECT_EQ(login(page_a, session, "0000"), R"({"result":160})");
    EXPECT_EQ(login(page_a, session, right_pin), R"({"result":0})");
}

TEST_F(ws_sessions_fault, flags_of_a_token_about_to_lock_refuse_its_pin_at_once)
{
    const struct {
        const char* flags;
        int user;
        bool refused;
    } cases[] = {
        {"0x20000", CKU_USER, true},   // CKF_USER_PIN_FINAL_TRY
        {"0x40000", CKU_USER, true},   // CKF_USER_PIN_LOCKED
        {"0x10000", CKU_USER, false},  // CKF_USER_PIN_COUNT_LOW: one wrong PIN since the last right one
        {"0x400000", CKU_SO, true},    // CKF_SO_PIN_LOCKED
        {"0x400000", CKU_USER, false},
        {"0x40000", CKU_SO, false},    // the module answers CKR_USER_TYPE_INVALID to any SO login
    };
    CK_SESSION_HANDLE session = open(page_a, 1);
    for (const auto& c : cases) {
        scoped_env_t flags;
        flags.set("TB_FAULT_TOKEN_FLAGS", c.flags);
        std::string reply = login(page_a, session, right_pin, c.user);
        EXPECT_EQ(reply.rfind(R"({"result":-1,"error":"PIN refused: the token)", 0) == 0, c.refused)
            << c.flags << " " << c.user << " -> " << reply;
        EXPECT_EQ(reached("C_Login"), !c.refused) << c.flags << " " << c.user;
        request(page_a, "C_Logout", on(session));
    }
}

TEST_F(ws_sessions_fault, an_idle_holder_loses_the_token_to_a_newcomer)
{
    CK_SESSION_HANDLE held = open(page_a, 1);
    ASSERT_EQ(login(page_a, held, right_pin), R"({"result":0})");
    clock.advance(999ms);
    request(page_a, "C_FindObjectsInit", on(held, templ("pTemplate", label)));  // using it keeps it
    clock.advance(1000ms);
    EXPECT_EQ(request(page_b, "C_OpenSession", R"({"slotID":1})"), in_use);
    calls();
    clock.advance(1ms);
    CK_SESSION_HANDLE taken = open(page_b, 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"C_CloseSession", "C_OpenSession"}));
    EXPECT_FALSE(sessions->owns(page_a, held));
    EXPECT_EQ(request(page_a, "C_FindObjectsFinal", on(held)), invalid);
    EXPECT_TRUE(calls().empty());
    // The newcomer does not inherit the first page's log-in.
    EXPECT_FALSE(sessions->logged_in(taken));
    EXPECT_TRUE(starts(request(page_b, "C_CreateObject", on(taken, templ("pTemplate", token_attribute("AQ==")))),
                       R"({"result":-1,"error":"log in first)"));
    EXPECT_EQ(request(page_a, "C_OpenSession", R"({"slotID":1})"), in_use);
}

TEST_F(ws_sessions_fault, a_connection_holds_at_most_the_session_limit)
{
    std::vector<CK_SESSION_HANDLE> opened;
    for (int i = 0; i < 3; ++i)
        opened.push_back(open(page_a, 1 + i % 2));
    calls();
    EXPECT_EQ(request(page_a, "C_OpenSession", R"({"slotID":1})"), R"({"result":177,"phSession":0})");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(sessions->session_count(page_a), 3u);
    request(page_a, "C_CloseSession", on(opened[0]));
    open(page_a, 1);
    // Another connection has a limit of its own.
    sessions->end_connection(page_a, module._functions);
    EXPECT_EQ(sessions->session_count(page_a), 0u);
    for (int i = 0; i < 3; ++i)
        open(page_b, 2);
}

TEST_F(ws_sessions_fault, a_pages_finalize_ends_its_own_sessions_only)
{
    CK_SESSION_HANDLE mine = open(page_a, 1), theirs = open(page_b, 2);
    ASSERT_EQ(login(page_b, theirs, right_pin), R"({"result":0})");
    calls();
    EXPECT_EQ(request(page_a, "C_Finalize", "{}"), R"({"result":0})");
    EXPECT_EQ(calls(), std::vector<std::string>{"C_CloseSession"});
    EXPECT_EQ(request(page_a, "C_FindObjectsFinal", on(mine)), invalid);
    EXPECT_EQ(request(page_a, "C_Initialize", "{}"), R"({"result":401})");  // CKR_CRYPTOKI_ALREADY_INITIALIZED
    EXPECT_EQ(request(page_b, "C_Logout", on(theirs)), R"({"result":0})");
}

}  // namespace
