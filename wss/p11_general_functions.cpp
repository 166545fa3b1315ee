#include <cstring>

#include "p11_shapes.h"
#include "ws_reply.h"

namespace {

constexpr size_t max_list_ids = 128;
constexpr CK_FLAGS serial_read_write = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// A blank-padded field of a record as reply text.
template <size_t N>
std::string field_text(const unsigned char (&field)[N])
{
    return json_escape_text(padded_field(field));
}

// Calls a C_GetSlotList-shaped function (one leading argument, then an id array and its count)
// with room for max_list_ids and replies with the ids it wrote under `member`.
template <typename Function, typename Argument>
std::string listed_ids(Function list_function, Argument argument, const char* member)
{
    CK_ULONG ids[max_list_ids] = {};
    CK_ULONG count = max_list_ids;
    CK_RV rv = list_function(argument, ids, &count);
    // What a failed call left in the buffer is no list.
    if (rv != CKR_OK)
        return reply_text("{'result': %d }", result_number(rv));
    return reply_text("{'result': %d , '%s':[%s] }", result_number(rv), member,
                      id_list(ids, count, max_list_ids).c_str());
}

// A PIN's byte count as the page gives it, but never past the bytes the page sent.
CK_ULONG pin_length(const ws_params_t& params, const char* key, const std::string& pin)
{
    CK_ULONG given = params.ulong(key);
    return given < pin.size() ? given : pin.size();
}

CK_UTF8CHAR_PTR pin_bytes(std::string& pin)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data());
}

}  // namespace

std::string run_null_arg(const p11_function_t&, void* address, const ws_params_t&)
{
    CK_RV rv = reinterpret_cast<CK_C_Initialize>(address)(nullptr);
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_one_ulong(const p11_function_t& entry, void* address, const ws_params_t& params)
{
    CK_ULONG id = params.ulong(entry.input);
    CK_RV rv = reinterpret_cast<CK_C_CloseSession>(address)(id);
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_get_info(const p11_function_t&, void* address, const ws_params_t&)
{
    CK_INFO info{};
    CK_RV rv = reinterpret_cast<CK_C_GetInfo>(address)(&info);
    return reply_text("{'result': %d , 'pInfo':{'cryptokiVersion':{'major':%d,'minor':%d},'manufacturerID':'',"
                      "'flags':%s,'libraryDescription':'','libraryVersion':{'major':%d,'minor':%d}}}",
                      result_number(rv), info.cryptokiVersion.major, info.cryptokiVersion.minor,
                      ulong_number(info.flags).c_str(),
                      info.libraryVersion.major, info.libraryVersion.minor);
}

// The list is the service's to use: its address is nothing a page may learn or send back.
std::string run_get_function_list(const p11_function_t&, void* address, const ws_params_t&)
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = reinterpret_cast<CK_C_GetFunctionList>(address)(&list);
    return reply_text("{'result': %d }", result_number(rv));
}

CK_RV call_open_session(void* address, CK_SLOT_ID slot, const ws_params_t& params, CK_SESSION_HANDLE& session)
{
    auto open = reinterpret_cast<CK_C_OpenSession>(address);
    if (params.has("flags"))
        return open(slot, params.ulong("flags") | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    CK_RV rv = open(slot, serial_read_write, nullptr, nullptr, &session);
    // A page that did not say which kind it wants can still read a token that cannot be written.
    if (rv == CKR_TOKEN_WRITE_PROTECTED)
        rv = open(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    return rv;
}

std::string open_session_reply(CK_RV rv, CK_SESSION_HANDLE session)
{
    return reply_text("{'result': %d ,'phSession':%lu}", result_number(rv), session);
}

std::string run_open_session(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = call_open_session(address, params.ulong("slotID"), params, session);
    return open_session_reply(rv, session);
}

std::string run_get_session_info(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_SESSION_INFO info{};
    CK_RV rv = reinterpret_cast<CK_C_GetSessionInfo>(address)(session, &info);
    return reply_text("{'result': %d , 'pInfo':{'slotID':%lu,'state':%s,'flags':%s,'ulDeviceError':%s}}",
                      result_number(rv), info.slotID, ulong_number(info.state).c_str(),
                      ulong_number(info.flags).c_str(), ulong_number(info.ulDeviceError).c_str());
}

std::string run_login(const p11_function_t&, void* address, const ws_params_t& params)
{
    std::string pin = params.text("pPin");
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_USER_TYPE user = params.ulong("userType");
    CK_RV rv = reinterpret_cast<CK_C_Login>(address)(session, user, pin_bytes(pin), pin.size());
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_get_slot_list(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_BBOOL token_present = static_cast<CK_BBOOL>(params.ulong("tokenPresent") & 0xFF);
    return listed_ids(reinterpret_cast<CK_C_GetSlotList>(address), token_present, "pSlotList");
}

std::string run_get_slot_info(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    CK_SLOT_INFO info{};
    CK_RV rv = reinterpret_cast<CK_C_GetSlotInfo>(address)(slot, &info);
    return reply_text("{'result': %d , 'pInfo':{'slotDescription':'%s','manufacturerID':'%s','flags':%s,"
                      "'hardwareVersion':{'major':%d,'minor':%d},'firmwareVersion':{'major':%d,'minor':%d}}}",
                      result_number(rv), field_text(info.slotDescription).c_str(),
                      field_text(info.manufacturerID).c_str(), ulong_number(info.flags).c_str(),
                      info.hardwareVersion.major,
                      info.hardwareVersion.minor, info.firmwareVersion.major, info.firmwareVersion.minor);
}

std::string run_get_mechanism_list(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    return listed_ids(reinterpret_cast<CK_C_GetMechanismList>(address), slot, "pMechanismList");
}

std::string run_get_mechanism_info(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    CK_MECHANISM_TYPE type = params.ulong("type");
    CK_MECHANISM_INFO info{};
    CK_RV rv = reinterpret_cast<CK_C_GetMechanismInfo>(address)(slot, type, &info);
    return reply_text("{'result': %d , 'pInfo':{'ulMinKeySize':%s,'ulMaxKeySize':%s,'flags':%s}}",
                      result_number(rv), ulong_number(info.ulMinKeySize).c_str(),
                      ulong_number(info.ulMaxKeySize).c_str(), ulong_number(info.flags).c_str());
}

std::string run_set_pin(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    std::string old_pin = params.text("pOldPin");
    CK_ULONG old_length = pin_length(params, "ulOldLen", old_pin);
    std::string new_pin = params.text("pNewPin");
    CK_ULONG new_length = pin_length(params, "ulNewLen", new_pin);
    CK_RV rv = reinterpret_cast<CK_C_SetPIN>(address)(session, pin_bytes(old_pin), old_length, pin_bytes(new_pin),
                                                       new_length);
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_get_token_info(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    CK_TOKEN_INFO info{};
    CK_RV rv = reinterpret_cast<CK_C_GetTokenInfo>(address)(slot, &info);
    return reply_text(
        "{'result': %d , 'pInfo':{'label':'%s','manufacturerID':'%s','model':'%s','serialNumber':'%s','flags':%s,"
        "'ulMaxSessionCount':%s,'ulSessionCount':%s,'ulMaxRwSessionCount':%s,'ulRwSessionCount':%s,"
        "'ulMaxPinLen':%s,'ulMinPinLen':%s,'ulTotalPublicMemory':%s,'ulFreePublicMemory':%s,"
        "'ulTotalPrivateMemory':%s,'ulFreePrivateMemory':%s,'utcTime':'%s',"
        "'hardwareVersion':{'major':%d,'minor':%d},'firmwareVersion':{'major':%d,'minor':%d}}}",
        result_number(rv), field_text(info.label).c_str(), field_text(info.manufacturerID).c_str(),
        field_text(info.model).c_str(), field_text(info.serialNumber).c_str(), ulong_number(info.flags).c_str(),
        ulong_number(info.ulMaxSessionCount).c_str(), ulong_number(info.ulSessionCount).c_str(),
        ulong_number(info.ulMaxRwSessionCount).c_str(), ulong_number(info.ulRwSessionCount).c_str(),
        ulong_number(info.ulMaxPinLen).c_str(), ulong_number(info.ulMinPinLen).c_str(),
        ulong_number(info.ulTotalPublicMemory).c_str(), ulong_number(info.ulFreePublicMemory).c_str(),
        ulong_number(info.ulTotalPrivateMemory).c_str(), ulong_number(info.ulFreePrivateMemory).c_str(),
        field_text(info.utcTime).c_str(), info.hardwareVersion.major,
        info.hardwareVersion.minor, info.firmwareVersion.major, info.firmwareVersion.minor);
}
