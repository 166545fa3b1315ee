#include "ws_sessions.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "p11_mechanism.h"
#include "p11_shapes.h"
#include "ws_reply.h"

namespace {

// Functions that name no session.
const char* const sessionless[] = {
    "C_Initialize",       "C_GetInfo",          "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo",      "C_GetTokenInfo",     "C_GetMechanismList", "C_GetMechanismInfo",
};

bool names_no_session(const p11_function_t& entry)
{
    for (const char* name : sessionless)
        if (std::strcmp(entry.name, name) == 0)
            return true;
    return false;
}

bool is_session_lifecycle(const p11_function_t& entry)
{
    for (const char* name : {"C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_Finalize"})
        if (std::strcmp(entry.name, name) == 0)
            return true;
    return false;
}

// The functions that change the token, each with the templates that make its new object a token
// object by setting CKA_TOKEN true (without it the object is a session object, which goes with the
// session); a function without templates changes the token whatever it is given.
struct token_change_t {
    const char* name;
    const char* templates[2];
};

const token_change_t token_changes[] = {
    {"C_DestroyObject", {}},
    {"C_SetAttributeValue", {}},
    {"C_CopyObject", {}},
    {"C_CreateObject", {"pTemplate"}},
    {"C_GenerateKey", {"pTemplate"}},
    {"C_GenerateKeyPair", {"pPublicKeyTemplate", "pPrivateKeyTemplate"}},
    // Not passed through today; the rule stands ready for when it is.
    {"C_UnwrapKey", {"pTemplate"}},
    {"C_DeriveKey", {"pTemplate"}},
};

const token_change_t* token_change(const p11_function_t& entry)
{
    for (const token_change_t& change : token_changes)
        if (std::strcmp(entry.name, change.name) == 0)
            return &change;
    return nullptr;
}

// Whether the template under `key` sets CKA_TOKEN true. Read as a module might read it: any byte
// set counts as true, and so does a value without bytes.
bool makes_token_object(const ws_params_t& params, const char* key)
{
    bool present = false, is_array = false;
    for (const ws_params_t& item : params.objects(key, max_template_attributes, &present, &is_array)) {
        if (item.ulong("type") != CKA_TOKEN)
            continue;
        std::vector<unsigned char> value = item.bytes("pValue");
        if (value.empty() || std::any_of(value.begin(), value.end(), [](unsigned char byte) { return byte != 0; }))
            return true;
    }
    return false;
}

bool changes_token(const token_change_t& change, const ws_params_t& params)
{
    if (change.templates[0] == nullptr)
        return true;
    for (const char* key : change.templates)
        if (key != nullptr && makes_token_object(params, key))
            return true;
    return false;
}

// After these the session no longer exists in the module.
bool session_gone(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

std::string result_reply(CK_RV rv)
{
    return reply_text("{'result': %d }", result_number(rv));
}

// A PIN's byte count as the page gives it, but never past the bytes the page sent.
CK_ULONG pin_length(const ws_params_t& params, const char* key, const std::string& pin)
{
    return std::min<CK_ULONG>(params.ulong(key), pin.size());
}

CK_UTF8CHAR_PTR pin_bytes(std::string& pin)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data());
}

// Closes `sessions` through the module's list; answers the first failure, or CKR_OK.
CK_RV close_sessions(const std::vector<CK_SESSION_HANDLE>& sessions, CK_FUNCTION_LIST_PTR functions)
{
    CK_RV first_failure = CKR_OK;
    for (CK_SESSION_HANDLE session : sessions) {
        CK_RV rv = functions != nullptr ? functions->C_CloseSession(session) : CKR_CRYPTOKI_NOT_INITIALIZED;
        if (rv != CKR_OK && first_failure == CKR_OK)
            first_failure = rv;
    }
    return first_failure;
}

}  // namespace

ws_sessions_t::ws_sessions_t(pin_guard_t& pins, const settings_t& settings, clock_fn now)
    : _pins(pins),
      _idle_limit(settings.number(setting_id::token_idle_ms)),
      _max_sessions(static_cast<std::size_t>(settings.number(setting_id::max_sessions))),
      _now(std::move(now))
{
}

bool ws_sessions_t::intercept(const p11_function_t& entry, void* address, const ws_params_t& params,
                              connection_t connection, CK_FUNCTION_LIST_PTR functions, std::string& reply,
                              const pin_asker_t& asker)
{
    const std::string name = entry.name;
    if (name == "C_OpenSession")
        reply = open_session(address, params, connection, functions);
    else if (name == "C_CloseSession")
        reply = close_session(address, params, connection);
    else if (name == "C_CloseAllSessions")
        reply = close_all_sessions(params, connection, functions);
    else if (name == "C_Finalize")
        reply = finalize(connection, functions);
    else if (names_no_session(entry))
        return false;
    else
        reply = on_session(entry, address, params, connection, functions, asker);
    return !reply.empty();
}

std::string ws_sessions_t::on_session(const p11_function_t& entry, void* address, const ws_params_t& params,
                                      connection_t connection, CK_FUNCTION_LIST_PTR functions,
                                      const pin_asker_t& asker)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_SLOT_ID slot = 0;
    pin_guard_t::pin_t old_pin = pin_guard_t::pin_t::user;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const hold_t* hold = hold_of(connection, session);
        if (hold == nullptr)
            return result_reply(CKR_SESSION_HANDLE_INVALID);
        slot = _slot_of.at(session);
        std::string refusal = login_missing(entry, params, *hold);
        if (!refusal.empty())
            return refusal;
        // The old PIN is a guess like any other: the SO's when the connection logged in as SO.
        if (hold->login == CKU_SO)
            old_pin = pin_guard_t::pin_t::so;
    }
    const std::string name = entry.name;
    if (name == "C_Login")
        return login(address, params, slot, connection, functions, asker);
    if (name == "C_Logout")
        return logout(address, params, slot, connection);
    if (name == "C_SetPIN")
        return set_pin(address, params, slot, old_pin, functions);
    return "";
}

void ws_sessions_t::used(const p11_function_t& entry, const ws_params_t& params, connection_t connection)
{
    // Only these name a session the connection may still hold; the rest may not even carry a
    // readable "hSession".
    if (names_no_session(entry) || is_session_lifecycle(entry))
        return;
    CK_SESSION_HANDLE session = params.ulong("hSession");
    std::lock_guard<std::mutex> guard(_lock);
    hold_t* hold = hold_of(connection, session);
    if (hold != nullptr)
        hold->last_used = _now();
}

void ws_sessions_t::end_connection(connection_t connection, CK_FUNCTION_LIST_PTR functions, const CK_SLOT_ID* slot)
{
    close_owned(connection, slot, functions);
}

const ws_sessions_t::hold_t* ws_sessions_t::hold_of(connection_t connection, CK_SESSION_HANDLE session) const
{
    auto slot = _slot_of.find(session);
    if (slot == _slot_of.end())
        return nullptr;
    auto held = _holds.find(slot->second);
    return held != _holds.end() && held->second.connection == connection ? &held->second : nullptr;
}

ws_sessions_t::hold_t* ws_sessions_t::hold_of(connection_t connection, CK_SESSION_HANDLE session)
{
    return const_cast<hold_t*>(static_cast<const ws_sessions_t*>(this)->hold_of(connection, session));
}

ws_sessions_t::hold_t* ws_sessions_t::hold_on(CK_SLOT_ID slot, connection_t connection)
{
    auto held = _holds.find(slot);
    return held != _holds.end() && held->second.connection == connection ? &held->second : nullptr;
}

bool ws_sessions_t::owns(connection_t connection, CK_SESSION_HANDLE session) const
{
    return slot_of(connection, session).has_value();
}

std::optional<CK_SLOT_ID> ws_sessions_t::slot_of(connection_t connection, CK_SESSION_HANDLE session) const
{
    std::lock_guard<std::mutex> guard(_lock);
    if (hold_of(connection, session) == nullptr)
        return std::nullopt;
    return _slot_of.at(session);
}

std::set<CK_SLOT_ID> ws_sessions_t::slots_of(connection_t connection) const
{
    std::lock_guard<std::mutex> guard(_lock);
    std::set<CK_SLOT_ID> slots;
    for (const auto& [slot, hold] : _holds)
        if (hold.connection == connection)
            slots.insert(slot);
    return slots;
}

bool ws_sessions_t::logged_in(CK_SESSION_HANDLE session) const
{
    std::lock_guard<std::mutex> guard(_lock);
    auto slot = _slot_of.find(session);
    return slot != _slot_of.end() && _holds.at(slot->second).login.has_value();
}

std::size_t ws_sessions_t::session_count(connection_t connection) const
{
    std::lock_guard<std::mutex> guard(_lock);
    std::size_t count = 0;
    for (const auto& [slot, hold] : _holds)
        if (hold.connection == connection)
            count += hold.sessions.size();
    return count;
}

// The holder's sessions leave the maps before the module closes them, so that the lock is not
// held across the calls; they run on the thread serving the slot, where the newcomer waits.
bool ws_sessions_t::free_for(CK_SLOT_ID slot, connection_t connection, CK_FUNCTION_LIST_PTR functions)
{
    std::vector<CK_SESSION_HANDLE> closing;
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto held = _holds.find(slot);
        if (held == _holds.end() || held->second.connection == connection)
            return true;
        if (_now() - held->second.last_used <= _idle_limit)
            return false;
        closing = take_hold(slot);
    }
    close_sessions(closing, functions);
    return true;
}

std::string ws_sessions_t::open_session(void* address, const ws_params_t& params, connection_t connection,
                                        CK_FUNCTION_LIST_PTR functions)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    if (session_count(connection) >= _max_sessions)
        return open_session_reply(CKR_SESSION_COUNT, 0);
    if (!free_for(slot, connection, functions))
        return error_reply(-1, "the token is in use by another connection!");
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = call_open_session(address, slot, params, session);
    if (rv != CKR_OK)
        return open_session_reply(rv, session);
    std::lock_guard<std::mutex> guard(_lock);
    // A handle the module hands out again was closed behind our back (a token pulled out, say).
    forget(session);
    hold_t& hold = _holds.try_emplace(slot, hold_t{connection, _now(), std::nullopt, {}}).first->second;
    hold.last_used = _now();
    hold.sessions.insert(session);
    _slot_of[session] = slot;
    return open_session_reply(rv, session);
}

std::string ws_sessions_t::close_session(void* address, const ws_params_t& params, connection_t connection)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    if (!owns(connection, session))
        return result_reply(CKR_SESSION_HANDLE_INVALID);
    CK_RV rv = reinterpret_cast<CK_C_CloseSession>(address)(session);
    if (session_gone(rv)) {
        std::lock_guard<std::mutex> guard(_lock);
        forget(session);
    }
    return result_reply(rv);
}

std::string ws_sessions_t::close_all_sessions(const ws_params_t& params, connection_t connection,
                                              CK_FUNCTION_LIST_PTR functions)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    return result_reply(close_owned(connection, &slot, functions));
}

// Finalising the module would end every page's sessions; a page's C_Finalize ends its own work
// only, and the module stays initialised until the service stops.
std::string ws_sessions_t::finalize(connection_t connection, CK_FUNCTION_LIST_PTR functions)
{
    close_owned(connection, nullptr, functions);
    return result_reply(CKR_OK);
}

std::string ws_sessions_t::login(void* address, const ws_params_t& params, CK_SLOT_ID slot, connection_t connection,
                                 CK_FUNCTION_LIST_PTR functions, const pin_asker_t& asker)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_USER_TYPE user = params.ulong("userType");
    auto call = reinterpret_cast<CK_C_Login>(address);
    // Read first: a PIN that cannot reach the module is refused before anything calls it.
    std::optional<std::string> page_pin;
    if (params.has("pPin"))
        page_pin = params.text("pPin");
    token_state_t token = read_token_state(functions, slot);
    CK_RV rv = CKR_OK;
    if (page_pin) {
        std::string refusal = login_with_page_pin(call, session, user, *page_pin, token, rv);
        if (!refusal.empty())
            return refusal;
    } else {
        prompt_login_t done = login_through_prompt(asker, token, user, "pPin", [&](CK_UTF8CHAR_PTR pin, CK_ULONG length) {
            return call(session, user, pin, length);
        });
        if (!done.unavailable.empty())
            return error_reply(-1, done.unavailable);
        if (done.reached_token)
            _pins.record(token, pin_of(user), done.rv);
        rv = done.rv;
    }
    // A context-specific login leaves the token's log-in as it was.
    if (rv == CKR_OK && (user == CKU_USER || user == CKU_SO)) {
        std::lock_guard<std::mutex> guard(_lock);
        if (hold_t* hold = hold_on(slot, connection))
            hold->login = user;
    }
    return result_reply(rv);
}

std::string ws_sessions_t::login_with_page_pin(CK_C_Login call, CK_SESSION_HANDLE session, CK_USER_TYPE user,
                                               std::string& pin, const token_state_t& token, CK_RV& rv)
{
    pin_guard_t::pin_t kind = pin_of(user);
    std::string refusal = _pins.refusal(token, kind);
    if (!refusal.empty())
        return error_reply(-1, refusal);
    rv = call(session, user, pin_bytes(pin), pin.size());
    _pins.record(token, kind, rv);
    return "";
}

std::string ws_sessions_t::logout(void* address, const ws_params_t& params, CK_SLOT_ID slot, connection_t connection)
{
    CK_RV rv = reinterpret_cast<CK_C_Logout>(address)(params.ulong("hSession"));
    if (rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) {
        std::lock_guard<std::mutex> guard(_lock);
        if (hold_t* hold = hold_on(slot, connection))
            hold->login.reset();
    }
    return result_reply(rv);
}

// `kind` is the PIN the old one is checked as. C_InitPIN, which sets a PIN without knowing one, is
// not passed through.
std::string ws_sessions_t::set_pin(void* address, const ws_params_t& params, CK_SLOT_ID slot, pin_guard_t::pin_t kind,
                                   CK_FUNCTION_LIST_PTR functions)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    std::string old_pin = params.text("pOldPin");
    CK_ULONG old_length = pin_length(params, "ulOldLen", old_pin);
    std::string new_pin = params.text("pNewPin");
    CK_ULONG new_length = pin_length(params, "ulNewLen", new_pin);
    token_state_t token = read_token_state(functions, slot);
    std::string refusal = _pins.refusal(token, kind);
    if (!refusal.empty())
        return error_reply(-1, refusal);
    CK_RV rv = reinterpret_cast<CK_C_SetPIN>(address)(session, pin_bytes(old_pin), old_length, pin_bytes(new_pin),
                                                       new_length);
    _pins.record(token, kind, rv);
    return result_reply(rv);
}

std::string ws_sessions_t::login_missing(const p11_function_t& entry, const ws_params_t& params,
                                         const hold_t& hold) const
{
    const token_change_t* change = token_change(entry);
    if (change == nullptr || hold.login || !changes_token(*change, params))
        return "";
    return error_reply(-1, std::string("log in first: ") + entry.name +
                               " changes the token, and this connection has not logged in to it!");
}

void ws_sessions_t::forget(CK_SESSION_HANDLE session)
{
    auto slot = _slot_of.find(session);
    if (slot == _slot_of.end())
        return;
    auto held = _holds.find(slot->second);
    held->second.sessions.erase(session);
    // The module logs the token out with the last session.
    if (held->second.sessions.empty())
        _holds.erase(held);
    _slot_of.erase(slot);
}

// A session the module would not close is of no use to anyone once unowned; the connection may
// be gone, and its address reused by the next one. So the hold leaves the maps whole.
std::vector<CK_SESSION_HANDLE> ws_sessions_t::take_hold(CK_SLOT_ID slot)
{
    auto held = _holds.find(slot);
    std::vector<CK_SESSION_HANDLE> sessions(held->second.sessions.begin(), held->second.sessions.end());
    for (CK_SESSION_HANDLE session : sessions)
        _slot_of.erase(session);
    _holds.erase(held);
    return sessions;
}

CK_RV ws_sessions_t::close_owned(connection_t connection, const CK_SLOT_ID* slot, CK_FUNCTION_LIST_PTR functions)
{
    std::vector<CK_SESSION_HANDLE> closing;
    {
        std::lock_guard<std::mutex> guard(_lock);
        std::vector<CK_SLOT_ID> slots;
        for (const auto& [held_slot, hold] : _holds)
            if (hold.connection == connection && (slot == nullptr || held_slot == *slot))
                slots.push_back(held_slot);
        for (CK_SLOT_ID held_slot : slots) {
            std::vector<CK_SESSION_HANDLE> sessions = take_hold(held_slot);
            closing.insert(closing.end(), sessions.begin(), sessions.end());
        }
    }
    return close_sessions(closing, functions);
}
