#ifndef PROMPT_H
#define PROMPT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "prompt_secret.h"
#include "pub_settings.h"

// How a prompt ended.
enum class prompt_result {
    accepted,     // Allow / OK, or a PIN given
    refused,      // Deny or Cancel
    timed_out,    // unanswered within TOKENBRIDGE_PROMPT_TIMEOUT_MS: the program was ended
    unavailable,  // prompts are off, or the program could not start or failed before answering
};

// What one prompt shows. Every text is sent as given (escaped for the protocol), so whatever a
// page chose (its origin) can only ever be text in the dialog, never a command.
struct prompt_text_t {
    std::string title, description, prompt, ok, cancel;
};

// The desktop's own prompt: a program speaking the pinentry protocol (TOKENBRIDGE_PROMPT, by
// default `pinentry` found on the PATH, as gpg-agent starts it) run once per prompt, through
// libassuan's pipe client. Prompts are shown one at a time, in the order they were asked, by a
// thread of this object's own; the others wait their turn. A prompt unanswered after the time limit
// has its program ended, and counts as refused. The program gets only the environment a dialog
// needs (see prompt_child_environment) and never a PIN.
class prompt_t {
public:
    using done_t = std::function<void(prompt_result)>;

    explicit prompt_t(const settings_t& settings);
    // `program`: "none", a name looked up on the PATH, or a path; `limit`: the time limit of each prompt.
    prompt_t(std::string program, std::chrono::milliseconds limit);
    // Ends the prompt on screen; prompts still waiting end as unavailable.
    ~prompt_t();
    prompt_t(const prompt_t&) = delete;
    prompt_t& operator=(const prompt_t&) = delete;

    bool enabled() const;  // false for `none`
    // The program is there to be started now (found on the PATH, executable).
    bool startable() const;

    // Each blocks the calling thread until the user answers or the time limit ends.
    // Never call them on the serving thread; prompts are shown one at a time in call order.
    prompt_result confirm(const prompt_text_t& text);
    prompt_result get_pin(const prompt_text_t& text, secret_pin_t& pin);
    prompt_result message(const prompt_text_t& text);

    // A confirmation that does not block: `done` runs on the prompt's thread when it ends (it must
    // not wait long: the next prompt waits for it), in call order with the blocking ones.
    void confirm_later(const prompt_text_t& text, done_t done);

private:
    enum class kind_t { confirm, get_pin, message };
    struct job_t;

    prompt_result ask(kind_t kind, const prompt_text_t& text, secret_pin_t* pin);
    void queue(std::shared_ptr<job_t> job);
    void serve();
    prompt_result run(const job_t& job);
    void watch();
    // The time limit runs from the start: a program that never greets is ended too.
    void start_watch(int pid_fd);
    void watch_child(pid_t child);
    bool stop_watch();  // true when the time limit ended the program
    pid_t child_locked();  // the program's pid, 0 when none or not known yet
    void end_child_locked(int signal_number);

    const std::string _program;
    const std::chrono::milliseconds _limit;

    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<std::shared_ptr<job_t>> _jobs;
    bool _stopping = false;
    // The program on screen, under _lock: pid 0 when none, -1 while it starts (its pid then
    // comes through _pid_fd). The watch ends it at its deadline, and is told before the program
    // is reaped, so that it never signals a reused pid.
    pid_t _child = 0;
    int _pid_fd = -1;
    std::uint64_t _watched = 0;  // counts the prompts started, so that the watch never ends the next one
    std::chrono::steady_clock::time_point _deadline;
    bool _expired = false;
    std::thread _server;   // shows the prompts, one after the other
    std::thread _watcher;  // ends a prompt at its time limit
};

#endif
