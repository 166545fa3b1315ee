#ifndef ORIGIN_REQUESTS_H
#define ORIGIN_REQUESTS_H

#include <string>

#include "origin_policy.h"
#include "ws_reply.h"

// "listOrigins", "approveOrigin" and "removeOrigin" (params {"origin": ...}), with which the
// service's own page manages the origins of ask mode. Accepted only on a connection whose page is
// the service's own (`own_origin`): any other page could approve itself.
// Returns false, touching nothing, when `method` is none of them.
bool run_origin_request(const std::string& method, json_value* params, origin_policy_t* policy, bool own_origin,
                        ws_reply_t& reply);

#endif
