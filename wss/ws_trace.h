#ifndef WS_TRACE_H
#define WS_TRACE_H

#include <string>

#include "ws_reply.h"

// What replaces a secret value in trace lines.
constexpr const char* secret_mask = "\"***\"";

// The request text with the values of "password", "pPin", "pOldPin" and "pNewPin" masked, at any
// depth, whatever their kind (an object or array is masked whole). A member counts when its name
// begins with one of these, as the parameter lookup takes it;
// quotes are read as the request parser reads them (single quotes count as double quotes in a
// request written in the single-quoted form, and as characters inside a standard one), and a
// secret string left open runs to the end of the text, so a malformed request leaks nothing either.
std::string mask_secrets(const std::string& request);

// The trace of one request: "input : <peer> : <request, secrets masked>" cut to the parser's
// buffer, then the reply's own line ("output: ..." or "return : ...", none for a request that is
// not JSON).
std::string request_trace(const char* peer, const std::string& request, const ws_reply_t& reply);

// Writes the text to standard output in one write where the system allows, after whatever
// standard output still holds, so that the lines of one request never interleave with others.
void write_trace(const std::string& text);
// The text as escape_for_log writes it, line breaks included, so that what a page sends stays
// within its one trace line, cannot pose as other log lines and reaches no terminal as a control.
std::string trace_escape(const std::string& text);

#endif
