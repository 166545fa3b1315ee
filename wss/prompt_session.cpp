#include "prompt_session.h"

#include <assuan.h>
#include <csignal>
#include <cstring>
#include <malloc.h>
#include <openssl/crypto.h>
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

struct child_setup_t {
    char** environment;
    int pid_fd;
};

// Runs in the child between fork and exec: exec then passes exactly this environment on, and the
// program starts with no signal blocked (the service blocks its stop signals in every thread), so
// that the time limit's SIGTERM ends it. Only async-signal-safe calls: the parent has threads.
void prepare_child(void* value, int)
{
    const child_setup_t* setup = static_cast<const child_setup_t*>(value);
    environ = setup->environment;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const pid_t self = getpid();
    if (write(setup->pid_fd, &self, sizeof(self)) != static_cast<ssize_t>(sizeof(self)))
        _exit(127);
}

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
    std::vector<char*> pointers;
    for (const std::string& entry : environment)
        pointers.push_back(const_cast<char*>(entry.c_str()));
    pointers.push_back(nullptr);
    const char* argv[] = {path.c_str(), nullptr};
    // Kept open until exec, which closes it (close-on-exec).
    assuan_fd_t keep[] = {pid_fd, ASSUAN_INVALID_FD};
    child_setup_t setup{pointers.data(), pid_fd};
    return assuan_pipe_connect(_context, path.c_str(), argv, keep, prepare_child, &setup, 0) == 0;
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
