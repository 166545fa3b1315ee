#include <cstdint>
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
                      "'flags':%d,'libraryDescription':'','libraryVersion':{'major':%d,'minor':%d}}}",
                      result_number(rv), info.cryptokiVersion.major, info.cryptokiVersion.minor, low32(info.flags),
                      info.libraryVersion.major, info.libraryVersion.minor);
}

std::string run_get_function_list(const p11_function_t&, void* address, const ws_params_t&)
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = reinterpret_cast<CK_C_GetFunctionList>(address)(&list);
    return reply_text("{'result': %d , 'ppFunctionList': %d}", result_number(rv),
                      low32(reinterpret_cast<uintptr_t>(list)));
}

std::string run_open_session(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SLOT_ID slot = params.ulong("slotID");
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = reinterpret_cast<CK_C_OpenSession>(address)(slot, serial_read_write, nullptr, nullptr, &session);
    return reply_text("{'result': %d ,'phSession':%lu}", result_number(rv), session);
}

std::string run_get_session_info(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_SESSION_INFO info{};
    CK_RV rv = reinterpret_cast<CK_C_GetSessionInfo>(address)(session, &info);
    return reply_text("{'result': %d , 'pInfo':{'slotID':%lu,'state':%d,'flags':%d,'ulDeviceError':%d}}",
                      result_number(rv), info.slotID, low32(info.state), low32(info.flags),
                      low32(info.ulDeviceError));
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
    return reply_text("{'result': %d , 'pInfo':{'slotDescription':'%s','manufacturerID':'%s','flags':%d,"
                      "'hardwareVersion':{'major':%d,'minor':%d},'firmwareVersion':{'major':%d,'minor':%d}}}",
                      result_number(rv), field_text(info.slotDescription).c_str(),
                      field_text(info.manufacturerID).c_str(), low32(info.flags), info.hardwareVersion.major,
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
    return reply_text("{'result': %d , 'pInfo':{'ulMinKeySize':%d,'ulMaxKeySize':%d,'flags':%d}}",
                      result_number(rv), low32(info.ulMinKeySize), low32(info.ulMaxKeySize), low32(info.flags));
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
        "{'result': %d , 'pInfo':{'label':'%s','manufacturerID':'%s','model':'%s','serialNumber':'%s','flags':%d,"
        "'ulMaxSessionCount':%d,'ulSessionCount':%d,'ulMaxRwSessionCount':%d,'ulRwSessionCount':%d,"
        "'ulMaxPinLen':%d,'ulMinPinLen':%d,'ulTotalPublicMemory':%d,'ulFreePublicMemory':%d,"
        "'ulTotalPrivateMemory':%d,'ulFreePrivateMemory':%d,'utcTime':'%s',"
        "'hardwareVersion':{'major':%d,'minor':%d},'firmwareVersion':{'major':%d,'minor':%d}}}",
        result_number(rv), field_text(info.label).c_str(), field_text(info.manufacturerID).c_str(),
        field_text(info.model).c_str(), field_text(info.serialNumber).c_str(), low32(info.flags),
        low32(info.ulMaxSessionCount), low32(info.ulSessionCount), low32(info.ulMaxRwSessionCount),
        low32(info.ulRwSessionCount), low32(info.ulMaxPinLen), low32(info.ulMinPinLen),
        low32(info.ulTotalPublicMemory), low32(info.ulFreePublicMemory), low32(info.ulTotalPrivateMemory),
        low32(info.ulFreePrivateMemory), field_text(info.utcTime).c_str(), info.hardwareVersion.major,
        info.hardwareVersion.minor, info.firmwareVersion.major, info.firmwareVersion.minor);
}
