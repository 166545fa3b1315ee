/*
 * Tests prompt_t, which runs a pinentry-style program, talks to it in the Assuan protocol and maps
 * the user's answer to a prompt_result. scripted_prompt_t provides such a program: it answers from
 * a script and records every command it receives, with its pid and environment, so tests can read
 * back what was sent. The tests cover the command order, escaping of page-chosen text, PIN
 * handling in secret_pin_t, time limits, programs that cannot serve and the environment passed on.
 * They also cover the queue that shows prompts one after another, and what queued callers get when
 * the prompt_t is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "prompt.h"
#include "prompt_session.h"
#include "scoped_env.h"
#include "scripted_prompt.h"

namespace {

using namespace std::chrono_literals;

// Fields are title, description, PIN label, OK text and cancel text; the label stays empty because
// confirm reads no PIN.
const prompt_text_t allow_text{"tokenbridge", "Allow https://a.example to use your security tokens?", "", "Allow",
                               "Deny"};

// The commands one run of the program was sent, in order.
std::vector<std::string> commands_of(const std::vector<nlohmann::json>& record)
{
    std::vector<std::string> commands;
    // Each record line is one command as the program received it.
    for (const nlohmann::json& line : record)
        commands.push_back(line["command"]);
    return commands;
}

TEST(prompt, each_answer_of_the_user_gives_its_result)
{
    // Cancel counts as a refusal like deny, while a program that dies before answering gives
    // unavailable.
    const struct {
        const char* answer;
        prompt_result expected;
    } cases[] = {
        {"allow", prompt_result::accepted},
        {"deny", prompt_result::refused},
        {"cancel", prompt_result::refused},
        {"die", prompt_result::unavailable},  // failed before answering
    };
    for (const auto& c : cases) {
        // A fresh script and prompt for each answer, so each case is one program run.
        scripted_prompt_t script({c.answer});
        prompt_t prompt(script.program(), 10s);
        EXPECT_EQ(prompt.confirm(allow_text), c.expected) << c.answer;
    }
}

TEST(prompt, sends_the_texts_then_the_question_then_bye)
{
    scripted_prompt_t script({"allow"});
    prompt_t prompt(script.program(), 10s);
    ASSERT_EQ(prompt.confirm(allow_text), prompt_result::accepted);
    EXPECT_EQ(commands_of(script.record()),
              (std::vector<std::string>{"START", "SETTITLE", "SETDESC", "SETOK", "SETCANCEL", "CONFIRM", "BYE"}));
    // shown gives the texts sent with that command, decoded as the program read them.
    EXPECT_EQ(script.shown("SETDESC"), std::vector<std::string>{allow_text.description});
    EXPECT_EQ(script.shown("SETOK"), std::vector<std::string>{"Allow"});
}

// A page chooses its origin: whatever it holds must arrive as text, never as a second command.
TEST(prompt, texts_holding_protocol_characters_arrive_whole_and_start_no_command)
{
    scripted_prompt_t script({"allow"});
    prompt_t prompt(script.program(), 10s);
    // Holds a literal %0A, CR LF, command words, a percent sign and a control byte.
    const std::string hostile = "https://a.example%0A\r\nGETPIN\nBYE 100% sure\x01";
    ASSERT_EQ(prompt.confirm({"tokenbridge", hostile, "", "Allow", "Deny"}), prompt_result::accepted);
    // Only exact escaping lets the program decode the same string back.
    EXPECT_EQ(script.shown("SETDESC"), std::vector<std::string>{hostile});
    EXPECT_EQ(script.shown("GETPIN").size(), 0u);
    // Still the seven commands of a plain confirm, so nothing in the text started another command.
    EXPECT_EQ(commands_of(script.record()).size(), 7u);
}

TEST(prompt, escapes_percent_and_control_bytes_and_cuts_between_characters)
{
    // Percent becomes %25, CR becomes %0D and LF becomes %0A; other bytes stay as they are.
    EXPECT_EQ(assuan_escape("50% a\r\nb"), "50%25 a%0D%0Ab");
    EXPECT_EQ(assuan_escape("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");  // UTF-8 passes as it is
    // With a limit of 3 bytes, the two-byte character would end at byte 4, so it is dropped whole.
    EXPECT_EQ(assuan_escape("ab\xC3\xA9", 3), "ab");                     // never half a character
    // "a%" escapes to "a%25", four bytes; a limit of 3 would split the escape, so only "a" is
    // kept.
    EXPECT_EQ(assuan_escape("a%", 3), "a");                               // never half an escape
}

TEST(prompt, a_pin_arrives_whole_and_a_cancel_leaves_none)
{
    // The PIN holds a percent sign, a space and a backslash, which must pass the protocol
    // unchanged; cancel is the second answer.
    scripted_prompt_t script({"pin 12%34 \\x", "cancel"});
    prompt_t prompt(script.program(), 10s);
    secret_pin_t pin;
    ASSERT_EQ(prompt.get_pin({"tokenbridge", "PIN for token", "PIN", "OK", "Cancel"}, pin), prompt_result::accepted);
    EXPECT_EQ(std::string(pin.data(), pin.size()), "12%34 \\x");
    // The refused second request clears the PIN left from the first.
    EXPECT_EQ(prompt.get_pin({"tokenbridge", "PIN for token", "PIN", "OK", "Cancel"}, pin), prompt_result::refused);
    EXPECT_EQ(pin.size(), 0u);
    EXPECT_EQ(script.shown("SETPROMPT"), (std::vector<std::string>{"PIN", "PIN"}));
}

TEST(prompt, a_pin_too_long_for_the_buffer_is_cleared_not_cut)
{
    secret_pin_t pin;
    // capacity - 1 bytes fit; two more would make capacity + 1.
    const std::string part(secret_pin_t::capacity - 1, '7');
    ASSERT_TRUE(pin.append(part.data(), part.size()));
    EXPECT_FALSE(pin.append("12", 2));
    EXPECT_EQ(pin.size(), 0u);
    // After the clear, the buffer starts with a zero byte.
    EXPECT_EQ(pin.data()[0], '\0');
}

TEST(prompt, an_unanswered_prompt_ends_at_the_time_limit_and_the_next_one_is_shown)
{
    // Long enough for the program to start on a busy machine.
    scripted_prompt_t script({"hang", "allow"});
    prompt_t prompt(script.program(), 3s);
    const auto start = std::chrono::steady_clock::now();
    // The hanging answer never replies, so the time limit ends it as timed_out.
    EXPECT_EQ(prompt.confirm(allow_text), prompt_result::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // a gross stall only
    // The same prompt_t runs the program again and gets the script's second answer.
    EXPECT_EQ(prompt.confirm(allow_text), prompt_result::accepted);
}

// A program that never greets would otherwise hold every later prompt up for good.
TEST(prompt, a_program_that_never_greets_is_ended_at_the_time_limit_as_unavailable)
{
    scripted_prompt_t script({"allow"});
    const std::string mute = script.program() + "-mute";
    {
        // The stream is closed at the end of this block, before chmod and the run.
        std::ofstream(mute) << "#!/bin/sh\nexec sleep 600\n";
    }
    chmod(mute.c_str(), 0700);
    prompt_t prompt(mute, 300ms);
    // A program that never greets gives unavailable, not timed_out.
    EXPECT_EQ(prompt.confirm(allow_text), prompt_result::unavailable);
    // A later prompt still runs, so the stalled program no longer holds up the queue.
    prompt_t next(script.program(), 10s);
    EXPECT_EQ(next.confirm(allow_text), prompt_result::accepted);
}

TEST(prompt, a_program_that_cannot_start_or_is_no_pinentry_is_unavailable)
{
    scripted_prompt_t script({"allow"});
    // A missing path, a name that is not found, a program that exits at once, and a file that is
    // not a program.
    for (const char* program : {"/nonexistent/pinentry", "no-such-pinentry-program", "/bin/true", "/etc/hostname"}) {
        prompt_t prompt(program, 10s);
        // enabled() reflects only that a program was named; each of these still fails to serve,
        // giving unavailable.
        EXPECT_TRUE(prompt.enabled()) << program;
        EXPECT_EQ(prompt.confirm(allow_text), prompt_result::unavailable) << program;
    }
    prompt_t off("none", 10s);
    EXPECT_FALSE(off.enabled());
    // "none" turns prompting off; startable() is false for it and for a path that does not exist.
    EXPECT_FALSE(off.startable());
    EXPECT_EQ(off.confirm(allow_text), prompt_result::unavailable);
    EXPECT_TRUE(prompt_t(script.program(), 10s).startable());
    EXPECT_FALSE(prompt_t("/nonexistent/pinentry", 10s).startable());
}

TEST(prompt, the_program_gets_the_desktop_session_and_no_secret_of_the_service)
{
    scoped_env_t env;
    env.set("DISPLAY", ":7");
    env.set("WAYLAND_DISPLAY", "wayland-3");
    env.set("LC_MESSAGES", "C.UTF-8");
    env.set("TOKENBRIDGE_PIN", "123456");
    env.set("SSH_AUTH_SOCK", "/tmp/agent");
    scripted_prompt_t script({"allow"});
    prompt_t prompt(script.program(), 10s);
    ASSERT_EQ(prompt.confirm(allow_text), prompt_result::accepted);
    // The environment that the first program run saw.
    const nlohmann::json environment = script.record().at(0)["environment"];
    EXPECT_EQ(environment.value("DISPLAY", ""), ":7");
    EXPECT_EQ(environment.value("WAYLAND_DISPLAY", ""), "wayland-3");
    EXPECT_EQ(environment.value("LC_MESSAGES", ""), "C.UTF-8");
    EXPECT_FALSE(environment.contains("TOKENBRIDGE_PIN"));
    EXPECT_FALSE(environment.contains("SSH_AUTH_SOCK"));
    // No variable carries the PIN's value under any other name.
    for (const auto& [name, value] : environment.items())
        EXPECT_EQ(value.get<std::string>().find("123456"), std::string::npos) << name;
}

// Each program run is one prompt; the record shows whether two were on screen at once.
void expect_one_at_a_time(const std::vector<nlohmann::json>& record, size_t prompts)
{
    // Walks the lines in order, switching current when the pid changes; a pid seen again after it
    // was left means two runs interleaved. For pids A A B C C the ended set is {A, B}, and 2 + 1
    // counts three runs.
    std::set<int> ended;
    int current = 0;
    for (const nlohmann::json& line : record) {
        const int pid = line["pid"];
        if (pid != current) {
            EXPECT_EQ(ended.count(pid), 0u) << "a prompt came back after another began";
            if (current != 0)
                ended.insert(current);
            current = pid;
        }
    }
    EXPECT_EQ(ended.size() + 1, prompts);
}

TEST(prompt, three_prompts_at_once_are_shown_one_after_another_in_call_order)
{
    // Each answer waits 150 ms first, so overlapping runs would show in the record.
    scripted_prompt_t script({"wait 150", "allow", "wait 150", "deny", "wait 150", "allow"});
    prompt_t prompt(script.program(), 10s);
    std::vector<std::promise<prompt_result>> results(3);
    for (int i = 0; i < 3; ++i)
        prompt.confirm_later({"tokenbridge", "site " + std::to_string(i), "", "Allow", "Deny"},
                             [&results, i](prompt_result result) { results[i].set_value(result); });
    EXPECT_EQ(results[0].get_future().get(), prompt_result::accepted);
    EXPECT_EQ(results[1].get_future().get(), prompt_result::refused);
    EXPECT_EQ(results[2].get_future().get(), prompt_result::accepted);
    // The descriptions reached the program in call order.
    EXPECT_EQ(script.shown("SETDESC"), (std::vector<std::string>{"site 0", "site 1", "site 2"}));
    expect_one_at_a_time(script.record(), 3);
}

TEST(prompt, callers_on_three_threads_never_share_the_screen)
{
    scripted_prompt_t script({"wait 100", "allow", "wait 100", "allow", "wait 100", "allow"});
    prompt_t prompt(script.program(), 10s);
    std::atomic<int> accepted{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] { accepted += prompt.confirm(allow_text) == prompt_result::accepted; });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(accepted, 3);
    expect_one_at_a_time(script.record(), 3);
}

TEST(prompt, going_away_ends_the_prompt_on_screen_and_those_waiting)
{
    scripted_prompt_t script({"hang"});
    std::promise<prompt_result> first;
    std::promise<prompt_result> second;
    {
        // 600 s, so only the destruction below can end the hanging prompt.
        prompt_t prompt(script.program(), 600s);
        prompt.confirm_later(allow_text, [&](prompt_result result) { first.set_value(result); });
        prompt.confirm_later(allow_text, [&](prompt_result result) { second.set_value(result); });
        // Waits up to 200 × 20 ms for CONFIRM, so the first prompt is on screen when prompt_t is
        // destroyed.
        for (int i = 0; i < 200 && script.shown("CONFIRM").empty(); ++i)
            std::this_thread::sleep_for(20ms);
    }
    // Both the prompt on screen and the queued one end as unavailable; if those callbacks never
    // ran, these get() calls would block.
    EXPECT_EQ(first.get_future().get(), prompt_result::unavailable);
    EXPECT_EQ(second.get_future().get(), prompt_result::unavailable);
}

}  // namespace
