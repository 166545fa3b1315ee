/*
 * Runs pinentry-style programs over Assuan for confirmations, PIN entry and messages, one at a
 * time on a serving thread, while a second thread ends a program that outlives the time limit.
 * Callers queue a job_t under _lock: ask blocks on a promise that the job's done callback fulfils,
 * while confirm_later returns at once. serve takes jobs oldest first, and run starts the program,
 * sends options, texts and the final command, and reports timed_out if the watcher had to end it.
 * run and the watcher share _child, _pid_fd, _deadline, _expired and _watched through start_watch,
 * watch_child and stop_watch, and both threads wake on _changed.
 */
#include "prompt.h"

#include <assuan.h>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <future>
#include <unistd.h>

#include "prompt_session.h"

extern char** environ;

namespace {

// A program that ignores the polite end of its time limit is killed this much later.
constexpr std::chrono::seconds kill_grace{1};

// Used only when PATH is unset, to look up the prompt program.
std::string path_setting()
{
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

// What a terminal prompt (pinentry-tty, pinentry-curses) needs to find the service's terminal.
std::vector<std::string> terminal_options()
{
    std::vector<std::string> options;
    // Without a terminal on standard input, no OPTION lines are sent at all.
    const char* tty = isatty(STDIN_FILENO) ? ttyname(STDIN_FILENO) : nullptr;
    if (tty == nullptr)
        return options;
    options.push_back(std::string("OPTION ttyname=") + tty);
    if (const char* term = std::getenv("TERM"))
        options.push_back(std::string("OPTION ttytype=") + term);
    // LC_ALL overrides LC_CTYPE, which overrides LANG, as in the POSIX locale rules.
    const char* ctype = std::getenv("LC_ALL");
    if (ctype == nullptr)
        ctype = std::getenv("LC_CTYPE");
    if (ctype == nullptr)
        ctype = std::getenv("LANG");
    if (ctype != nullptr)
        options.push_back(std::string("OPTION lc-ctype=") + ctype);
    return options;
}

// The pipe through which a starting program tells its pid (see prompt_session_t::start).
class pid_pipe_t {
public:
    pid_pipe_t()
    {
        // On failure both ends are -1: usable() is false and the destructor closes nothing;
        // O_NONBLOCK lets child_locked read the pid without waiting.
        if (pipe2(_fds, O_CLOEXEC | O_NONBLOCK) != 0)
            _fds[0] = _fds[1] = -1;
    }
    ~pid_pipe_t()
    {
        for (int fd : _fds)
            if (fd >= 0)
                close(fd);
    }
    pid_pipe_t(const pid_pipe_t&) = delete;
    pid_pipe_t& operator=(const pid_pipe_t&) = delete;

    bool usable() const { return _fds[0] >= 0; }
    int read_end() const { return _fds[0]; }
    int write_end() const { return _fds[1]; }

private:
    int _fds[2];
};

// 0 is success; a cancel or an unconfirmed answer is a refusal; any other error means the prompt
// could not do its job.
prompt_result result_of(unsigned error)
{
    if (error == 0)
        return prompt_result::accepted;
    const gpg_err_code_t code = gpg_err_code(error);
    if (code == GPG_ERR_CANCELED || code == GPG_ERR_NOT_CONFIRMED)
        return prompt_result::refused;
    return prompt_result::unavailable;
}

}  // namespace

struct prompt_t::job_t {
    kind_t kind;
    prompt_text_t text;
    secret_pin_t* pin;  // the caller's, which waits for the job to end
    done_t done;
};

prompt_t::prompt_t(const settings_t& settings)
    : prompt_t(settings.text(setting_id::prompt),
               std::chrono::milliseconds(settings.number(setting_id::prompt_timeout_ms)))
{
}

prompt_t::prompt_t(std::string program, std::chrono::milliseconds limit)
    : _program(std::move(program)), _limit(limit)
{
    // A disabled prompt starts no threads; the joinable checks in the destructor cover that case.
    if (!enabled())
        return;
    _server = std::thread([this] { serve(); });
    _watcher = std::thread([this] { watch(); });
}

prompt_t::~prompt_t()
{
    {
        std::lock_guard<std::mutex> locked(_lock);
        _stopping = true;
        // Under the lock, so a program already on screen is killed at once, and start_watch kills
        // any program started after _stopping is set.
        end_child_locked(SIGKILL);
    }
    _changed.notify_all();
    if (_server.joinable())
        _server.join();
    if (_watcher.joinable())
        _watcher.join();
    // Jobs still queued when the threads end are answered unavailable, so a caller blocked in ask
    // returns.
    for (const std::shared_ptr<job_t>& job : _jobs)
        job->done(prompt_result::unavailable);
}

bool prompt_t::enabled() const
{
    return !_program.empty() && _program != "none";
}

bool prompt_t::startable() const
{
    // Unlike enabled, also requires that the program can be found on PATH now.
    return enabled() && !prompt_program_path(_program, path_setting()).empty();
}

prompt_result prompt_t::confirm(const prompt_text_t& text)
{
    return ask(kind_t::confirm, text, nullptr);
}

prompt_result prompt_t::get_pin(const prompt_text_t& text, secret_pin_t& pin)
{
    // Cleared first, so a failed prompt never leaves an earlier PIN in the caller's buffer.
    pin.clear();
    return ask(kind_t::get_pin, text, &pin);
}

prompt_result prompt_t::message(const prompt_text_t& text)
{
    return ask(kind_t::message, text, nullptr);
}

void prompt_t::confirm_later(const prompt_text_t& text, done_t done)
{
    if (!enabled()) {
        done(prompt_result::unavailable);
        return;
    }
    queue(std::make_shared<job_t>(job_t{kind_t::confirm, text, nullptr, std::move(done)}));
}

prompt_result prompt_t::ask(kind_t kind, const prompt_text_t& text, secret_pin_t* pin)
{
    if (!enabled())
        return prompt_result::unavailable;
    auto answered = std::make_shared<std::promise<prompt_result>>();
    std::future<prompt_result> answer = answered->get_future();
    // The callback shares ownership of the promise, so set_value works wherever done is called,
    // the destructor included.
    queue(std::make_shared<job_t>(job_t{kind, text, pin, [answered](prompt_result result) {
                                            answered->set_value(result);
                                        }}));
    return answer.get();
}

void prompt_t::queue(std::shared_ptr<job_t> job)
{
    {
        std::lock_guard<std::mutex> locked(_lock);
        if (!_stopping) {
            _jobs.push_back(std::move(job));
            // An empty job below means it was queued; a non-empty one is answered unavailable
            // outside the lock.
            job = nullptr;
        }
    }
    if (job != nullptr) {
        job->done(prompt_result::unavailable);
        return;
    }
    _changed.notify_all();
}

// The prompts' own thread: one prompt at a time, oldest first.
void prompt_t::serve()
{
    // A program that dies leaves a broken pipe: the write fails instead of raising SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
        std::shared_ptr<job_t> job;
        {
            std::unique_lock<std::mutex> locked(_lock);
            // Once stopping, the thread returns even with jobs left; the destructor answers those
            // after joining.
            _changed.wait(locked, [this] { return _stopping || !_jobs.empty(); });
            if (_stopping)
                return;
            job = _jobs.front();
            _jobs.pop_front();
        }
        const prompt_result result = run(*job);
        // A PIN is kept only when the user accepted the prompt.
        if (result != prompt_result::accepted && job->pin != nullptr)
            job->pin->clear();
        job->done(result);
    }
}

namespace {

// The order of these commands must match kind_t's values, since run indexes this array with them.
const char* final_command(int kind)
{
    static const char* const commands[] = {"CONFIRM", "GETPIN", "MESSAGE"};
    return commands[kind];
}

}  // namespace

prompt_result prompt_t::run(const job_t& job)
{
    // Resolved again for each job, so a missing program makes only that job unavailable.
    const std::string path = prompt_program_path(_program, path_setting());
    if (path.empty())
        return prompt_result::unavailable;
    prompt_session_t session;
    const std::vector<std::string> environment = prompt_child_environment(environ);
    const pid_pipe_t pid_pipe;
    if (!pid_pipe.usable())
        return prompt_result::unavailable;
    // The watch starts before the program, so the deadline also covers its start-up, and
    // child_locked can read the pid from the pipe before watch_child runs.
    start_watch(pid_pipe.read_end());
    if (!session.start(path, environment, pid_pipe.write_end())) {
        stop_watch();
        return prompt_result::unavailable;
    }
    watch_child(session.pid());
    std::vector<std::string> lines = terminal_options();
    const std::pair<const char*, const std::string*> texts[] = {
        {"SETTITLE ", &job.text.title}, {"SETDESC ", &job.text.description}, {"SETPROMPT ", &job.text.prompt},
        {"SETOK ", &job.text.ok},       {"SETCANCEL ", &job.text.cancel}};
    for (const auto& [command, text] : texts)
        if (!text->empty())
            lines.push_back(command + assuan_escape(*text));
    unsigned error = 0;
    // Options a program does not know are no reason to give up the prompt.
    for (const std::string& line : lines)
        if (session.command(line) != 0 && line.compare(0, 7, "OPTION ") != 0)
            error = gpg_error(GPG_ERR_GENERAL);
    // job.pin is null for confirm and message, which only wait for the answer.
    if (error == 0)
        error = session.command(final_command(static_cast<int>(job.kind)), job.pin);
    if (error == 0)
        session.command("BYE");
    // The watch is stopped before the session ends, so once _child is 0 the watcher sends no more
    // signals.
    const bool expired = stop_watch();
    session.end();
    // A program ended by the watcher reports timed_out, whatever error its killed session
    // returned.
    return expired ? prompt_result::timed_out : result_of(error);
}

void prompt_t::start_watch(int pid_fd)
{
    {
        std::lock_guard<std::mutex> locked(_lock);
        // -1 means started but pid not yet known: child_locked then tries to read it from the
        // pipe.
        _child = -1;
        _pid_fd = pid_fd;
        // A new _watched value ends the watcher's wait for the previous program, even if _child
        // was reset in between.
        ++_watched;
        _deadline = std::chrono::steady_clock::now() + _limit;
        _expired = false;
        // A prompt started while the destructor runs is killed at once.
        if (_stopping)
            end_child_locked(SIGKILL);
    }
    _changed.notify_all();
}

void prompt_t::watch_child(pid_t child)
{
    std::lock_guard<std::mutex> locked(_lock);
    _child = child;
}

bool prompt_t::stop_watch()
{
    std::lock_guard<std::mutex> locked(_lock);
    // 0 means no program is being watched, which parks the watcher.
    _child = 0;
    _pid_fd = -1;
    return _expired;
}

pid_t prompt_t::child_locked()
{
    if (_child != -1)
        return _child;
    pid_t started = 0;
    // The non-blocking read fails while nothing has been written, leaving _child at -1 and
    // returning 0, so no signal is sent.
    if (_pid_fd >= 0 && read(_pid_fd, &started, sizeof(started)) == static_cast<ssize_t>(sizeof(started)))
        _child = started;  // still unreaped: the session has not ended
    return _child > 0 ? _child : 0;
}

void prompt_t::end_child_locked(int signal_number)
{
    const pid_t child = child_locked();
    if (child > 0)
        kill(child, signal_number);
}

// Ends the program on screen at its deadline: SIGTERM lets a terminal prompt restore the
// terminal; one that ignores it is killed a little later.
void prompt_t::watch()
{
    std::unique_lock<std::mutex> locked(_lock);
    while (!_stopping) {
        // Nothing to watch: sleep until a watch starts or stopping.
        if (_child == 0) {
            _changed.wait(locked);
            continue;
        }
        const std::uint64_t watched = _watched;
        const auto over = [&] { return _stopping || _child == 0 || _watched != watched; };
        // With a 30 s limit, the first wait ends at 30 s with SIGTERM and sets _expired; the next
        // wait ends at 31 s with SIGKILL.
        const auto deadline = _expired ? _deadline + kill_grace : _deadline;
        if (_changed.wait_until(locked, deadline, over))
            continue;
        end_child_locked(_expired ? SIGKILL : SIGTERM);
        _expired = true;
        // Once past the grace period, it waits for this watch to end instead of looping on a past
        // deadline and signalling again.
        if (_deadline + kill_grace <= std::chrono::steady_clock::now())
            _changed.wait(locked, over);
    }
}
