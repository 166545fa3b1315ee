#ifndef MODULE_REQUESTS_H
#define MODULE_REQUESTS_H

#include <string>

#include "json.h"
#include "module_policy.h"
#include "ws_reply.h"

// "listModules": the modules the service would load (list_modules), read without loading any,
// so that a page can offer them instead of asking for a path. Any page may ask: every path listed
// is one the page could already try with "loadPKCS11".
// Returns false, touching nothing, when `method` is not one of these requests.
bool run_module_request(const std::string& method, const module_places& places, ws_reply_t& reply);

#endif
