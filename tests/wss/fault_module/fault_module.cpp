// A tiny PKCS#11 module for tests: slots that each hold a token, sessions and a user login,
// with faults chosen through the environment (read on every call, so set them before the call):
//
//   TB_FAULT_RV_<function>=<n>  <function> returns n (decimal or 0x hex) without doing anything,
//                               e.g. TB_FAULT_RV_C_Initialize=0x6; C_GetFunctionList then stores no list
//   TB_FAULT_BIG_IDS=1          slot ids and session handles above 2^32, so that an id cut to
//                               32 bits anywhere on the way is refused (CKR_SLOT_ID_INVALID,
//                               CKR_SESSION_HANDLE_INVALID)
//   TB_FAULT_SLOT_COUNT=<n>     number of slots, each with a token (default 1; 0: no token)
//   TB_FAULT_PIN=<pin>          the user PIN (default "1234")
//   TB_FAULT_TOKEN_FLAGS=<n>    flags C_GetTokenInfo reports besides its own, e.g. 0x20000
//                               (CKF_USER_PIN_FINAL_TRY); with 0x100 (CKF_PROTECTED_AUTHENTICATION_PATH)
//                               C_Login takes a null PIN of length 0 as typed right on the PIN pad
//   TB_FAULT_TRACE=<file>       appends "<function> <rv>" for every call, rv in decimal
//   TB_FAULT_CALL_DELAY_MS=<n> every call takes at least n ms; with TB_FAULT_TRACE, a call that
//                               starts while another is still running is traced as "overlap <function>"
//                               (the module was initialised for one caller at a time)
//   TB_FAULT_DELAY_<function>_MS=<n>  <function> sleeps n ms at its start (before the forced result),
//                               e.g. TB_FAULT_DELAY_C_Sign_MS=3000; it overlaps other calls as above
//   TB_FAULT_CANT_LOCK=1        C_Initialize answers CKR_CANT_LOCK when asked for OS locking, so that
//                               the caller must call it one call at a time
//   TB_FAULT_WRITE_PROTECTED=1  every token is write-protected: CKF_WRITE_PROTECTED in its flags,
//                               and C_OpenSession answers CKR_TOKEN_WRITE_PROTECTED to CKF_RW_SESSION
//   TB_FAULT_PRESENCE=<file>    token presence on command: character i of the file is '1' when
//                               slot i holds a token, anything else (or no character) when it does
//                               not; without the variable every slot holds one. C_WaitForSlotEvent
//                               with CKF_DONT_BLOCK reports each change once (CKR_NO_EVENT when none);
//                               it never blocks (CKR_FUNCTION_NOT_SUPPORTED without the flag)
//
// Objects live in memory until C_Finalize: C_CreateObject, C_DestroyObject, C_FindObjects* with exact
// matching of every template attribute, C_GetAttributeValue and C_SetAttributeValue (which, unlike
// SoftHSM2, changes any attribute, CKA_VALUE of a data object included). A template attribute (every
// CKF_ARRAY_ATTRIBUTE type but CKA_ALLOWED_MECHANISMS) must come as a whole array of CK_ATTRIBUTE
// holding bytes only: anything else aborts the process, and every inner value is read, so that an
// address made up by a page faults here; it is kept as a copy and read back as the standard says.
//
// Slot i has the id base + 1 + i and sessions get base + 1, base + 2, ... (base = 2^32 with
// TB_FAULT_BIG_IDS, else 0). Functions other than the general, slot, token, session, login,
// object and slot-event ones return CKR_FUNCTION_NOT_SUPPORTED. Built twice: tb_fault_module, and
// tb_fault_module_nolist without the C_GetFunctionList export.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11.h"

namespace {

const CK_ULONG max_sessions = 16;
const CK_ULONG max_slots = 64;
const char* const default_pin = "1234";

struct session_t {
    CK_SESSION_HANDLE handle = 0;  // 0: free entry
    CK_ULONG slot_index = 0;
    bool read_write = false;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;  // what the active search has not returned yet
};

using attributes_t = std::map<CK_ATTRIBUTE_TYPE, std::string>;

struct module_state_t {
    std::mutex lock;
    bool initialized = false;
    CK_ULONG next_session = 1;
    session_t sessions[max_sessions];
    bool logged_in[max_slots] = {};  // per slot index
    std::map<CK_OBJECT_HANDLE, attributes_t> objects;
    CK_OBJECT_HANDLE next_object = 1;
    bool reported_presence[max_slots] = {};  // as C_WaitForSlotEvent last reported it
};

module_state_t state;

const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

CK_ULONG env_number(const char* name, CK_ULONG fallback)
{
    const char* value = env(name);
    return value ? std::strtoul(value, nullptr, 0) : fallback;
}

CK_ULONG id_base()
{
    return env("TB_FAULT_BIG_IDS") ? (CK_ULONG{1} << 32) : 0;
}

CK_ULONG slot_count()
{
    return std::min<CK_ULONG>(env_number("TB_FAULT_SLOT_COUNT", 1), max_slots);
}

bool token_present(CK_ULONG index)
{
    const char* path = env("TB_FAULT_PRESENCE");
    if (path == nullptr)
        return true;
    std::ifstream file(path);
    std::string flags((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return index < flags.size() && flags[index] == '1';
}

void mark_reported_presence()
{
    for (CK_ULONG i = 0; i < max_slots; ++i)
        state.reported_presence[i] = token_present(i);
}

bool slot_index(CK_SLOT_ID slot, CK_ULONG* index)
{
    if (slot <= id_base() || slot - id_base() > slot_count())
        return false;
    *index = slot - id_base() - 1;
    return true;
}

session_t* find_session(CK_SESSION_HANDLE handle)
{
    for (auto& session : state.sessions)
        if (handle != 0 && session.handle == handle)
            return &session;
    return nullptr;
}

CK_ULONG sessions_on(CK_ULONG index, bool read_write_only)
{
    CK_ULONG count = 0;
    for (const auto& session : state.sessions)
        if (session.handle != 0 && session.slot_index == index && (!read_write_only || session.read_write))
            ++count;
    return count;
}

void trace(const char* name, CK_RV rv)
{
    const char* path = env("TB_FAULT_TRACE");
    if (path == nullptr)
        return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s %lu\n", name, rv);
        std::fclose(file);
    }
}

std::atomic<int> calls_running{0};

// Notes a call that overlaps another, and takes the call's time, outside the module's own lock.
struct call_window_t {
    explicit call_window_t(const char* name)
    {
        if (calls_running.fetch_add(1) > 0)
            trace((std::string("overlap ") + name).c_str(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(env_number("TB_FAULT_CALL_DELAY_MS", 0)));
        const std::string delay = std::string("TB_FAULT_DELAY_") + name + "_MS";
        std::this_thread::sleep_for(std::chrono::milliseconds(env_number(delay.c_str(), 0)));
    }
    ~call_window_t() { calls_running.fetch_sub(1); }
};

// Runs one call: a forced result wins, then the initialisation check, then the body.
template <typename Body>
CK_RV call(const char* name, bool needs_init, Body body)
{
    call_window_t window(name);
    std::lock_guard<std::mutex> guard(state.lock);
    std::string forced_name = std::string("TB_FAULT_RV_") + name;
    CK_RV rv;
    if (env(forced_name.c_str()))
        rv = env_number(forced_name.c_str(), 0);
    else if (needs_init && !state.initialized)
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    else
        rv = body();
    trace(name, rv);
    return rv;
}

// Copies `text` into a blank-padded PKCS#11 text field.
template <std::size_t N>
void pad(unsigned char (&field)[N], const char* text)
{
    std::memset(field, ' ', N);
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR args)
{
    return call("C_Initialize", false, [args] {
        const auto* init = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
        if (init != nullptr && (init->flags & CKF_OS_LOCKING_OK) != 0 && env("TB_FAULT_CANT_LOCK"))
            return CKR_CANT_LOCK;
        if (state.initialized)
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        state.initialized = true;
        mark_reported_presence();
        return CKR_OK;
    });
}

CK_RV C_Finalize(CK_VOID_PTR reserved)
{
    return call("C_Finalize", true, [&] {
        if (reserved != nullptr)
            return CKR_ARGUMENTS_BAD;
        state.initialized = false;
        state.next_session = 1;
        for (auto& session : state.sessions)
            session = session_t{};
        std::memset(state.logged_in, 0, sizeof state.logged_in);
        state.objects.clear();
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR info)
{
    return call("C_GetInfo", true, [&] {
        if (info == nullptr)
            return CKR_ARGUMENTS_BAD;
        info->cryptokiVersion = {2, 20};
        pad(info->manufacturerID, "tokenbridge");
        info->flags = 0;
        pad(info->libraryDescription, "fault-injecting test module");
        info->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

CK_RV C_GetSlotList(CK_BBOOL token_only, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    return call("C_GetSlotList", true, [&] {
        if (count == nullptr)
            return CKR_ARGUMENTS_BAD;
        std::vector<CK_SLOT_ID> listed;
        for (CK_ULONG i = 0; i < slot_count(); ++i)
            if (!token_only || token_present(i))
                listed.push_back(id_base() + 1 + i);
        if (list != nullptr && *count < listed.size()) {
            *count = listed.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        *count = listed.size();
        if (list != nullptr)
            std::copy(listed.begin(), listed.end(), list);
        return CKR_OK;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    return call("C_GetSlotInfo", true, [&] {
        CK_ULONG index = 0;
        if (!slot_index(slot, &index))
            return CKR_SLOT_ID_INVALID;
        if (info == nullptr)
            return CKR_ARGUMENTS_BAD;
        pad(info->slotDescription, "tokenbridge fault slot");
        pad(info->manufacturerID, "tokenbridge");
        info->flags = token_present(index) ? CKF_TOKEN_PRESENT : 0;
        info->hardwareVersion = {1, 2};
        info->firmwareVersion = {3, 4};
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    return call("C_GetTokenInfo", true, [&] {
        CK_ULONG index = 0;
        if (!slot_index(slot, &index))
            return CKR_SLOT_ID_INVALID;
        if (info == nullptr)
            return CKR_ARGUMENTS_BAD;
        pad(info->label, "fault token");
        pad(info->manufacturerID, "tokenbridge");
        pad(info->model, "fault");
        pad(info->serialNumber, "0001");
        info->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                      env_number("TB_FAULT_TOKEN_FLAGS", 0);
        if (env("TB_FAULT_WRITE_PROTECTED"))
            info->flags |= CKF_WRITE_PROTECTED;
        info->ulMaxSessionCount = max_sessions;
        info->ulSessionCount = sessions_on(index, false);
        info->ulMaxRwSessionCount = max_sessions;
        info->ulRwSessionCount = sessions_on(index, true);
        info->ulMaxPinLen = 32;
        info->ulMinPinLen = 4;
        info->ulTotalPublicMemory = 0x10000;
        info->ulFreePublicMemory = 0x8000;
        info->ulTotalPrivateMemory = 0x20000;
        info->ulFreePrivateMemory = 0x1000;
        info->hardwareVersion = {5, 6};
        info->firmwareVersion = {7, 8};
        pad(info->utcTime, "2024010112000000");
        return CKR_OK;
    });
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR handle)
{
    return call("C_OpenSession", true, [&] {
        CK_ULONG index = 0;
        if (!slot_index(slot, &index))
            return CKR_SLOT_ID_INVALID;
        if (!(flags & CKF_SERIAL_SESSION))
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (handle == nullptr)
            return CKR_ARGUMENTS_BAD;
        if ((flags & CKF_RW_SESSION) != 0 && env("TB_FAULT_WRITE_PROTECTED"))
            return CKR_TOKEN_WRITE_PROTECTED;
        for (auto& session : state.sessions) {
            if (session.handle != 0)
                continue;
            session.handle = id_base() + state.next_session++;
            session.slot_index = index;
            session.read_write = (flags & CKF_RW_SESSION) != 0;
            *handle = session.handle;
            return CKR_OK;
        }
        return CKR_SESSION_COUNT;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle)
{
    return call("C_CloseSession", true, [&] {
        session_t* session = find_session(handle);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        CK_ULONG index = session->slot_index;
        *session = session_t{};
        // The login belongs to the token and ends with its last session.
        if (sessions_on(index, false) == 0)
            state.logged_in[index] = false;
        return CKR_OK;
    });
}

CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length)
{
    return call("C_Login", true, [&] {
        session_t* session = find_session(handle);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (user != CKU_USER)
            return CKR_USER_TYPE_INVALID;
        if (state.logged_in[session->slot_index])
            return CKR_USER_ALREADY_LOGGED_IN;
        const bool pin_pad = (env_number("TB_FAULT_TOKEN_FLAGS", 0) & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
        if (pin_pad && pin == nullptr && pin_length == 0) {
            state.logged_in[session->slot_index] = true;
            return CKR_OK;
        }
        const char* expected = env("TB_FAULT_PIN") ? env("TB_FAULT_PIN") : default_pin;
        if (pin == nullptr || pin_length != std::strlen(expected) || std::memcmp(pin, expected, pin_length) != 0)
            return CKR_PIN_INCORRECT;
        state.logged_in[session->slot_index] = true;
        return CKR_OK;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE handle)
{
    return call("C_Logout", true, [&] {
        session_t* session = find_session(handle);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!state.logged_in[session->slot_index])
            return CKR_USER_NOT_LOGGED_IN;
        state.logged_in[session->slot_index] = false;
        return CKR_OK;
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR)
{
    return call("C_WaitForSlotEvent", true, [&] {
        if (!(flags & CKF_DONT_BLOCK))
            return CKR_FUNCTION_NOT_SUPPORTED;
        if (slot == nullptr)
            return CKR_ARGUMENTS_BAD;
        for (CK_ULONG i = 0; i < slot_count(); ++i) {
            bool present = token_present(i);
            if (present == state.reported_presence[i])
                continue;
            state.reported_presence[i] = present;
            *slot = id_base() + 1 + i;
            return CKR_OK;
        }
        return CKR_NO_EVENT;
    });
}

static bool holds_attributes(CK_ATTRIBUTE_TYPE type)
{
    return (type & CKF_ARRAY_ATTRIBUTE) != 0 && type != CKA_ALLOWED_MECHANISMS;
}

// The module's own copy of a value; a template attribute's as each inner type, length and bytes.
static std::string stored_value(const CK_ATTRIBUTE& attribute)
{
    if (!holds_attributes(attribute.type))
        return std::string(static_cast<char*>(attribute.pValue), attribute.ulValueLen);
    if (attribute.ulValueLen % sizeof(CK_ATTRIBUTE) != 0 || (attribute.pValue == nullptr && attribute.ulValueLen > 0))
        std::abort();
    const auto* inner = static_cast<const CK_ATTRIBUTE*>(attribute.pValue);
    std::string stored;
    for (CK_ULONG i = 0; i < attribute.ulValueLen / sizeof(CK_ATTRIBUTE); ++i) {
        if (holds_attributes(inner[i].type) || (inner[i].pValue == nullptr && inner[i].ulValueLen > 0))
            std::abort();
        const CK_ULONG head[2] = {inner[i].type, inner[i].ulValueLen};
        stored.append(reinterpret_cast<const char*>(head), sizeof head);
        stored.append(static_cast<const char*>(inner[i].pValue), inner[i].ulValueLen);
    }
    return stored;
}

// A kept template attribute read back: its length in bytes without a buffer; with one, each inner
// type, and each inner length (no inner buffer) or value.
static CK_RV get_template(CK_ATTRIBUTE& attribute, const std::string& stored)
{
    std::vector<std::pair<CK_ULONG, std::string>> inner;
    for (size_t at = 0; at < stored.size();) {
        CK_ULONG head[2];
        std::memcpy(head, stored.data() + at, sizeof head);
        inner.emplace_back(head[0], stored.substr(at + sizeof head, head[1]));
        at += sizeof head + head[1];
    }
    const CK_ULONG size = inner.size() * sizeof(CK_ATTRIBUTE);
    CK_RV rv = attribute.pValue == nullptr || attribute.ulValueLen >= size ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    auto* out = static_cast<CK_ATTRIBUTE*>(attribute.pValue);
    for (size_t i = 0; out != nullptr && rv == CKR_OK && i < inner.size(); ++i) {
        out[i].type = inner[i].first;
        if (out[i].pValue != nullptr && out[i].ulValueLen < inner[i].second.size())
            rv = CKR_BUFFER_TOO_SMALL;
        else if (out[i].pValue != nullptr)
            std::memcpy(out[i].pValue, inner[i].second.data(), inner[i].second.size());
        out[i].ulValueLen = rv == CKR_OK ? inner[i].second.size() : CK_UNAVAILABLE_INFORMATION;
    }
    attribute.ulValueLen = rv == CKR_OK ? size : CK_UNAVAILABLE_INFORMATION;
    return rv;
}

// The attributes of an object named on a valid session, or the error to answer.
static CK_RV object_of(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, attributes_t*& found)
{
    if (find_session(handle) == nullptr)
        return CKR_SESSION_HANDLE_INVALID;
    auto it = state.objects.find(object);
    if (it == state.objects.end())
        return CKR_OBJECT_HANDLE_INVALID;
    found = &it->second;
    return CKR_OK;
}

static bool matches(const attributes_t& object, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = object.find(templ[i].type);
        if (it == object.end() || it->second != stored_value(templ[i]))
            return false;
    }
    return true;
}

CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR object)
{
    return call("C_CreateObject", true, [&] {
        if (find_session(handle) == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (object == nullptr || (templ == nullptr && count > 0))
            return CKR_ARGUMENTS_BAD;
        attributes_t attributes;
        for (CK_ULONG i = 0; i < count; ++i)
            attributes[templ[i].type] = stored_value(templ[i]);
        *object = state.next_object++;
        state.objects[*object] = attributes;
        return CKR_OK;
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
    return call("C_DestroyObject", true, [&] {
        if (find_session(handle) == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        return state.objects.erase(object) == 1 ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
    });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    return call("C_FindObjectsInit", true, [&] {
        session_t* session = find_session(handle);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (session->finding)
            return CKR_OPERATION_ACTIVE;
        session->finding = true;
        session->found.clear();
        for (const auto& entry : state.objects)
            if (matches(entry.second, templ, count))
                session->found.push_back(entry.first);
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG room, CK_ULONG_PTR count)
{
    return call("C_FindObjects", true, [&] {
        session_t* session = find_session(handle);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!session->finding)
            return CKR_OPERATION_NOT_INITIALIZED;
        *count = std::min<CK_ULONG>(room, session->found.size());
        std::copy_n(session->found.begin(), *count, objects);
        session->found.erase(session->found.begin(), session->found.begin() + *count);
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle)
{
    return call("C_FindObjectsFinal", true, [&] {
        session_t* session = find_session(handle);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!session->finding)
            return CKR_OPERATION_NOT_INITIALIZED;
        session->finding = false;
        session->found.clear();
        return CKR_OK;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    return call("C_GetAttributeValue", true, [&] {
        attributes_t* found = nullptr;
        CK_RV rv = object_of(handle, object, found);
        if (rv != CKR_OK)
            return rv;
        for (CK_ULONG i = 0; i < count; ++i) {
            auto it = found->find(templ[i].type);
            if (it == found->end()) {
                templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
            } else if (holds_attributes(templ[i].type)) {
                CK_RV kept = get_template(templ[i], it->second);
                rv = kept == CKR_OK ? rv : kept;
            } else if (templ[i].pValue == nullptr) {
                templ[i].ulValueLen = it->second.size();
            } else if (templ[i].ulValueLen < it->second.size()) {
                templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_BUFFER_TOO_SMALL;
            } else {
                std::memcpy(templ[i].pValue, it->second.data(), it->second.size());
                templ[i].ulValueLen = it->second.size();
            }
        }
        return rv;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    return call("C_SetAttributeValue", true, [&] {
        attributes_t* found = nullptr;
        CK_RV rv = object_of(handle, object, found);
        for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
            (*found)[templ[i].type] = stored_value(templ[i]);
        return rv;
    });
}

#define NOT_SUPPORTED(name, ...) \
    CK_RV name(__VA_ARGS__) { return call(#name, false, [] { return CKR_FUNCTION_NOT_SUPPORTED; }); }

NOT_SUPPORTED(C_GetMechanismList, CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_GetMechanismInfo, CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR)
NOT_SUPPORTED(C_InitToken, CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
NOT_SUPPORTED(C_InitPIN, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
NOT_SUPPORTED(C_SetPIN, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
NOT_SUPPORTED(C_CloseAllSessions, CK_SLOT_ID)
NOT_SUPPORTED(C_GetSessionInfo, CK_SESSION_HANDLE, CK_SESSION_INFO_PTR)
NOT_SUPPORTED(C_GetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_SetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_CopyObject, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
NOT_SUPPORTED(C_GetObjectSize, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
NOT_SUPPORTED(C_EncryptInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_Encrypt, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_EncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_EncryptFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DecryptInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_Decrypt, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DecryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DecryptFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DigestInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR)
NOT_SUPPORTED(C_Digest, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
NOT_SUPPORTED(C_DigestKey, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_DigestFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_SignInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_Sign, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_SignUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
NOT_SUPPORTED(C_SignFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_SignRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_SignRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_VerifyInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_Verify, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
NOT_SUPPORTED(C_VerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
NOT_SUPPORTED(C_VerifyFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
NOT_SUPPORTED(C_VerifyRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_VerifyRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DigestEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DecryptDigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_SignEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DecryptVerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_GenerateKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
NOT_SUPPORTED(C_GenerateKeyPair, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
              CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
NOT_SUPPORTED(C_WrapKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
              CK_ULONG_PTR)
NOT_SUPPORTED(C_UnwrapKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
              CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
NOT_SUPPORTED(C_DeriveKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
              CK_OBJECT_HANDLE_PTR)
NOT_SUPPORTED(C_SeedRandom, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
NOT_SUPPORTED(C_GenerateRandom, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
NOT_SUPPORTED(C_GetFunctionStatus, CK_SESSION_HANDLE)
NOT_SUPPORTED(C_CancelFunction, CK_SESSION_HANDLE)

}  // extern "C"

namespace {

#define EVERY_FUNCTION(X)                                                                                     \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetTokenInfo)            \
    X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN) X(C_OpenSession)      \
    X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState)                        \
    X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)        \
    X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects)   \
    X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal)                  \
    X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest)            \
    X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal)  \
    X(C_SignRecoverInit) X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal)      \
    X(C_VerifyRecoverInit) X(C_VerifyRecover) X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate)               \
    X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey)        \
    X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus)                  \
    X(C_CancelFunction) X(C_WaitForSlotEvent)

CK_FUNCTION_LIST make_function_list()
{
    CK_FUNCTION_LIST list{};
    list.version = {2, 20};
#define FILL(name) list.name = name;
    EVERY_FUNCTION(FILL)
#undef FILL
#ifndef TB_FAULT_WITHOUT_FUNCTION_LIST
    list.C_GetFunctionList = C_GetFunctionList;
#endif
    return list;
}

CK_FUNCTION_LIST function_list = make_function_list();

}  // namespace

#ifndef TB_FAULT_WITHOUT_FUNCTION_LIST
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    return call("C_GetFunctionList", false, [&] {
        if (list == nullptr)
            return CKR_ARGUMENTS_BAD;
        *list = &function_list;
        return CKR_OK;
    });
}
#endif
