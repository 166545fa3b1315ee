#ifndef WS_TRACE_H
#define WS_TRACE_H

#include <string>

// What replaces a secret value in trace lines.
constexpr const char* secret_mask = "\"***\"";

// The request text with the values of "password", "pPin", "pOldPin" and "pNewPin" masked, at any
// depth, whatever their kind (an object or array is masked whole). A member counts when its name
// begins with one of these, as the parameter lookup takes it;
// quotes are read as the JSON library reads them (single quotes count as double quotes), and a
// secret string left open runs to the end of the text, so a malformed request leaks nothing either.
std::string mask_secrets(const std::string& request);

#endif
