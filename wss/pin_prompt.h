#ifndef PIN_PROMPT_H
#define PIN_PROMPT_H

// Log-ins whose PIN the page did not send: the user types it into the desktop's prompt (prompt_t),
// which names the page, and it goes from the prompt's own buffer straight to the module; a token
// with a PIN pad (CKF_PROTECTED_AUTHENTICATION_PATH) gets a null PIN and reads it itself. Either
// way the page never holds the PIN. Runs on the worker serving the token: the prompt blocks it
// until the user answers or the prompt's time limit ends.

#include <functional>
#include <string>

#include "pin_guard.h"
#include "pkcs11.h"

class prompt_t;

// Who is asked, and for whom.
struct pin_asker_t {
    prompt_t* prompt = nullptr;  // none: native prompts are off
    std::string origin;          // the page's Origin exactly as the browser sent it; "" when none was sent
};

// What a log-in through the prompt came to.
struct prompt_login_t {
    // C_Login's answer; CKR_FUNCTION_CANCELED when the user cancelled or let the time limit pass
    // (the module was then not called).
    CK_RV rv = CKR_FUNCTION_CANCELED;
    // The user's PIN reached the token (typed into the prompt, or on the PIN pad): the PIN guard
    // counts `rv`.
    bool reached_token = false;
    // Why no prompt could ask (prompts off or not startable): the text of a -1 reply; `rv` is then
    // not to be used.
    std::string unavailable;
};

// Calls C_Login with the PIN bytes: null and 0 for the PIN pad.
using pin_login_fn = std::function<CK_RV(CK_UTF8CHAR_PTR pin, CK_ULONG length)>;

// Asks the user for the PIN of `user` on `token` for the asker's page, then logs in with it.
// `member` names the request's PIN member in the reply that tells a page to send it instead.
prompt_login_t login_through_prompt(const pin_asker_t& asker, const token_state_t& token, CK_USER_TYPE user,
                                    const char* member, const pin_login_fn& login);

// The texts shown, apart for the tests: the PIN prompt's description, and the PIN pad's message.
std::string pin_prompt_description(const std::string& origin, const token_state_t& token, CK_USER_TYPE user);
std::string pin_pad_description(const std::string& origin, const token_state_t& token, CK_USER_TYPE user);

#endif
