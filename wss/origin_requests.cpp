#include "origin_requests.h"

#include "json.h"
#include "ws_params.h"

namespace {

// Values are filled in after the format's quotes are turned, so the list is written with double quotes.
std::string json_list(const std::vector<std::string>& items)
{
    std::string list;
    for (const std::string& item : items)
        list += (list.empty() ? "\"" : ",\"") + json_escape_text(item) + "\"";
    return "[" + list + "]";
}

std::string list_origins(const origin_policy_t& policy)
{
    return reply_text("{'result': 0 ,'pending': %s ,'approved': %s }", json_list(policy.pending()).c_str(),
                      json_list(policy.approved()).c_str());
}

std::string change_origin(const std::string& method, json_value* params, origin_policy_t& policy)
{
    std::string origin = ws_params_t(params).text_or_empty("origin");
    std::string error;
    bool done = method == "approveOrigin" ? policy.approve(origin, error) : policy.remove(origin, error);
    return done ? reply_text("{'result': 0}") : error_reply(-1, error);
}

}  // namespace

bool run_origin_request(const std::string& method, json_value* params, origin_policy_t* policy, bool own_origin,
                        ws_reply_t& reply)
{
    if (method != "listOrigins" && method != "approveOrigin" && method != "removeOrigin")
        return false;
    if (policy == nullptr || !own_origin)
        reply = {error_reply(-1, "only the service's own page may manage origins!")};
    else if (!policy->asks())
        reply = {error_reply(-1, "origins are approved only when TOKENBRIDGE_ALLOWED_ORIGINS is ask!")};
    else if (method == "listOrigins")
        reply = {list_origins(*policy)};
    else
        reply = {change_origin(method, params, *policy)};
    return true;
}
