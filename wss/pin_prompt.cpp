/*
 * Builds the texts of the desktop PIN prompt and runs a login whose PIN comes from the user
 * instead of the page. login_through_prompt sends tokens with a PIN pad down the pad path, which
 * may show a message and then calls the login function with a null PIN; otherwise it asks
 * prompt_t::get_pin and passes the typed bytes to the login function, clearing them afterwards.
 * The returned prompt_login_t tells the caller whether the module was called and, when no prompt
 * could ask, which reply text to send.
 */
#include "pin_prompt.h"

#include "prompt.h"

namespace {

std::string requester(const std::string& origin)
{
    // The uid check lets in only the user's own programs, so a client without an Origin is one.
    return origin.empty() ? "A program on this computer (it sent no Origin)" : origin;
}

std::string pin_name(CK_USER_TYPE user)
{
    if (user == CKU_SO)
        return "security officer (SO) PIN";
    if (user == CKU_CONTEXT_SPECIFIC)
        return "PIN for one operation (a context-specific login)";
    return "user PIN";
}

std::string token_name(const token_state_t& token)
{
    return token.label.empty() ? "the token without a label" : "the token \"" + token.label + "\"";
}

// Every user type except CKU_SO, CKU_CONTEXT_SPECIFIC included, checks the user PIN's final-try
// flag.
bool final_try(const token_state_t& token, CK_USER_TYPE user)
{
    return token.flags & (user == CKU_SO ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY);
}

prompt_text_t pin_text(const pin_asker_t& asker, const token_state_t& token, CK_USER_TYPE user)
{
    return {"tokenbridge: PIN", pin_prompt_description(asker.origin, token, user), "PIN:", "OK", "Cancel"};
}

// `member` is the request member the page should fill in, such as the PIN field of the call that
// needed it.
std::string unavailable_reply(const char* member)
{
    return std::string("no PIN was sent and no prompt can ask the user for it: send ") + member +
           ", or let tokenbridge prompt (TOKENBRIDGE_PROMPT)!";
}

// The pad reads the PIN itself; the message, shown before the call (it stays until the user
// answers it), tells the user where to type. Without a prompt the pad is used all the same.
prompt_login_t login_on_pin_pad(const pin_asker_t& asker, const token_state_t& token, CK_USER_TYPE user,
                                const pin_login_fn& login)
{
    // With prompts off, nothing is shown and the pad login goes ahead at once.
    if (asker.prompt != nullptr && asker.prompt->enabled()) {
        const prompt_result told = asker.prompt->message(
            {"tokenbridge: PIN pad", pin_pad_description(asker.origin, token, user), "", "OK", "Cancel"});
        // An unavailable message does not stop the login; only a refusal or a timeout returns the
        // default result, CKR_FUNCTION_CANCELED with reached_token false.
        if (told == prompt_result::refused || told == prompt_result::timed_out)
            return {};
    }
    // reached_token is true, so the PIN guard counts whatever the module answers to the pad login.
    return {login(nullptr, 0), true, ""};
}

}  // namespace

std::string pin_prompt_description(const std::string& origin, const token_state_t& token, CK_USER_TYPE user)
{
    std::string text = requester(origin) + " asks for the " + pin_name(user) + " of " + token_name(token) + ".";
    if (final_try(token, user))
        text += "\nThe token allows one more try: a wrong PIN now locks it.";
    return text;
}

std::string pin_pad_description(const std::string& origin, const token_state_t& token, CK_USER_TYPE user)
{
    return requester(origin) + " asks for the " + pin_name(user) + " of " + token_name(token) +
           ".\nPress OK, then enter it on the reader's PIN pad.";
}

prompt_login_t login_through_prompt(const pin_asker_t& asker, const token_state_t& token, CK_USER_TYPE user,
                                    const char* member, const pin_login_fn& login)
{
    if (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH)
        return login_on_pin_pad(asker, token, user, login);
    // Checked here, before get_pin, because get_pin itself also returns unavailable when prompts
    // are off.
    if (asker.prompt == nullptr || !asker.prompt->enabled())
        return {CKR_FUNCTION_CANCELED, false, unavailable_reply(member)};
    secret_pin_t pin;  // wiped when it goes out of scope
    // Accepted goes on to the login; unavailable becomes the -1 reply text; refused, timed_out and
    // any other result return the cancelled default without calling the module.
    switch (asker.prompt->get_pin(pin_text(asker, token, user), pin)) {
    case prompt_result::accepted:
        break;
    case prompt_result::unavailable:
        return {CKR_FUNCTION_CANCELED, false, unavailable_reply(member)};
    default:
        return {};
    }
    // pin_login_fn takes a non-const pointer, so the const of the buffer is cast away; the bytes
    // are only passed on.
    auto* bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
    const CK_RV rv = login(bytes, pin.size());
    // Cleared as soon as the module returns, before the result is built.
    pin.clear();
    return {rv, true, ""};
}
