#include "zel_commands.h"

#include <algorithm>
#include <map>

#include "crypto_tools.h"
#include "json.h"
#include "p11_info.h"
#include "ws_params.h"

namespace {

// Absent parameters and values that are not strings read as "" here, unlike the function requests,
// whose text parameters refuse a value that is not a string.
std::string text_param(json_value* params, const char* key)
{
    return ws_params_t(params).text_or_empty(key);
}

ws_reply_t get_cert_list(json_value* params, p11_info& module)
{
    std::string path = text_param(params, "path");
    if (!module.load_so(path.c_str()))
        return {reply_text("{'result': -1 ,'error':'p11驱动(%s)打开失败，请添加 p11驱动路径 !'}",
                           json_escape_text(path).c_str())};

    std::string password = text_param(params, "password");
    std::vector<unsigned long> slots;
    module.dump_slot(slots);
    std::vector<std::string> fragments;
    for (unsigned long slot : slots) {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (!module.OpenSession(&session, slot, password.c_str(), p11_info::access_t::read_only))
            continue;
        fragments.push_back(module.dump_cert(session));
        module.CloseSession(session);
    }
    return {cert_list_reply(fragments), reply_trace_t::ret};
}

ws_reply_t sign(json_value* params, p11_info& module)
{
    if (!module.load_so(text_param(params, "path").c_str()))
        return {error_reply(-1, "p11驱动打开失败，请添加 p11驱动路径 !")};

    std::string password = text_param(params, "password");
    std::vector<unsigned long> slots;
    module.dump_slot(slots);
    std::map<std::string, std::string> serials;
    std::vector<CK_SESSION_HANDLE> sessions;
    bool pin_rejected = false;
    for (unsigned long slot : slots) {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        CK_RV login_result = CKR_OK;
        if (!module.OpenSession(&session, slot, password.c_str(), login_result, p11_info::access_t::read_only)) {
            pin_rejected = pin_rejected || login_result == CKR_PIN_INCORRECT;
            continue;
        }
        module.dump_cert(session, serials);
        sessions.push_back(session);
    }
    for (CK_SESSION_HANDLE session : sessions)
        module.CloseSession(session);

    // A page can only tell its user to retype the PIN when no token took it.
    if (sessions.empty() && pin_rejected)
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

bool run_zel_command(const std::string& method, json_value* params, p11_info& module, ws_reply_t& reply)
{
    if (method == "ZEL_GetCertList") {
        reply = get_cert_list(params, module);
        return true;
    }
    if (method == "ZEL_Sign") {
        reply = sign(params, module);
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
