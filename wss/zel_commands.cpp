#include "zel_commands.h"

#include <algorithm>
#include <map>
#include <optional>

#include "crypto_tools.h"
#include "json.h"
#include "p11_info.h"
#include "pin_guard.h"
#include "pin_prompt.h"
#include "request_scheduler.h"
#include "ws_params.h"

namespace {

// Absent parameters and values that are not strings read as "" here, unlike the function requests,
// whose text parameters refuse a value that is not a string.
std::string text_param(json_value* params, const char* key)
{
    return ws_params_t(params).text_or_empty(key);
}

// The module a command names must be the one held: another's tokens would answer for it, with an
// empty list or a missing certificate. The reply is the one "loadPKCS11" gives; "" when it is held
// or none is.
std::string another_module(const std::string& path, const p11_info& module)
{
    if (!module._dl || module.holds(path))
        return "";
    return error_reply(-1, "another PKCS#11 module is loaded: " + module._path + "!");
}

// One command's logins, token after token: with the page's password, each past the PIN guard;
// without one, with the PIN the user types into the prompt for that token (or on its PIN pad).
struct page_logins_t {
    page_logins_t(p11_info& module, pin_guard_t& pins, std::optional<std::string> password, const pin_asker_t& asker)
        : module(module), pins(pins), password(std::move(password)), asker(asker)
    {
    }

    p11_info& module;
    pin_guard_t& pins;
    std::optional<std::string> password;  // none: the page sent none, and the user is asked
    const pin_asker_t& asker;
    std::string refusal;        // why the guard refused a token, "" while it refused none
    bool pin_rejected = false;  // a token answered CKR_PIN_INCORRECT
    std::string ended;          // the reply ending the command: the user cancelled, or nobody can be asked

    // A session on `slot` logged in with the password; false when the guard or the token refused.
    bool open(CK_SLOT_ID slot, CK_SESSION_HANDLE& session)
    {
        token_state_t token = read_token_state(module._functions, slot);
        if (!password)
            return open_asking(slot, token, session);
        std::string refused = pins.refusal(token, pin_guard_t::pin_t::user);
        if (!refused.empty()) {
            refusal = refused;
            return false;
        }
        CK_RV login_result = CKR_GENERAL_ERROR;  // stays so when no login was tried: counts for nothing
        bool opened = module.OpenSession(&session, slot, password->c_str(), login_result, p11_info::access_t::read_only);
        pins.record(token, pin_guard_t::pin_t::user, login_result);
        pin_rejected = pin_rejected || login_result == CKR_PIN_INCORRECT;
        return opened;
    }

    bool open_asking(CK_SLOT_ID slot, const token_state_t& token, CK_SESSION_HANDLE& session)
    {
        CK_FUNCTION_LIST_PTR functions = module._functions;
        CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
        if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &opened) != CKR_OK)
            return false;
        prompt_login_t done = login_through_prompt(asker, token, CKU_USER, "password",
                                                   [&](CK_UTF8CHAR_PTR pin, CK_ULONG length) {
                                                       return functions->C_Login(opened, CKU_USER, pin, length);
                                                   });
        if (done.reached_token)
            pins.record(token, pin_guard_t::pin_t::user, done.rv);
        if (!done.unavailable.empty())
            ended = error_reply(-1, done.unavailable);
        else if (done.rv == CKR_FUNCTION_CANCELED)
            ended = error_reply(static_cast<int>(CKR_FUNCTION_CANCELED), "the user cancelled the PIN prompt!");
        pin_rejected = pin_rejected || done.rv == CKR_PIN_INCORRECT;
        if (done.rv == CKR_OK && done.unavailable.empty()) {
            session = opened;
            return true;
        }
        functions->C_CloseSession(opened);
        return false;
    }
};

std::optional<std::string> password_of(json_value* params)
{
    if (!ws_params_t(params).has("password"))
        return std::nullopt;
    return text_param(params, "password");
}

ws_reply_t get_cert_list(json_value* params, p11_info& module, pin_guard_t& pins, token_claims_t* claims,
                         const pin_asker_t& asker)
{
    std::string path = text_param(params, "path");
    std::string other = another_module(path, module);
    if (!other.empty())
        return {other};
    if (!module.load_so(path.c_str()))
        return {reply_text("{'result': -1 ,'error':'p11驱动(%s)打开失败，请添加 p11驱动路径 !'}",
                           json_escape_text(path).c_str())};

    page_logins_t logins(module, pins, password_of(params), asker);
    std::vector<unsigned long> slots;
    module.dump_slot(slots);
    std::vector<std::string> fragments;
    for (unsigned long slot : slots) {
        token_claim_t claim(claims, slot);
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (!logins.open(slot, session)) {
            if (!logins.ended.empty())
                return {logins.ended, reply_trace_t::ret};
            continue;
        }
        fragments.push_back(module.dump_cert(session));
        module.CloseSession(session);
    }
    if (fragments.empty() && !logins.refusal.empty())
        return {error_reply(-1, logins.refusal), reply_trace_t::ret};
    return {cert_list_reply(fragments), reply_trace_t::ret};
}

ws_reply_t sign(json_value* params, p11_info& module, pin_guard_t& pins, token_claims_t* claims,
                const pin_asker_t& asker)
{
    std::string path = text_param(params, "path");
    std::string other = another_module(path, module);
    if (!other.empty())
        return {other};
    if (!module.load_so(path.c_str()))
        return {error_reply(-1, "p11驱动打开失败，请添加 p11驱动路径 !")};

    page_logins_t logins(module, pins, password_of(params), asker);
    std::vector<unsigned long> slots;
    module.dump_slot(slots);
    std::map<std::string, std::string> serials;
    bool opened = false;
    // Each token's session is closed before the next token is claimed: holding one token while
    // waiting for another would keep both from every other page.
    for (unsigned long slot : slots) {
        token_claim_t claim(claims, slot);
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (!logins.open(slot, session)) {
            if (!logins.ended.empty())
                return {logins.ended, reply_trace_t::ret};
            continue;
        }
        module.dump_cert(session, serials);
        module.CloseSession(session);
        opened = true;
    }

    if (!opened && !logins.refusal.empty())
        return {error_reply(-1, logins.refusal), reply_trace_t::ret};
    // A page can only tell its user to retype the PIN when no token took it.
    if (!opened && logins.pin_rejected)
        return {reply_text("{'result': -2 ,'error':'USB KEY密码输入错误 !'}"), reply_trace_t::ret};
    // Serials are matched exactly as written, two digits per byte, in either letter case.
    if (serials.count(lowerCase(text_param(params, "sn"))) == 0)
        return {reply_text("{'result': -3 ,'error':'USB KEY插入错误，请更换USB KEY !'}"), reply_trace_t::ret};
    std::string digest;
    crypto_api_t().get_md5(text_param(params, "orgText"), digest);
    return {reply_text("{'result': 0 , 'error': '签名成功！', 'CKA_SIGN' : '%s' }", digest.c_str()),
            reply_trace_t::ret};
}

}  // namespace

bool run_zel_command(const std::string& method, json_value* params, p11_info& module, pin_guard_t& pins,
                     ws_reply_t& reply, token_claims_t* claims, const pin_asker_t& asker)
{
    if (method == "ZEL_GetCertList") {
        reply = get_cert_list(params, module, pins, claims, asker);
        return true;
    }
    if (method == "ZEL_Sign") {
        reply = sign(params, module, pins, claims, asker);
        return true;
    }
    return false;
}

std::string cert_list_reply(const std::vector<std::string>& fragments)
{
    std::string text = "{'result': 0 , 'certList' : [";
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (i > 0)
            text += ",";
        text += fragments[i];
    }
    text += "]}";
    // Safe for the whole text: the fragments' own texts carry no single quote once escaped.
    std::replace(text.begin(), text.end(), '\'', '"');
    return text;
}
