/*
 * Reads a token's identity and PIN flags from its module, and keeps counts of wrong PINs per token
 * and PIN kind under one mutex. refusal checks the token's own locked and final-try flags before
 * the counts, so a token about to lock is refused even with a count of zero; record then adjusts
 * the count from the module's answer. A caller reads the token state, asks refusal, calls the
 * module only when the reply is empty, and passes the module's result to record.
 */
#include "pin_guard.h"

#include <algorithm>

#include "p11_fields.h"

namespace {

// Keeps all N bytes, padding included, so each field adds the same width to the identity.
template <std::size_t N>
std::string raw_field(const unsigned char (&field)[N])
{
    return std::string(reinterpret_cast<const char*>(field), N);
}

template <std::size_t N>
bool blank(const unsigned char (&field)[N])
{
    return std::all_of(field, field + N, [](unsigned char c) { return c == ' ' || c == '\0'; });
}

const char* kind_text(pin_guard_t::pin_t pin)
{
    return pin == pin_guard_t::pin_t::so ? "SO PIN" : "user PIN";
}

}  // namespace

token_state_t read_token_state(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot)
{
    const std::string slot_text = "slot " + std::to_string(slot);
    CK_TOKEN_INFO info{};
    // With no function list or a failed call, the identity is only the slot text and the flags are
    // 0, so only the count kept under that slot text can refuse.
    if (functions == nullptr || functions->C_GetTokenInfo(slot, &info) != CKR_OK)
        return {slot_text, 0, ""};
    // Fields of fixed width, so joining them is unambiguous.
    std::string identity = raw_field(info.manufacturerID) + raw_field(info.model) + raw_field(info.serialNumber) +
                           raw_field(info.label);
    // Without a serial number, two tokens of one model with one label would share an identity; the
    // slot text keeps them apart.
    if (blank(info.serialNumber))
        identity += slot_text;
    std::string label = padded_field(info.label);
    // For an all-blank label find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // label is erased and it becomes empty.
    label.erase(label.find_last_not_of(' ') + 1);
    return {identity, info.flags, label};
}

pin_guard_t::pin_t pin_of(CK_USER_TYPE user)
{
    return user == CKU_SO ? pin_guard_t::pin_t::so : pin_guard_t::pin_t::user;
}

std::string pin_guard_t::refusal(const token_state_t& token, pin_t pin) const
{
    const bool so = pin == pin_t::so;
    const std::string kind = kind_text(pin);
    if (token.flags & (so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED))
        return "PIN refused: the token has locked its " + kind + "!";
    // One more wrong PIN would lock it, and a page cannot know it has the right one.
    if (token.flags & (so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY))
        return "PIN refused: the token allows one more try of its " + kind + ", which pages may not use!";
    std::lock_guard<std::mutex> guard(_lock);
    auto found = _wrong.find({token.identity, pin});
    if (found != _wrong.end() && found->second >= max_wrong)
        return "PIN refused: " + std::to_string(max_wrong) + " wrong " + kind +
               "s in a row were sent for this token; pages may send no more until the service restarts!";
    return "";
}

void pin_guard_t::record(const token_state_t& token, pin_t pin, CK_RV rv)
{
    std::lock_guard<std::mutex> guard(_lock);
    // operator[] starts an absent count at 0, so the first wrong PIN makes it 1 and the third
    // reaches max_wrong, after which refusal refuses.
    if (rv == CKR_OK)
        _wrong.erase({token.identity, pin});
    else if (rv == CKR_PIN_INCORRECT)
        ++_wrong[{token.identity, pin}];
}
