#ifndef ZEL_COMMANDS_H
#define ZEL_COMMANDS_H

// The service's own certificate commands, tried by the dispatcher before any other name:
// "ZEL_GetCertList" lists the first certificate of every token that accepts the PIN, and
// "ZEL_Sign" checks that a token holding the certificate with a given serial number accepts the
// PIN and answers the MD5 digest of a text.

#include <string>
#include <vector>

#include "pin_prompt.h"
#include "ws_reply.h"

class p11_info;
class token_claims_t;
class pin_guard_t;
struct json_value;

// Carries out "ZEL_GetCertList" or "ZEL_Sign" on `module` (the task's second module wrapper) and
// fills `reply`; returns false, touching nothing, for any other method name. `params` is the
// request's "params" value, null when absent. The "password" is a page's user PIN: a token whose
// PIN `pins` refuses is skipped, and a command that no token served answers the refusal (-1).
// Without a "password" (absent or null) `asker` asks the user for each token's PIN in the prompt
// (or the token reads it on its PIN pad): a cancelled or unanswered prompt ends the command with
// 80 (CKR_FUNCTION_CANCELED), and without a prompt it answers -1 saying to send the password.
// The dispatcher prints `reply.text` with the trace `reply.trace` and sends it as it stands; it
// runs one command at a time. Each token is visited under a claim from `claims` (none when null),
// from opening its session to closing it, so that no other request on that token runs meanwhile.
bool run_zel_command(const std::string& method, json_value* params, p11_info& module, pin_guard_t& pins,
                     ws_reply_t& reply, token_claims_t* claims = nullptr, const pin_asker_t& asker = {});

// The hand-built listing reply, {"result": 0 , "certList" : [...]}, spaces included, from the
// certificate fragments of p11_info::dump_cert (single-quoted, their texts escaped).
std::string cert_list_reply(const std::vector<std::string>& fragments);

#endif
