// The PIN guard alone: which answers of a token count, and which token states refuse a page's PIN.

#include "pin_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "p11_info.h"
#include "scoped_env.h"
#include "stdout_capture.h"

namespace {

using pin_t = pin_guard_t::pin_t;

// One PIN sent for a token, with the token's reply to it.
struct attempt_t {
    pin_t pin;
    CK_RV answer;  // what the token answers, if the PIN reaches it
};

// Shorthands for a wrong user PIN, a right user PIN and a wrong SO PIN.
constexpr attempt_t wrong_user{pin_t::user, CKR_PIN_INCORRECT};
constexpr attempt_t right_user{pin_t::user, CKR_OK};
constexpr attempt_t wrong_so{pin_t::so, CKR_PIN_INCORRECT};

TEST(pin_guard_t, counts_wrong_pins_in_a_row_per_kind)
{
    // Each case records its attempts on a fresh guard, then asks whether the next PIN of kind next
    // is refused; only CKR_PIN_INCORRECT and CKR_OK change a count, and each kind keeps its own.
    const struct {
        const char* name;
        std::vector<attempt_t> before;
        pin_t next;
        bool refused;
    } cases[] = {
        {"no PIN yet", {}, pin_t::user, false},
        {"two wrong", {wrong_user, wrong_user}, pin_t::user, false},
        {"three wrong", {wrong_user, wrong_user, wrong_user}, pin_t::user, true},
        {"a right one resets the count", {wrong_user, wrong_user, right_user, wrong_user, wrong_user}, pin_t::user,
         false},
        {"answers that judge no PIN leave the count",
         {wrong_user, {pin_t::user, CKR_PIN_LEN_RANGE}, wrong_user, {pin_t::user, CKR_USER_ALREADY_LOGGED_IN},
          wrong_user},
         pin_t::user, true},
        {"SO PINs count apart", {wrong_so, wrong_so, wrong_so}, pin_t::user, false},
        {"three wrong SO PINs", {wrong_so, wrong_user, wrong_so, wrong_user, wrong_so}, pin_t::so, true},
        {"a right user PIN leaves the SO count", {wrong_so, wrong_so, right_user, wrong_so}, pin_t::so, true},
    };
    // No token flags, so only the counts can refuse.
    const token_state_t token{"token A", 0, "A"};
    for (const auto& c : cases) {
        pin_guard_t guard;
        for (const attempt_t& attempt : c.before) {
            // Every earlier attempt must itself be allowed, so a case never reaches a state the
            // guard would have refused on the way.
            ASSERT_EQ(guard.refusal(token, attempt.pin), "") << c.name;
            guard.record(token, attempt.pin, attempt.answer);
        }
        EXPECT_EQ(!guard.refusal(token, c.next).empty(), c.refused) << c.name;
    }
}

TEST(pin_guard_t, a_count_belongs_to_one_token_and_is_kept_once_reached)
{
    pin_guard_t guard;
    const token_state_t locked_out{"token A", 0, "A"}, other{"token B", 0, "B"};
    // max_wrong wrong user PINs, which the expected message gives as 3.
    for (int i = 0; i < pin_guard_t::max_wrong; ++i)
        guard.record(locked_out, pin_t::user, CKR_PIN_INCORRECT);
    EXPECT_EQ(guard.refusal(locked_out, pin_t::user),
              "PIN refused: 3 wrong user PINs in a row were sent for this token; pages may send no more until the "
              "service restarts!");
    // The count is kept per token identity, so token B still has none.
    EXPECT_EQ(guard.refusal(other, pin_t::user), "");
}

TEST(pin_guard_t, token_flags_refuse_at_once_only_when_a_try_could_lock)
{
    // COUNT_LOW alone refuses nothing; FINAL_TRY or LOCKED refuses at once, and only for its own
    // PIN kind.
    const struct {
        CK_FLAGS flags;
        bool user_refused;
        bool so_refused;
    } cases[] = {
        {0, false, false},
        {CKF_USER_PIN_COUNT_LOW, false, false},
        {CKF_SO_PIN_COUNT_LOW, false, false},
        {CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, true, false},
        {CKF_USER_PIN_LOCKED, true, false},
        {CKF_SO_PIN_FINAL_TRY, false, true},
        {CKF_SO_PIN_LOCKED, false, true},
        {CKF_USER_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY, true, true},
    };
    // One guard serves every case because nothing is recorded, so only the flags decide.
    pin_guard_t guard;
    for (const auto& c : cases) {
        const token_state_t token{"token A", c.flags, "A"};
        EXPECT_EQ(!guard.refusal(token, pin_t::user).empty(), c.user_refused) << std::hex << c.flags;
        EXPECT_EQ(!guard.refusal(token, pin_t::so).empty(), c.so_refused) << std::hex << c.flags;
    }
}

TEST(pin_guard_t, login_types_other_than_so_check_the_user_pin)
{
    // Only CKU_SO maps to the SO count; context-specific logins count as user PINs.
    EXPECT_EQ(pin_of(CKU_SO), pin_t::so);
    EXPECT_EQ(pin_of(CKU_USER), pin_t::user);
    EXPECT_EQ(pin_of(CKU_CONTEXT_SPECIFIC), pin_t::user);
}

// The fault module's slots all hold a token with one serial number and label: as far as the
// module tells, one token, so they share one identity; a token whose state cannot be read is
// known by its slot alone.
TEST(read_token_state, names_the_token_by_what_its_module_reports)
{
    scoped_env_t env;
    // The fault module takes its slot count and token flags from these variables; the flags come
    // back below with CKF_USER_PIN_LOCKED set.
    env.set("TB_FAULT_SLOT_COUNT", "2");
    env.set("TB_FAULT_TOKEN_FLAGS", "0x40000");
    p11_info module{"", std::filesystem::path(TB_FAULT_MODULE).parent_path()};
    // Keeps the module's load output out of the test log.
    stdout_capture quiet;
    ASSERT_TRUE(module.load_so(TB_FAULT_MODULE));
    // Slots 1 and 2 are the two slots asked for.
    token_state_t first = read_token_state(module._functions, 1), second = read_token_state(module._functions, 2);
    EXPECT_EQ(first.identity, second.identity);
    EXPECT_NE(first.identity.find("fault token"), std::string::npos);
    EXPECT_EQ(first.flags & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
    // Slot 7 does not exist, so the state falls back to naming the slot, with no flags.
    token_state_t missing = read_token_state(module._functions, 7);
    EXPECT_EQ(missing.identity, "slot 7");
    EXPECT_EQ(missing.flags, 0u);
}

}  // namespace
