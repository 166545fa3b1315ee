#include "module_requests.h"

#include <vector>

namespace {

// Values are filled in after the format's quotes are turned, so the list is written with double quotes.
std::string modules_json(const std::vector<listed_module>& modules)
{
    std::string list;
    for (const listed_module& module : modules) {
        list += list.empty() ? "{" : ",{";
        list += "\"name\":\"" + json_escape_text(module.name) + "\",\"path\":\"" + json_escape_text(module.path) + "\"}";
    }
    return "[" + list + "]";
}

}  // namespace

bool run_module_request(const std::string& method, const module_places& places, ws_reply_t& reply)
{
    if (method != "listModules")
        return false;
    reply = {reply_text("{'result': 0 ,'modules': %s }", modules_json(list_modules(places)).c_str())};
    return true;
}
