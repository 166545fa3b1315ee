/*
 * Tests p11_info, which loads a PKCS#11 module, reports its slots, opens and closes logged-in
 * sessions and lists certificates. Most of its reports go to standard output, so stdout_of
 * captures each call and the tests compare exact texts. The first group runs on a fault-injecting
 * module steered by TB_FAULT_* environment variables, which writes each call it receives with its
 * return value to a trace file; this checks the load and finalise order, refusals, failure
 * messages and ids above 2^32. The second group runs on a SoftHSM2 token made by
 * softhsm_fixture_t, and a last test checks url_encoding alone.
 */
#include "p11_info.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scoped_env.h"
#include "softhsm_fixture.h"
#include "stdout_capture.h"

namespace {

// The fault module loads from its build folder, made a module directory here; no start-up module.
const std::string no_default_module;
// The folder holding the fault module, passed as the directory modules may be loaded from; the
// empty no_default_module leaves load_so without a path nothing to fall back to.
const std::string fault_module_dir = std::filesystem::path(TB_FAULT_MODULE).parent_path();

// Everything written to standard output while action runs is taken from the capture and returned;
// any result of the action itself has to leave through a reference capture.
std::string stdout_of(const std::function<void()>& action)
{
    stdout_capture captured;
    action();
    return captured.take();
}

// Pads text with blanks to width, matching the fixed-width text fields of the module's info
// structures; text must not be longer than width, since the subtraction is unsigned.
std::string padded(const std::string& text, std::size_t width)
{
    return text + std::string(width - text.size(), ' ');
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so trace()
// is empty before the module has written anything.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The Base64 body of a PEM file on one line.
std::string pem_body(const std::string& path)
{
    // Drops the BEGIN and END lines, which start with five dashes, and joins the Base64 lines
    // without their line ends, giving the form dump_cert reports as CKA_VALUE.
    std::istringstream lines(read_file(path));
    std::string line, body;
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0)
            body += line;
    return body;
}

// ---------------------------------------------------------------------------------------------
// On the fault-injecting module: exact reports, load failures, call order, ids above 2^32.

class p11_info_fault : public testing::Test {
protected:
    // One trace file per test, named after it and removed first so that a leftover from an earlier
    // run cannot show up in trace(); TB_FAULT_TRACE tells the module where to write.
    void SetUp() override
    {
        _trace_path = testing::TempDir() + "tb_fault_trace_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        std::filesystem::remove(_trace_path);
        _env.set("TB_FAULT_TRACE", _trace_path);
    }
    void TearDown() override { std::filesystem::remove(_trace_path); }

    // The module's calls so far, one "<function> <rv>" per entry.
    std::vector<std::string> trace() const
    {
        // Each line is one call, in the order the module received them.
        std::vector<std::string> calls;
        std::istringstream lines(read_file(_trace_path));
        for (std::string line; std::getline(lines, line);)
            calls.push_back(line);
        return calls;
    }

    // True if the call with that return value appears anywhere in the trace so far.
    bool traced(const std::string& call) const
    {
        auto calls = trace();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    scoped_env_t _env;
    std::string _trace_path;
};

// What dump_slot prints for the fault module's one slot; description and manufacturer are padded
// to their 64- and 32-character fields.
const std::string fault_slot_block = "Slot #1 Info\n"
                                     "  Description: " + padded("tokenbridge fault slot", 64) + "\n"
                                     "  Manufacturer: " + padded("tokenbridge", 32) + "\n"
                                     "  Flags: 0x1"
                                     "  Hardware Version: 1.2\n"
                                     "  Firmware Version: 3.4\n";

// The token block that follows it, indented one step further, with label, manufacturer, model and
// serial padded to their field widths.
const std::string fault_token_block = "  Token #1 Info:\n"
                                      "    Label: " + padded("fault token", 32) + "\n"
                                      "    Manufacturer: " + padded("tokenbridge", 32) + "\n"
                                      "    Model: " + padded("fault", 16) + "\n"
                                      "    Serial Number: " + padded("0001", 16) + "\n"
                                      "    Flags: 0x40C\n"
                                      "    Sessions: 0/16\n"
                                      "    R/W Sessions: 0/16\n"
                                      "    PIN Length: 4-32\n"
                                      "    Public Memory: 0x8000/0x10000\n"
                                      "    Private Memory: 0x1000/0x20000\n"
                                      "    Hardware Version: 5.6\n"
                                      "    Firmware Version: 7.8\n"
                                      "    Time: 2024010112000000\n";

// load_so prints the function list version the module reports; function_address finds exported
// functions by name and gives null for unknown ones.
TEST_F(p11_info_fault, load_reports_the_version_and_free_finalises_once)
{
    p11_info p11(no_default_module, fault_module_dir);
    EXPECT_EQ(stdout_of([&] { EXPECT_TRUE(p11.load_so(TB_FAULT_MODULE)); }),
              "load so success : function version : 2 - 20\n");
    EXPECT_NE(p11.function_address("C_Login"), nullptr);
    EXPECT_EQ(p11.function_address("C_NoSuchFunction"), nullptr);

    // A second free_so does nothing: the trace holds a single C_Finalize, and afterwards both
    // pointers are null and no address is found.
    p11.free_so();
    p11.free_so();
    EXPECT_EQ(p11._dl, nullptr);
    EXPECT_EQ(p11._functions, nullptr);
    EXPECT_EQ(p11.function_address("C_Login"), nullptr);
    EXPECT_EQ(trace(), (std::vector<std::string>{"C_GetFunctionList 0", "C_Initialize 0", "C_Finalize 0"}));
}

TEST_F(p11_info_fault, destructor_finalises_a_loaded_module)
{
    {
        p11_info p11(no_default_module, fault_module_dir);
        stdout_of([&] { p11.load_so(TB_FAULT_MODULE); });
    }
    // Leaving the scope without free_so still finalises the module.
    EXPECT_EQ(trace().back(), "C_Finalize 0");
}

TEST_F(p11_info_fault, held_module_ignores_any_later_path)
{
    p11_info p11(no_default_module, fault_module_dir);
    stdout_of([&] { ASSERT_TRUE(p11.load_so(TB_FAULT_MODULE)); });
    // Once a module is held, load_so with any path, even a missing or an empty one, returns true
    // silently and keeps the same function list; C_Initialize runs only once.
    CK_FUNCTION_LIST_PTR functions = p11._functions;
    for (const char* path : {"/nonexistent/module.so", TB_FAULT_MODULE_NOLIST, ""}) {
        EXPECT_EQ(stdout_of([&] { EXPECT_TRUE(p11.load_so(path)); }), "") << path;
        EXPECT_EQ(p11._functions, functions) << path;
    }
    auto calls = trace();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Initialize 0"), 1);
}

struct load_failure_case {
    const char* name;
    const char* path;
    const char* forced_env;  // nullptr: none
    const char* output;
};

TEST_F(p11_info_fault, failed_load_leaves_the_object_empty)
{
    const load_failure_case cases[] = {
        {"missing file", "/nonexistent/module.so", nullptr, "module path not allowed!\n"},
        {"unsafe place", "/proc/self/exe", nullptr, "module path not allowed!\n"},
        // Refused before anything loads them: neither exports C_GetFunctionList.
        {"not a library", TB_BUILD_DIR "/CMakeCache.txt", nullptr, "module path not allowed!\n"},
        {"no C_GetFunctionList", TB_FAULT_MODULE_NOLIST, nullptr, "module path not allowed!\n"},
        {"no function list", TB_FAULT_MODULE, "TB_FAULT_RV_C_GetFunctionList", ""},
    };
    // Every refused path prints the same text, while a failing C_GetFunctionList ends the load
    // with no output; in each case both pointers stay null.
    for (const auto& c : cases) {
        scoped_env_t env;
        // The fault module answers the named function with this return value.
        if (c.forced_env)
            env.set(c.forced_env, "0x5");
        p11_info p11(no_default_module, fault_module_dir);
        EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(p11.load_so(c.path)); }), c.output) << c.name;
        EXPECT_EQ(p11._dl, nullptr) << c.name;
        EXPECT_EQ(p11._functions, nullptr) << c.name;
    }
    // The trace file is shared by all cases, so this checks that none of them got as far as a
    // successful C_Initialize.
    EXPECT_FALSE(traced("C_Initialize 0"));
}

TEST_F(p11_info_fault, a_file_missing_where_modules_lie_is_named)
{
    p11_info p11(no_default_module, fault_module_dir);
    const std::string missing = fault_module_dir + "/libmissing.so";
    // Starts at loaded so that a result left unchanged would fail the checks.
    p11_info::load_result_t result = p11_info::load_result_t::loaded;
    // Within an allowed directory a missing file is named and gives missing; a path outside it is
    // refused with not_allowed.
    EXPECT_EQ(stdout_of([&] { result = p11.load(missing.c_str()); }), "no module at " + missing + "\n");
    EXPECT_EQ(result, p11_info::load_result_t::missing);
    EXPECT_EQ(stdout_of([&] { result = p11.load("/nonexistent/libmissing.so"); }), "module path not allowed!\n");
    EXPECT_EQ(result, p11_info::load_result_t::not_allowed);
    EXPECT_EQ(p11._dl, nullptr);
}

TEST_F(p11_info_fault, reload_after_free_never_uses_the_unloaded_list)
{
    p11_info p11(no_default_module, fault_module_dir);
    stdout_of([&] { ASSERT_TRUE(p11.load_so(TB_FAULT_MODULE)); });
    p11.free_so();
    // The first list came from the library that free_so unloaded; with C_GetFunctionList now
    // failing, nothing of it may survive into the new state.
    _env.set("TB_FAULT_RV_C_GetFunctionList", "0x5");
    EXPECT_FALSE(p11.load_so(TB_FAULT_MODULE));
    EXPECT_EQ(p11._dl, nullptr);
    EXPECT_EQ(p11._functions, nullptr);
}

TEST_F(p11_info_fault, failed_initialize_keeps_the_module_and_never_finalises_it)
{
    // C_Initialize fails with 6, which the trace records in decimal.
    _env.set("TB_FAULT_RV_C_Initialize", "0x6");
    {
        p11_info p11(no_default_module, fault_module_dir);
        EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(p11.load_so(TB_FAULT_MODULE)); }),
                  "load_so error : C_Initialize error!\n");
        // The library stays loaded after the failure, so the next load_so finds a module held and
        // returns true without output.
        EXPECT_NE(p11._dl, nullptr);
        EXPECT_EQ(stdout_of([&] { EXPECT_TRUE(p11.load_so(TB_FAULT_MODULE)); }), "");
    }
    // The module may have been initialised by another loader of the same instance.
    EXPECT_EQ(trace(), (std::vector<std::string>{"C_GetFunctionList 0", "C_Initialize 6"}));
}

TEST_F(p11_info_fault, module_initialised_by_another_loader_is_used_and_left_initialised)
{
    // The trace shows this value in decimal, as 401.
    _env.set("TB_FAULT_RV_C_Initialize", "0x191");  // CKR_CRYPTOKI_ALREADY_INITIALIZED
    {
        p11_info p11(no_default_module, fault_module_dir);
        // This answer counts as a successful load and prints the usual version line.
        EXPECT_EQ(stdout_of([&] { EXPECT_TRUE(p11.load_so(TB_FAULT_MODULE)); }),
                  "load so success : function version : 2 - 20\n");
    }
    // Finalising would end the sessions of the loader that did initialise it.
    EXPECT_EQ(trace(), (std::vector<std::string>{"C_GetFunctionList 0", "C_Initialize 401"}));
}

TEST_F(p11_info_fault, null_or_empty_path_loads_the_default_module)
{
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        // With a default module given to the constructor, both a null and an empty path load it.
        p11_info p11(TB_FAULT_MODULE);
        stdout_of([&] { EXPECT_TRUE(p11.load_so(path)); });
        EXPECT_NE(p11.function_address("C_Login"), nullptr);
    }
}

TEST_F(p11_info_fault, dump_slot_prints_every_slot_and_token_line)
{
    p11_info p11(no_default_module, fault_module_dir);
    stdout_of([&] { p11.load_so(TB_FAULT_MODULE); });
    // dump_slot appends the slots it finds to ids without clearing them first, so the 99 put in
    // beforehand stays in front.
    std::vector<unsigned long> ids{99};
    EXPECT_EQ(stdout_of([&] { p11.dump_slot(ids); }),
              "C_GetSlotList return 1 !\n" + fault_slot_block + fault_token_block);
    EXPECT_EQ(ids, (std::vector<unsigned long>{99, 1}));
}

struct dump_slot_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string output;
    std::vector<unsigned long> ids;
};

TEST_F(p11_info_fault, dump_slot_reports_failures_and_goes_on)
{
    const dump_slot_case cases[] = {
        {"no token", {{"TB_FAULT_SLOT_COUNT", "0"}}, "C_GetSlotList return 0 !\n", {}},
        {"slot list fails", {{"TB_FAULT_RV_C_GetSlotList", "0x30"}}, "C_GetSlotList error : 0x30\n", {}},
        {"slot info fails",
         {{"TB_FAULT_SLOT_COUNT", "2"}, {"TB_FAULT_RV_C_GetSlotInfo", "0x5"}},
         "C_GetSlotList return 2 !\nC_GetSlotInfo error: 0x5C_GetSlotInfo error: 0x5",
         {1, 2}},
        {"token info fails",
         {{"TB_FAULT_RV_C_GetTokenInfo", "0xE0"}},
         "C_GetSlotList return 1 !\n" + fault_slot_block + "Error getting token info: 0xE0\n",
         {1}},
    };
    // Each case loads a fresh object before setting its faults, so only the calls made by
    // dump_slot fail. A failing slot list ends the report at once; a failing slot info is reported
    // per slot without a line end while the ids are still collected; a failing token info is
    // reported after the slot block, with the id kept.
    for (const auto& c : cases) {
        p11_info p11(no_default_module, fault_module_dir);
        stdout_of([&] { p11.load_so(TB_FAULT_MODULE); });
        scoped_env_t env;
        for (const auto& [name, value] : c.env)
            env.set(name, value);
        std::vector<unsigned long> ids;
        EXPECT_EQ(stdout_of([&] { p11.dump_slot(ids); }), c.output) << c.name;
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST_F(p11_info_fault, ids_above_32_bits_round_trip_exactly)
{
    // TB_FAULT_BIG_IDS makes the module use ids that need more than 32 bits: 2^32 + 1 is
    // 4294967297, which has to appear whole in the vector, the report and the session handle.
    _env.set("TB_FAULT_BIG_IDS", "1");
    const CK_SLOT_ID big_slot = (CK_ULONG{1} << 32) + 1;
    p11_info p11(no_default_module, fault_module_dir);
    stdout_of([&] { p11.load_so(TB_FAULT_MODULE); });

    std::vector<unsigned long> ids;
    std::string report = stdout_of([&] { p11.dump_slot(ids); });
    EXPECT_EQ(ids, (std::vector<unsigned long>{big_slot}));
    EXPECT_NE(report.find("Slot #4294967297 Info\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Token #4294967297 Info:\n"), std::string::npos) << report;

    CK_SESSION_HANDLE session = 0;
    // OpenSession opens a session on the slot and logs in with the PIN, returning 1 and printing
    // only the login success.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(p11.OpenSession(&session, ids.at(0), "1234"), 1); }), "C_Login success!\n");
    EXPECT_EQ(session, (CK_ULONG{1} << 32) + 1);
    EXPECT_EQ(p11.CloseSession(session), 1);
    auto calls = trace();
    // The last four calls show the order: open, login, then CloseSession logs out before closing.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"C_OpenSession 0", "C_Login 0", "C_Logout 0", "C_CloseSession 0"}));
}

TEST_F(p11_info_fault, wrong_pin_closes_the_session_it_opened)
{
    p11_info p11(no_default_module, fault_module_dir);
    stdout_of([&] { p11.load_so(TB_FAULT_MODULE); });
    // A handle the module could not give, to show that a failed OpenSession leaves the caller's
    // value alone.
    CK_SESSION_HANDLE session = 0xC0FFEE;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(p11.OpenSession(&session, 1, "4321"), 0); }),
              "OpenSession error : C_Login error!\n");
    EXPECT_EQ(session, 0xC0FFEEu);
    auto calls = trace();
    // The failed login is followed by closing the session that was opened, so no session is left
    // behind.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"C_OpenSession 0", "C_Login 160", "C_CloseSession 0"}));
}

TEST_F(p11_info_fault, close_session_reports_success_whatever_the_module_answers)
{
    p11_info p11(no_default_module, fault_module_dir);
    stdout_of([&] { p11.load_so(TB_FAULT_MODULE); });
    // 12345 is no session of the module, so both C_Logout and C_CloseSession fail in the trace,
    // yet CloseSession still returns 1.
    EXPECT_EQ(p11.CloseSession(12345), 1);
    EXPECT_TRUE(traced("C_Logout 179"));
    EXPECT_TRUE(traced("C_CloseSession 179"));
}

// ---------------------------------------------------------------------------------------------
// On SoftHSM2 with a certificate: sessions, the slot report and the certificate readers.

class p11_info_softhsm : public testing::Test {
protected:
    // One SoftHSM2 token serves every test of the suite and is removed after the last one.
    static void SetUpTestSuite()
    {
        softhsm_options_t options;
        options.user_pin = "Tb-pin-4711";  // distinctive, so that no other output contains it
        hsm = std::make_unique<softhsm_fixture_t>(options);
    }
    static void TearDownTestSuite() { hsm.reset(); }

    void SetUp() override
    {
        // A token that could not be made stops every test here.
        ASSERT_NE(hsm, nullptr);
        // Each test loads the SoftHSM2 module into its own p11_info; only the start of the version
        // line, with major version 2, is checked.
        std::string loaded = stdout_of([&] { ASSERT_TRUE(p11.load_so(softhsm_fixture_t::module_path)); });
        ASSERT_EQ(loaded.rfind("load so success : function version : 2 - ", 0), 0u) << loaded;
    }

    // Opens a logged-in session with the suite's PIN, output silenced; a failed open shows as a
    // test failure and returns 0.
    CK_SESSION_HANDLE open_session()
    {
        CK_SESSION_HANDLE session = 0;
        stdout_of([&] { EXPECT_EQ(p11.OpenSession(&session, hsm->slot_id(), hsm->user_pin().c_str()), 1); });
        return session;
    }

    static std::unique_ptr<softhsm_fixture_t> hsm;
    p11_info p11;
};

std::unique_ptr<softhsm_fixture_t> p11_info_softhsm::hsm;

TEST_F(p11_info_softhsm, dump_slot_lists_the_token_under_its_full_id)
{
    std::vector<unsigned long> ids;
    std::string report = stdout_of([&] { p11.dump_slot(ids); });
    // The token's slot is among the ids found, and its slot and token headings use the full
    // decimal id, with the label padded to 32 characters.
    ASSERT_NE(std::find(ids.begin(), ids.end(), hsm->slot_id()), ids.end());
    std::string id = std::to_string(hsm->slot_id());
    EXPECT_NE(report.find("Slot #" + id + " Info\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Token #" + id + " Info:\n    Label: " + padded("tokenbridge-test", 32) + "\n"),
              std::string::npos)
        << report;
}

TEST_F(p11_info_softhsm, open_session_logs_in_and_close_session_ends_it)
{
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(p11.OpenSession(&session, hsm->slot_id(), hsm->user_pin().c_str()), 1); }),
              "C_Login success!\n");
    CK_SESSION_INFO info{};
    // Asked straight through the module's function list: the session belongs to the token's slot
    // and is a read-write session with the user logged in.
    ASSERT_EQ(p11._functions->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.slotID, hsm->slot_id());
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

    EXPECT_EQ(p11.CloseSession(session), 1);
    // After CloseSession the module no longer knows the handle.
    EXPECT_EQ(p11._functions->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(p11_info_softhsm, open_session_failures_leave_the_callers_handle)
{
    struct open_case {
        const char* name;
        CK_SLOT_ID slot;
        const char* pin;
        std::string output;
    };
    // A wrong PIN fails at the login, and an id 1000 past the token's fails at C_OpenSession,
    // whose return value is printed; neither touches the caller's handle.
    const open_case cases[] = {
        {"wrong pin", hsm->slot_id(), "Wrong-pin-0815", "OpenSession error : C_Login error!\n"},
        {"unknown slot", hsm->slot_id() + 1000, hsm->user_pin().c_str(),
         "OpenSession error : C_OpenSession error : 3!\n"},
    };
    for (const auto& c : cases) {
        CK_SESSION_HANDLE session = 0xC0FFEE;
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(p11.OpenSession(&session, c.slot, c.pin), 0); }), c.output) << c.name;
        EXPECT_EQ(session, 0xC0FFEEu) << c.name;
    }
    // A null handle pointer is refused with its own message, which has no line end.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(p11.OpenSession(nullptr, hsm->slot_id(), hsm->user_pin().c_str()), 0); }),
              "OpenSession error : Session == NULL!");
}

TEST_F(p11_info_softhsm, open_session_reports_what_the_login_answered)
{
    struct login_case {
        const char* name;
        CK_SLOT_ID slot;
        const char* pin;
        BOOL opened;
        CK_RV login_result;
    };
    const login_case cases[] = {
        {"right pin", hsm->slot_id(), hsm->user_pin().c_str(), 1, CKR_OK},
        {"wrong pin", hsm->slot_id(), "Wrong-pin-0815", 0, CKR_PIN_INCORRECT},
        {"no login tried", hsm->slot_id() + 1000, hsm->user_pin().c_str(), 0, 0xBADu},
    };
    // The overload with an out value reports what C_Login returned; when the session could not be
    // opened no login is tried and the value keeps its 0xBAD.
    for (const auto& c : cases) {
        CK_SESSION_HANDLE session = 0;
        CK_RV login_result = 0xBAD;
        stdout_of([&] { EXPECT_EQ(p11.OpenSession(&session, c.slot, c.pin, login_result), c.opened) << c.name; });
        EXPECT_EQ(login_result, c.login_result) << c.name;
        if (c.opened)
            p11.CloseSession(session);
    }
}

TEST_F(p11_info_softhsm, pins_never_reach_standard_output)
{
    // Runs a wrong and a right login, the slot report, both certificate listings and a close, all
    // within one capture.
    std::string output = stdout_of([&] {
        CK_SESSION_HANDLE session = 0;
        p11.OpenSession(&session, hsm->slot_id(), "Wrong-pin-0815");
        p11.OpenSession(&session, hsm->slot_id(), hsm->user_pin().c_str());
        std::vector<unsigned long> ids;
        p11.dump_slot(ids);
        std::map<std::string, std::string> certs;
        p11.dump_cert(session, certs);
        p11.dump_cert(session);
        p11.CloseSession(session);
    });
    EXPECT_EQ(output.find("Wrong-pin-0815"), std::string::npos) << output;
    EXPECT_EQ(output.find(hsm->user_pin()), std::string::npos) << output;
}

TEST_F(p11_info_softhsm, dump_cert_lists_label_value_and_subject)
{
    CK_SESSION_HANDLE session = open_session();
    // The fragment uses single quotes; LIST holds the certificate body as one Base64 line, each
    // subject part as key=value, and the whole subject as CKA_SUBJECT with colons and commas.
    EXPECT_EQ(p11.dump_cert(session), "{'CKA_LABEL':'signer','LIST':['CKA_VALUE=" + pem_body(hsm->cert_pem_path()) +
                                          "','CN=Name','O=Org','C=CN','CKA_SUBJECT=CN:Name,O:Org,C:CN']}");
    p11.CloseSession(session);
}

TEST_F(p11_info_softhsm, dump_cert_adds_the_serial_to_the_map)
{
    CK_SESSION_HANDLE session = open_session();
    std::map<std::string, std::string> certs{{"01", "01"}};
    int count = 0;
    // The serial is added under a lower-case key with an upper-case value and printed on a line of
    // its own; the count returned is the size of the map, the given entry included.
    EXPECT_EQ(stdout_of([&] { count = p11.dump_cert(session, certs); }), "SN:0FEDCBA987654321 \n");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(certs, (std::map<std::string, std::string>{{"01", "01"}, {"0fedcba987654321", "0FEDCBA987654321"}}));
    p11.CloseSession(session);
}

TEST_F(p11_info_softhsm, dump_cert_on_a_closed_session_finds_nothing)
{
    CK_SESSION_HANDLE session = open_session();
    p11.CloseSession(session);
    std::map<std::string, std::string> certs{{"01", "01"}};
    // With the session closed the object search finds nothing: the fragment is empty braces, 0
    // comes back and the map is left as given.
    EXPECT_EQ(p11.dump_cert(session), "{}");
    EXPECT_EQ(p11.dump_cert(session, certs), 0);
    EXPECT_EQ(certs.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Tokens whose certificate is missing or carries quotes and backslashes.

// Loads the module of a token the test set up itself and logs a session in, output silenced.
void load_and_log_in(p11_info& p11, const softhsm_fixture_t& hsm, CK_SESSION_HANDLE& session)
{
    // The ASSERTs end only this lambda, but ASSERT_NO_FATAL_FAILURE at each call site stops the
    // test when either of them fails.
    stdout_of([&] {
        ASSERT_TRUE(p11.load_so(softhsm_fixture_t::module_path));
        ASSERT_EQ(p11.OpenSession(&session, hsm.slot_id(), hsm.user_pin().c_str()), 1);
    });
}

TEST(p11_info_softhsm_no_cert, dump_cert_finds_nothing)
{
    softhsm_options_t options;
    options.with_certificate = false;
    softhsm_fixture_t hsm(options);
    p11_info p11(no_default_module, fault_module_dir);
    CK_SESSION_HANDLE session = 0;
    ASSERT_NO_FATAL_FAILURE(load_and_log_in(p11, hsm, session));
    std::map<std::string, std::string> certs{{"01", "01"}};
    EXPECT_EQ(p11.dump_cert(session), "{}");
    // Without a certificate nothing is printed, and the count returned is the map's unchanged size
    // of 1.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(p11.dump_cert(session, certs), 1); }), "");
    p11.CloseSession(session);
}

TEST(p11_info_softhsm_awkward_text, requoted_fragment_is_json_with_the_exact_texts)
{
    softhsm_options_t options;
    // Quotes of both kinds and a backslash in the label and the subject test the escaping of
    // dump_cert.
    options.cert_label = "it's \"q\" \\ end";
    options.cert_subject = "/C=CN/O=O'Reilly \"Q\"/CN=Name";
    softhsm_fixture_t hsm(options);
    p11_info p11(no_default_module, fault_module_dir);
    CK_SESSION_HANDLE session = 0;
    ASSERT_NO_FATAL_FAILURE(load_and_log_in(p11, hsm, session));
    std::string fragment = p11.dump_cert(session);
    p11.CloseSession(session);

    // The certificate list turns every single quote of the text into a double quote.
    std::replace(fragment.begin(), fragment.end(), '\'', '"');
    // Parsing fails unless every quote and backslash of the texts was escaped.
    nlohmann::json cert = nlohmann::json::parse(fragment);
    EXPECT_EQ(cert["CKA_LABEL"], "it's \"q\" \\ end");
    const auto& list = cert["LIST"];
    // The five entries are the value, the three subject parts and the subject summary.
    ASSERT_EQ(list.size(), 5u) << fragment;
    EXPECT_EQ(list[2], "O=O'Reilly \"Q\"");
    EXPECT_EQ(list[4], "CKA_SUBJECT=CN:Name,O:O'Reilly \"Q\",C:CN");
}

// ---------------------------------------------------------------------------------------------

TEST(p11_info, url_encoding_escapes_for_a_requoted_json_string)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"it's", "it\\u0027s"},
        {"back\\slash", "back\\\\slash"},
        {"line\nfeed\ttab", "line\\u000afeed\\u0009tab"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
        {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(p11_info::url_encoding(text.data(), static_cast<int>(text.size())), expected) << text;
    // Only the given number of bytes is encoded, and a negative length gives an empty result.
    EXPECT_EQ(p11_info::url_encoding("abcdef", 3), "abc");
    EXPECT_EQ(p11_info::url_encoding("abc", -1), "");
}

}  // namespace
