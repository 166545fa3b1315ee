#ifndef WS_SESSIONS_H
#define WS_SESSIONS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p11_functions.h"
#include "pin_guard.h"
#include "pin_prompt.h"
#include "pkcs11.h"
#include "pub_settings.h"

// Sessions of the loaded module belong to the connection that opened them. PKCS#11 gives every
// caller in a process every session, and a token's log-in to all sessions on it; pages are
// separate callers, so the dispatcher keeps them apart here:
// - a request naming a session its connection did not open gets CKR_SESSION_HANDLE_INVALID and
//   the module is not called;
// - a token serves one connection at a time: a second connection cannot open a session beside the
//   first one's (it would share the first page's log-in), unless the first has left its sessions
//   there unused for longer than the idle limit: they are then closed and the token is the
//   newcomer's;
// - a connection holds at most a set number of sessions (CKR_SESSION_COUNT beyond them), which
//   also bounds the work of closing them;
// - C_CloseAllSessions and C_Finalize close only the caller's sessions (the module stays
//   initialised for the others), and a connection's sessions are closed when it ends, which also
//   logs the token out after the last one;
// - a connection changes the token (destroys, changes or copies objects, makes token objects) only
//   once it has logged in to it, and its PINs pass the PIN guard;
// - a C_Login without a PIN (pPin absent or null) asks the user through the prompt, or lets the
//   reader's PIN pad read it (pin_prompt.h).
// Requests on different tokens run on different threads: the maps are locked around each use,
// never across a module call. Calls on one token are serialised by the dispatcher, so a token's
// hold changes only on the thread serving that token (or under its lock).
class ws_sessions_t {
public:
    using connection_t = const void*;
    using time_point = std::chrono::steady_clock::time_point;
    using clock_fn = std::function<time_point()>;

    // `pins` (not owned) is shared with the certificate commands; the idle limit and the session
    // limit come from `settings`; `now` is the clock of the idle limit.
    explicit ws_sessions_t(pin_guard_t& pins, const settings_t& settings = settings_t(),
                           clock_fn now = std::chrono::steady_clock::now);

    // Carries out the request when it concerns sessions, log-in or PINs, or is refused for want of
    // a log-in: the session lifecycle functions, C_Login, C_Logout, C_SetPIN, the functions that
    // change the token, and any function naming a session the connection does not own. Returns
    // false when the entry is to run as usual. `functions` is the loaded module's list; `asker`
    // asks the user for a PIN the page did not send.
    bool intercept(const p11_function_t& entry, void* address, const ws_params_t& params, connection_t connection,
                   CK_FUNCTION_LIST_PTR functions, std::string& reply, const pin_asker_t& asker = {});
    // Stamps the hold of the session the request names as used now: the dispatcher calls it when
    // the request's call has ended, so that a long call never counts as idle time.
    void used(const p11_function_t& entry, const ws_params_t& params, connection_t connection);
    // Closes every session of a connection that has ended (on `slot` only, unless null).
    void end_connection(connection_t connection, CK_FUNCTION_LIST_PTR functions, const CK_SLOT_ID* slot = nullptr);

    bool owns(connection_t connection, CK_SESSION_HANDLE session) const;
    // The slot of a session the connection owns; none for any other session.
    std::optional<CK_SLOT_ID> slot_of(connection_t connection, CK_SESSION_HANDLE session) const;
    // The slots where the connection holds sessions.
    std::set<CK_SLOT_ID> slots_of(connection_t connection) const;
    // Whether the connection owning `session` has logged in to its token (as user or SO).
    bool logged_in(CK_SESSION_HANDLE session) const;
    std::size_t session_count(connection_t connection) const;

private:
    // One connection's sessions on one token: a token has at most one holder.
    struct hold_t {
        connection_t connection;
        time_point last_used;
        std::optional<CK_USER_TYPE> login;  // CKU_USER or CKU_SO once a C_Login of its succeeded
        std::set<CK_SESSION_HANDLE> sessions;
    };

    std::string open_session(void* address, const ws_params_t& params, connection_t connection,
                             CK_FUNCTION_LIST_PTR functions);
    std::string close_session(void* address, const ws_params_t& params, connection_t connection);
    std::string close_all_sessions(const ws_params_t& params, connection_t connection,
                                   CK_FUNCTION_LIST_PTR functions);
    std::string finalize(connection_t connection, CK_FUNCTION_LIST_PTR functions);
    // A request naming a session: "" when the entry is to run as usual.
    std::string on_session(const p11_function_t& entry, void* address, const ws_params_t& params,
                           connection_t connection, CK_FUNCTION_LIST_PTR functions, const pin_asker_t& asker);
    std::string login(void* address, const ws_params_t& params, CK_SLOT_ID slot, connection_t connection,
                      CK_FUNCTION_LIST_PTR functions, const pin_asker_t& asker);
    // C_Login with the page's PIN, past the PIN guard; "" with `rv` set, else the refusal.
    std::string login_with_page_pin(CK_C_Login call, CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string& pin,
                                    const token_state_t& token, CK_RV& rv);
    std::string logout(void* address, const ws_params_t& params, CK_SLOT_ID slot, connection_t connection);
    std::string set_pin(void* address, const ws_params_t& params, CK_SLOT_ID slot, pin_guard_t::pin_t kind,
                        CK_FUNCTION_LIST_PTR functions);
    // The reply refusing `entry` on a token the connection has not logged in to, or "".
    std::string login_missing(const p11_function_t& entry, const ws_params_t& params, const hold_t& hold) const;
    // Whether the slot's holder may be made to give it up to `connection`; closes its sessions if so.
    bool free_for(CK_SLOT_ID slot, connection_t connection, CK_FUNCTION_LIST_PTR functions);
    // Closes the sessions of `connection` (on `slot` only, unless null) through the module's list;
    // answers the first failure, or CKR_OK.
    CK_RV close_owned(connection_t connection, const CK_SLOT_ID* slot, CK_FUNCTION_LIST_PTR functions);
    // The rest take _lock from their caller.
    std::vector<CK_SESSION_HANDLE> take_hold(CK_SLOT_ID slot);
    void forget(CK_SESSION_HANDLE session);
    const hold_t* hold_of(connection_t connection, CK_SESSION_HANDLE session) const;
    hold_t* hold_of(connection_t connection, CK_SESSION_HANDLE session);
    hold_t* hold_on(CK_SLOT_ID slot, connection_t connection);

    pin_guard_t& _pins;
    const std::chrono::milliseconds _idle_limit;
    const std::size_t _max_sessions;
    clock_fn _now;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> _slot_of;  // every session pages hold
    std::map<CK_SLOT_ID, hold_t> _holds;               // by token
    mutable std::mutex _lock;                          // _slot_of and _holds, with every hold's fields
};

#endif
