/*
 * Tests the certificate commands that run_zel_command dispatches. It checks that cert_list_reply
 * keeps its hand-built spacing, that any name other than an exact command name is declined
 * untouched, and that load failures escape the path. Against a software token fixture, it checks
 * that any certificate label round-trips through the listing as valid JSON, and that ZEL_Sign's
 * result tells a rejected PIN apart from a missing certificate across two tokens. The stdout
 * output of each command is captured and discarded.
 */
#include "zel_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "p11_info.h"
#include "pin_guard.h"
#include "softhsm_fixture.h"
#include "stdout_capture.h"

namespace {

// Runs one certificate command with `params_json` (double quotes only) as its "params", with a PIN
// guard of its own unless given one.
ws_reply_t run_command(const std::string& method, const std::string& params_json, p11_info& module,
                       pin_guard_t* pins = nullptr)
{
    json_scoped_value params;
    // EXPECT rather than ASSERT: a params text that fails to parse is reported, and the command
    // still runs with whatever was parsed.
    EXPECT_EQ(params.set_json(params_json.c_str()), JSON_OK) << params_json;
    ws_reply_t reply;
    stdout_capture captured;
    // A guard made on each call, so PIN state carries from one call to the next only when the
    // caller passes its own guard.
    pin_guard_t fresh;
    EXPECT_TRUE(run_zel_command(method, &params, module, pins != nullptr ? *pins : fresh, reply)) << method;
    captured.take();
    return reply;
}

// The PIN is inserted without escaping, and extra is appended as it stands, so it must begin with
// a comma, as ",\"sn\":..." does.
std::string params_of(const std::string& pin, const std::string& extra = "")
{
    return std::string("{\"path\":\"") + softhsm_fixture_t::module_path + "\",\"password\":\"" + pin + "\"" + extra + "}";
}

TEST(zel_cert_list_reply, keeps_the_hand_built_spacing_around_the_fragments)
{
    // Fragments may be single-quoted and come out with double quotes, joined by commas with no
    // blanks, while the blanks around "result" and "certList" stay as written.
    const struct {
        std::vector<std::string> fragments;
        std::string reply;
    } cases[] = {
        {{}, R"({"result": 0 , "certList" : []})"},
        {{"{}"}, R"({"result": 0 , "certList" : [{}]})"},
        {{"{'CKA_LABEL':'a','LIST':['C=CN']}", "{}"},
         R"({"result": 0 , "certList" : [{"CKA_LABEL":"a","LIST":["C=CN"]},{}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cert_list_reply(c.fragments), c.reply);
}

TEST(zel_commands, other_names_are_left_to_the_dispatcher)
{
    p11_info module;
    pin_guard_t pins;
    // Case variants, a prefix, a longer name and the empty string are all declined, so matching is
    // exact and case-sensitive.
    for (const char* name : {"loadPKCS11", "C_Login", "zel_sign", "ZEL_GetCertListX", "ZEL_Sig", ""}) {
        ws_reply_t reply{"untouched", reply_trace_t::none};
        // A null params pointer is passed because a declined name must not be run. A null
        // module._dl shows that no module was loaded either.
        EXPECT_FALSE(run_zel_command(name, nullptr, module, pins, reply)) << name;
        EXPECT_EQ(reply.text, "untouched") << name;
        EXPECT_EQ(module._dl, nullptr) << name;
    }
}

// A module that cannot be loaded is reported with the path the page meant, escaped again for the reply.
TEST(zel_commands, load_failures_carry_the_path_escaped)
{
    // Escaped slashes, a quote and a backslash in the JSON path: the listing's error shows the
    // decoded path escaped again, while ZEL_Sign's error leaves the path out.
    const std::string params = R"({"path":"\/no\/such\/dir\/x\"y\\.so","password":"1"})";
    p11_info module;
    ws_reply_t listing = run_command("ZEL_GetCertList", params, module);
    EXPECT_EQ(listing.text, R"({"result":-1,"error":"p11驱动(/no/such/dir/x\"y\\.so)打开失败，请添加 p11驱动路径 !"})");
    EXPECT_EQ(listing.trace, reply_trace_t::output);
    ws_reply_t sign = run_command("ZEL_Sign", params, module);
    EXPECT_EQ(sign.text, R"({"result":-1,"error":"p11驱动打开失败，请添加 p11驱动路径 !"})");
    EXPECT_EQ(sign.trace, reply_trace_t::output);
}

// The token is built once in SetUpTestSuite and destroyed after the suite's last test, while each
// test gets its own p11_info.
class zel_commands_softhsm : public testing::Test {
protected:
    static void SetUpTestSuite() { hsm = std::make_unique<softhsm_fixture_t>(); }
    static void TearDownTestSuite() { hsm.reset(); }

    // Relabels the token's certificate through a session of its own.
    void set_label(const std::string& label)
    {
        CK_SESSION_HANDLE session = 0;
        stdout_capture captured;
        // An ASSERT failure here returns only from set_label, not from the calling test.
        ASSERT_TRUE(module.load_so(softhsm_fixture_t::module_path));
        // This OpenSession reports success as 1, not as CKR_OK.
        ASSERT_EQ(module.OpenSession(&session, hsm->slot_id(), hsm->user_pin().c_str()), 1);
        captured.take();
        CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
        CK_ATTRIBUTE search{CKA_CLASS, &cert_class, sizeof cert_class};
        CK_OBJECT_HANDLE cert = 0;
        CK_ULONG found = 0;
        // The search is by class alone and expects exactly one certificate on the token.
        ASSERT_EQ(module._functions->C_FindObjectsInit(session, &search, 1), CKR_OK);
        ASSERT_EQ(module._functions->C_FindObjects(session, &cert, 1, &found), CKR_OK);
        module._functions->C_FindObjectsFinal(session);
        ASSERT_EQ(found, 1u);
        // The length excludes any terminator, and the label must outlive the call. const_cast is
        // needed because CK_ATTRIBUTE holds a non-const pointer.
        CK_ATTRIBUTE attribute{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        EXPECT_EQ(module._functions->C_SetAttributeValue(session, cert, &attribute, 1), CKR_OK);
        module.CloseSession(session);
    }

    static std::unique_ptr<softhsm_fixture_t> hsm;
    p11_info module;
};

std::unique_ptr<softhsm_fixture_t> zel_commands_softhsm::hsm;

// Labels are module text: none of them may end the reply's strings or add members to it.
TEST_F(zel_commands_softhsm, any_label_round_trips_through_the_listing)
{
    // Quotes, an apostrophe, backslashes, control characters, text that would close the reply's
    // strings and add a member, and a literal backslash-u sequence that must not be decoded.
    const std::string labels[] = {
        "say \"hi\"", "it's", "back\\slash\\", "line\nfeed\ttab\x01", "'}]}, {\"result\": -1", "\\u0027",
    };
    for (const auto& label : labels) {
        set_label(label);
        ws_reply_t reply = run_command("ZEL_GetCertList", params_of(hsm->user_pin()), module);
        EXPECT_EQ(reply.trace, reply_trace_t::ret);
        // Parsing without exceptions marks invalid text as discarded. A size of two then shows
        // that no member was injected beside result and certList.
        nlohmann::json listing = nlohmann::json::parse(reply.text, nullptr, false);
        ASSERT_FALSE(listing.is_discarded()) << reply.text;
        EXPECT_EQ(listing.size(), 2u) << reply.text;
        EXPECT_EQ(listing["result"], 0);
        ASSERT_EQ(listing["certList"].size(), 1u) << reply.text;
        EXPECT_EQ(listing["certList"][0]["CKA_LABEL"], label);
    }
    // Restores the fixture's label for the tests that follow.
    set_label(hsm->cert_label());
}

// A wrong PIN is told apart from a missing certificate only when no token took the PIN.
TEST(zel_sign_two_tokens, rejected_pin_is_reported_only_when_no_token_accepted_it)
{
    softhsm_fixture_t hsm;  // first token: the certificate, PIN hsm.user_pin()
    const std::string second_pin = "Second-pin-2468";
    // Initialises a second token in a free slot, with a PIN of its own.
    ASSERT_EQ(std::system(("softhsm2-util --init-token --free --label second --so-pin 12345678 --pin " + second_pin +
                           " >/dev/null")
                              .c_str()),
              0);
    const std::string serial = "\"sn\":\"" + hsm.cert_serial() + "\"";
    // Result 0 when the first token accepts the PIN, -3 when only the second token accepts it but
    // the serial is on the first, and -2 when both tokens reject it.
    const struct {
        const char* name;
        std::string pin;
        int result;
    } cases[] = {
        {"first token accepts, second rejects", hsm.user_pin(), 0},
        {"second accepts, the serial is on the first", second_pin, -3},
        {"both reject", "Wrong-pin-1357", -2},
    };
    // One module serves all cases, so whatever each case loads carries over to the next.
    p11_info module;
    for (const auto& c : cases) {
        ws_reply_t reply = run_command("ZEL_Sign", params_of(c.pin, "," + serial), module);
        nlohmann::json answer = nlohmann::json::parse(reply.text);
        EXPECT_EQ(answer["result"], c.result) << c.name << ": " << reply.text;
        EXPECT_EQ(reply.trace, reply_trace_t::ret) << c.name;
    }
}

}  // namespace
