#include "prompt_session.h"

#include <assuan.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libassuan's buffers hold the PIN's data line for a moment: each is wiped before it is freed.
void* wiping_realloc(void* old, size_t size)
{
    if (old == nullptr)
        return std::malloc(size);
    void* grown = std::malloc(size);
    if (grown == nullptr)
        return nullptr;
    const size_t kept = malloc_usable_size(old);
    std::memcpy(grown, old, kept < size ? kept : size);
    OPENSSL_cleanse(old, kept);
    std::free(old);
    return grown;
}

void wiping_free(void* memory)
{
    if (memory == nullptr)
        return;
    OPENSSL_cleanse(memory, malloc_usable_size(memory));
    std::free(memory);
}

assuan_malloc_hooks wiping_hooks = {std::malloc, wiping_realloc, wiping_free};

// What the spawn hook needs of the session that starts a program (libassuan's context pointer).
struct child_setup_t {
    char* const* environment;
    int pid_fd;
};

// Started with posix_spawn rather than libassuan's fork: nothing runs in a copy of this
// many-threaded process before exec (libassuan's child would call setenv, which allocates). The
// program gets exactly this environment, its standard input and output from the pipes, standard
// error on /dev/null, no other descriptor, no signal blocked (the service blocks its stop signals
// in every thread, and the time limit's SIGTERM must end it) and SIGPIPE at its default.
int spawn_program(assuan_context_t context, pid_t* started, const char* path, const char** argv, assuan_fd_t fd_in,
                  assuan_fd_t fd_out, assuan_fd_t*, void (*)(void*, int), void*, unsigned)
{
    const auto* setup = static_cast<const child_setup_t*>(assuan_get_pointer(context));
    if (path == nullptr || setup == nullptr) {
        errno = EINVAL;
        return -1;  // a fork without exec is nothing this service asks for
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, fd_in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd_out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed =
        posix_spawn(&pid, path, &actions, &attributes, const_cast<char* const*>(argv), setup->environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    *started = pid;
    // Told before the greeting is read, so that a program that never greets can be ended.
    if (write(setup->pid_fd, &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid)))
        kill(pid, SIGKILL);  // reaped by the session; unwatched, it could hold the prompt forever
    return 0;
}

// libassuan's own calls, but for starting the program.
assuan_system_hooks spawning_hooks = {
    ASSUAN_SYSTEM_HOOKS_VERSION, __assuan_usleep,  __assuan_pipe,   __assuan_close,      __assuan_read,
    __assuan_write,              __assuan_recvmsg, __assuan_sendmsg, spawn_program,      __assuan_waitpid,
    __assuan_socketpair,         __assuan_socket,  __assuan_connect,
};

gpg_error_t take_data(void* pin, const void* bytes, size_t size)
{
    if (pin == nullptr)
        return 0;
    return static_cast<secret_pin_t*>(pin)->append(bytes, size) ? 0 : gpg_error(GPG_ERR_TOO_LARGE);
}

// The programs asks nothing back in the commands sent; an inquiry gets an empty answer.
gpg_error_t answer_inquiry(void* context, const char*)
{
    return assuan_send_data(static_cast<assuan_context_t>(context), nullptr, 0);
}

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

}  // namespace

prompt_session_t::~prompt_session_t()
{
    end();
}

bool prompt_session_t::start(const std::string& path, const std::vector<std::string>& environment, int pid_fd)
{
    if (assuan_new_ext(&_context, GPG_ERR_SOURCE_DEFAULT, &wiping_hooks, nullptr, nullptr) != 0) {
        _context = nullptr;
        return false;
    }
    assuan_ctx_set_system_hooks(_context, &spawning_hooks);
    // As libassuan's own start tells it: the program may read its client's pid from here.
    const std::string client_pid = "_assuan_pipe_connect_pid=" + std::to_string(getpid());
    std::vector<char*> pointers;
    for (const std::string& entry : environment)
        pointers.push_back(const_cast<char*>(entry.c_str()));
    pointers.push_back(const_cast<char*>(client_pid.c_str()));
    pointers.push_back(nullptr);
    const char* argv[] = {path.c_str(), nullptr};
    child_setup_t setup{pointers.data(), pid_fd};
    assuan_set_pointer(_context, &setup);
    const bool started = assuan_pipe_connect(_context, path.c_str(), argv, nullptr, nullptr, nullptr, 0) == 0;
    assuan_set_pointer(_context, nullptr);
    return started;
}

pid_t prompt_session_t::pid() const
{
    return _context != nullptr ? assuan_get_pid(_context) : 0;
}

unsigned prompt_session_t::command(const std::string& line, secret_pin_t* data)
{
    if (_context == nullptr)
        return gpg_error(GPG_ERR_NOT_INITIALIZED);
    return assuan_transact(_context, line.c_str(), take_data, data, answer_inquiry, _context, nullptr, nullptr);
}

void prompt_session_t::end()
{
    if (_context == nullptr)
        return;
    assuan_release(_context);  // sends BYE to a program still there, and reaps it
    _context = nullptr;
}

std::string assuan_escape(const std::string& text, std::size_t limit)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const bool plain = byte >= 0x20 && byte != 0x7F && byte != '%';
        if (escaped.size() + (plain ? 1 : 3) > limit) {
            // Never leave half a character behind.
            while (!escaped.empty() && is_continuation(static_cast<unsigned char>(escaped.back())))
                escaped.pop_back();
            if (!escaped.empty() && static_cast<unsigned char>(escaped.back()) >= 0xC0)
                escaped.pop_back();
            break;
        }
        if (plain) {
            escaped += static_cast<char>(byte);
            continue;
        }
        escaped += '%';
        escaped += hex[byte >> 4];
        escaped += hex[byte & 0x0F];
    }
    return escaped;
}

namespace {

const char* const passed_names[] = {"PATH",       "HOME",       "LANG",           "DISPLAY", "WAYLAND_DISPLAY",
                                    "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "XDG_RUNTIME_DIR"};

bool passed_on(const std::string& entry)
{
    const std::string name = entry.substr(0, entry.find('='));
    if (name.compare(0, 3, "LC_") == 0)
        return true;
    for (const char* passed : passed_names)
        if (name == passed)
            return true;
    return false;
}

bool executable_file(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> prompt_child_environment(char** environment)
{
    std::vector<std::string> passed;
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strchr(*entry, '=') != nullptr && passed_on(*entry))
            passed.emplace_back(*entry);
    return passed;
}

std::string prompt_program_path(const std::string& program, const std::string& path_list)
{
    if (program.empty())
        return "";
    if (program.find('/') != std::string::npos)
        return executable_file(program) ? program : "";
    size_t start = 0;
    while (start <= path_list.size()) {
        size_t end = path_list.find(':', start);
        if (end == std::string::npos)
            end = path_list.size();
        const std::string dir = path_list.substr(start, end - start);
        if (!dir.empty() && executable_file(dir + "/" + program))
            return dir + "/" + program;
        start = end + 1;
    }
    return "";
}
