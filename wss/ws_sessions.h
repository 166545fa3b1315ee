#ifndef WS_SESSIONS_H
#define WS_SESSIONS_H

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p11_functions.h"
#include "pkcs11.h"

// Sessions of the loaded module belong to the connection that opened them. PKCS#11 gives every
// caller in a process every session, and a token's log-in to all sessions on it; pages are
// separate callers, so the dispatcher keeps them apart here:
// - a request naming a session its connection did not open gets CKR_SESSION_HANDLE_INVALID and
//   the module is not called;
// - a token serves one connection at a time: a second connection cannot open a session beside the
//   first one's (it would share the first page's log-in);
// - C_CloseAllSessions closes only the caller's sessions, and a connection's sessions are closed
//   when it ends, which also logs the token out after the last one.
class ws_sessions_t {
public:
    using connection_t = const void*;

    // Carries out the request when it concerns session ownership: the session lifecycle functions,
    // and any function naming a session the connection does not own. Returns false when the entry
    // is to run as usual. `functions` is the loaded module's list.
    bool intercept(const p11_function_t& entry, void* address, const ws_params_t& params, connection_t connection,
                   CK_FUNCTION_LIST_PTR functions, std::string& reply);
    // Closes every session of a connection that has ended (on `slot` only, unless null).
    void end_connection(connection_t connection, CK_FUNCTION_LIST_PTR functions, const CK_SLOT_ID* slot = nullptr);

    bool owns(connection_t connection, CK_SESSION_HANDLE session) const;
    // The slot of a session the connection owns; none for any other session.
    std::optional<CK_SLOT_ID> slot_of(connection_t connection, CK_SESSION_HANDLE session) const;
    // The slots where the connection holds sessions.
    std::set<CK_SLOT_ID> slots_of(connection_t connection) const;

private:
    struct owner_t {
        connection_t connection;
        CK_SLOT_ID slot;
    };

    std::string open_session(void* address, const ws_params_t& params, connection_t connection);
    std::string close_session(void* address, const ws_params_t& params, connection_t connection);
    std::string close_all_sessions(const ws_params_t& params, connection_t connection,
                                   CK_FUNCTION_LIST_PTR functions);
    std::string finalize(void* address);
    // Closes the sessions of `connection` (on `slot` only, unless null) through the module's list;
    // answers the first failure, or CKR_OK.
    CK_RV close_owned(connection_t connection, const CK_SLOT_ID* slot, CK_FUNCTION_LIST_PTR functions);
    bool slot_taken(connection_t connection, CK_SLOT_ID slot) const;

    // Requests on different tokens run on different threads: the map is locked around each use,
    // never across a module call. Calls on one token are serialised by the dispatcher.
    mutable std::mutex _owners_lock;
    std::map<CK_SESSION_HANDLE, owner_t> _owners;
};

#endif
