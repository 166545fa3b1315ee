#ifndef PIN_GUARD_H
#define PIN_GUARD_H

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "pkcs11.h"

// A token as the PIN guard tells tokens apart, read from its module just before a page's PIN
// would reach it.
struct token_state_t {
    // The token's manufacturer, model, serial number and label as the module reports them (the
    // slot id too when the serial number is blank), so that a token keeps its count when it is
    // plugged in again, wherever it lands and whichever module reaches it.
    std::string identity;
    CK_FLAGS flags = 0;  // CKF_USER_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED, ...
    std::string label;   // without its trailing blanks, to name the token to the user; may be empty
};

// The token in `slot`; with only the slot id, and no flags, when the module cannot say.
token_state_t read_token_state(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot);

// Bounds how many PINs pages may guess. A hardware token locks its PIN after a few wrong ones,
// so pages may send a PIN of one kind for one token only until 3 wrong ones in a row have
// reached it, or the token says it has one try left or none; the service never forgets a count
// while it runs. The PIN of C_Login as user, of a context-specific login and of the certificate
// commands is the user's; C_Login as SO counts apart. A PIN the user types into the service's own
// prompt (or on the reader's PIN pad) is the user's doing, not a page's guess: it is not refused,
// and when right it lifts the limit for the token as any right PIN does (a wrong one still counts,
// since it reached the token). Workers of different tokens share one guard: it locks itself.
class pin_guard_t {
public:
    enum class pin_t { user, so };
    static constexpr int max_wrong = 3;

    // Why a page's PIN of that kind for that token must not reach the module; "" when it may.
    std::string refusal(const token_state_t& token, pin_t pin) const;
    // Counts what the module answered to a page's PIN: CKR_PIN_INCORRECT one more wrong PIN,
    // CKR_OK none, anything else (a PIN the module did not judge) leaves the count as it is.
    void record(const token_state_t& token, pin_t pin, CK_RV rv);

private:
    mutable std::mutex _lock;
    std::map<std::pair<std::string, pin_t>, int> _wrong;  // wrong PINs in a row, per token and kind
};

// The PIN a C_Login of `user` checks.
pin_guard_t::pin_t pin_of(CK_USER_TYPE user);

#endif
