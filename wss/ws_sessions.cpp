#include "ws_sessions.h"

#include <cstring>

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

// After these the session no longer exists in the module.
bool session_gone(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

std::string result_reply(CK_RV rv)
{
    return reply_text("{'result': %d }", result_number(rv));
}

}  // namespace

bool ws_sessions_t::intercept(const p11_function_t& entry, void* address, const ws_params_t& params,
                              connection_t connection, CK_FUNCTION_LIST_PTR functions, std::string& reply)
{
    const std::string name = entry.name;
    if (name == "C_OpenSession")
        reply = open_session(address, params, connection);
    else if (name == "C_CloseSession")
        reply = close_session(address, params, connection);
    else if (name == "C_CloseAllSessions")
        reply = close_all_sessions(params, connection, functions);
    else if (name == "C_Finalize")
        reply = finalize(address);
    else if (!names_no_session(entry) && !owns(connection, params.ulong("hSession")))
        reply = result_reply(CKR_SESSION_HANDLE_INVALID);
    else
        return false;
    return true;
}

void ws_sessions_t::end_connection(connection_t connection, CK_FUNCTION_LIST_PTR functions)
{
    close_owned(connection, nullptr, functions);
}

bool ws_sessions_t::owns(connection_t connection, CK_SESSION_HANDLE session) const
{
    auto found = _owners.find(session);
    return found != _owners.end() && found->second.connection == connection;
}

bool ws_sessions_t::slot_taken(connection_t connection, CK_SLOT_ID slot) const
{
    for (const auto& [session, owner] : _owners)
        if (owner.slot == slot && owner.connection != connection)
            return true;
    return false;
}

std::string ws_sessions_t::open_session(void* address, const ws_params_t& params, connection_t connection)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    if (slot_taken(connection, slot))
        return error_reply(-1, "the token is in use by another connection!");
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = call_open_session(address, slot, params, session);
    if (rv == CKR_OK)
        _owners[session] = owner_t{connection, slot};
    return open_session_reply(rv, session);
}

std::string ws_sessions_t::close_session(void* address, const ws_params_t& params, connection_t connection)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    if (!owns(connection, session))
        return result_reply(CKR_SESSION_HANDLE_INVALID);
    CK_RV rv = reinterpret_cast<CK_C_CloseSession>(address)(session);
    if (session_gone(rv))
        _owners.erase(session);
    return result_reply(rv);
}

std::string ws_sessions_t::close_all_sessions(const ws_params_t& params, connection_t connection,
                                              CK_FUNCTION_LIST_PTR functions)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    return result_reply(close_owned(connection, &slot, functions));
}

// Finalising ends every session of the module, whoever opened it.
std::string ws_sessions_t::finalize(void* address)
{
    CK_RV rv = reinterpret_cast<CK_C_Finalize>(address)(nullptr);
    if (rv == CKR_OK)
        _owners.clear();
    return result_reply(rv);
}

CK_RV ws_sessions_t::close_owned(connection_t connection, const CK_SLOT_ID* slot, CK_FUNCTION_LIST_PTR functions)
{
    CK_RV first_failure = CKR_OK;
    for (auto it = _owners.begin(); it != _owners.end();) {
        const owner_t& owner = it->second;
        if (owner.connection != connection || (slot != nullptr && owner.slot != *slot)) {
            ++it;
            continue;
        }
        CK_RV rv = functions != nullptr ? functions->C_CloseSession(it->first) : CKR_CRYPTOKI_NOT_INITIALIZED;
        if (rv != CKR_OK && first_failure == CKR_OK)
            first_failure = rv;
        // A session the module would not close is of no use to anyone once unowned; the
        // connection may be gone, and its address reused by the next one.
        it = _owners.erase(it);
    }
    return first_failure;
}
