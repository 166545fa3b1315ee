#include "pin_prompt.h"

#include <gtest/gtest.h>

#include "prompt.h"

namespace {

// What the user reads names the page exactly as its Origin came, the token and whose PIN it is.
TEST(pin_prompt, the_description_names_the_origin_the_token_and_the_user_type)
{
    const struct {
        std::string origin;
        token_state_t token;
        CK_USER_TYPE user;
        std::string expected;
    } cases[] = {
        {"https://bank.example", {"id", 0, "My token"}, CKU_USER,
         "https://bank.example asks for the user PIN of the token \"My token\"."},
        {"https://bank.example:8443", {"id", 0, "My token"}, CKU_SO,
         "https://bank.example:8443 asks for the security officer (SO) PIN of the token \"My token\"."},
        {"http://localhost:3000", {"id", 0, "My token"}, CKU_CONTEXT_SPECIFIC,
         "http://localhost:3000 asks for the PIN for one operation (a context-specific login) of the token "
         "\"My token\"."},
        {"", {"id", 0, ""}, CKU_USER,
         "A program on this computer (it sent no Origin) asks for the user PIN of the token without a label."},
        // A page's origin is shown as sent, whatever it holds: the prompt escapes it for the protocol.
        {"https://x.example\nOK", {"id", 0, "T"}, CKU_USER,
         "https://x.example\nOK asks for the user PIN of the token \"T\"."},
        {"https://bank.example", {"id", CKF_USER_PIN_FINAL_TRY, "T"}, CKU_USER,
         "https://bank.example asks for the user PIN of the token \"T\".\n"
         "The token allows one more try: a wrong PIN now locks it."},
        // The SO's last try is not the user's.
        {"https://bank.example", {"id", CKF_SO_PIN_FINAL_TRY, "T"}, CKU_USER,
         "https://bank.example asks for the user PIN of the token \"T\"."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pin_prompt_description(c.origin, c.token, c.user), c.expected) << c.expected;
    EXPECT_EQ(pin_pad_description("https://bank.example", {"id", 0, "T"}, CKU_USER),
              "https://bank.example asks for the user PIN of the token \"T\".\n"
              "Press OK, then enter it on the reader's PIN pad.");
}

// Nobody to ask: the module is not called, and the reply says what to do instead.
TEST(pin_prompt, without_a_prompt_no_login_is_tried)
{
    prompt_t off("none", std::chrono::milliseconds(1000));
    for (prompt_t* prompt : {static_cast<prompt_t*>(nullptr), &off}) {
        bool called = false;
        const prompt_login_t done =
            login_through_prompt({prompt, "https://bank.example"}, {"id", 0, "T"}, CKU_USER, "pPin",
                                 [&](CK_UTF8CHAR_PTR, CK_ULONG) {
                                     called = true;
                                     return CKR_OK;
                                 });
        EXPECT_FALSE(called);
        EXPECT_FALSE(done.reached_token);
        EXPECT_EQ(done.unavailable, "no PIN was sent and no prompt can ask the user for it: send pPin, or let "
                                    "tokenbridge prompt (TOKENBRIDGE_PROMPT)!");
    }
}

// A PIN pad needs no prompt: without one the module reads the pad all the same, with a null PIN.
TEST(pin_prompt, a_pin_pad_gets_a_null_pin_even_without_a_prompt)
{
    const CK_UTF8CHAR* given = reinterpret_cast<const CK_UTF8CHAR*>("not null");
    CK_ULONG length = 99;
    const prompt_login_t done = login_through_prompt({nullptr, ""}, {"id", CKF_PROTECTED_AUTHENTICATION_PATH, "T"},
                                                     CKU_USER, "pPin", [&](CK_UTF8CHAR_PTR pin, CK_ULONG size) {
                                                         given = pin;
                                                         length = size;
                                                         return CKR_OK;
                                                     });
    EXPECT_EQ(given, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(done.rv, CKR_OK);
    EXPECT_TRUE(done.reached_token);
    EXPECT_EQ(done.unavailable, "");
}

}  // namespace
