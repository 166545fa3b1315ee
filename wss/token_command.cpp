#include "token_command.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "command_line.h"
#include "p11_fields.h"
#include "tls_files.h"
#include "ws_params.h"

namespace {

constexpr CK_ULONG rsa_room = 1024;  // bytes: an RSA block of up to 8192 bits
constexpr size_t signed_value = 36;  // MD5 + SHA-1
constexpr size_t encrypted_value = 32;

struct options_t {
    std::string routine;
    std::string module;
    std::optional<CK_SLOT_ID> slot;
    std::optional<std::string> token;
    CK_ULONG bits = 1024;
};

using routine_run_t = std::function<bool(p11_info&, CK_SESSION_HANDLE, const options_t&)>;

struct routine_t {
    const char* name;
    const char* help;
    routine_run_t run;
    std::vector<const char*> inputs = {};  // files it reads from the working directory
};

bool print_self_test(p11_info& p11, CK_SESSION_HANDLE session, const options_t&)
{
    std::vector<self_test_step_t> steps = run_self_test(p11, session);
    std::printf("%-40s %s\n", "step", "result");
    size_t passed = 0;
    for (const self_test_step_t& step : steps) {
        std::printf("%-40s %s\n", step.name.c_str(), step.passed ? "passed" : "FAILED");
        passed += step.passed ? 1 : 0;
    }
    std::printf("self-test: %zu of %zu steps passed\n", passed, steps.size());
    return passed == steps.size();
}

const routine_t routines[] = {
    {"import-pubkey", "import PubKey.pub as the \"PubKey\" object",
     [](p11_info& p11, CK_SESSION_HANDLE s, const options_t&) { return p11.ImportPubKey(s) == 1; },
     {"PubKey.pub"}},
    {"import-prikey", "import PriKey.pri as the \"PriKey\" object",
     [](p11_info& p11, CK_SESSION_HANDLE s, const options_t&) { return p11.ImportPriKey(s) == 1; },
     {"PriKey.pri"}},
    {"import-data", "store data.txt as the value of the \"Data\" object",
     [](p11_info& p11, CK_SESSION_HANDLE s, const options_t&) { return p11.ImportData(s) == 1; },
     {"data.txt"}},
    {"generate-rsa", "generate the \"P11PubKey\"/\"P11PriKey\" pair (--bits, default 1024)",
     [](p11_info& p11, CK_SESSION_HANDLE s, const options_t& o) { return p11.P11GernateRSA(s, o.bits) == 1; }},
    {"write-data", "set the existing \"Data\" object's value to \"hello china\"",
     [](p11_info& p11, CK_SESSION_HANDLE s, const options_t&) { return p11.TestWriteData(s) == 1; }},
    {"read-data", "print the \"Data\" object's value",
     [](p11_info& p11, CK_SESSION_HANDLE s, const options_t&) {
         bool read = p11.TestReadData(s) == 1;
         std::printf("\n");
         return read;
     }},
    {"self-test", "cross-check the token's RSA operations with OpenSSL's on the same keys", print_self_test,
     {"PubKey.pub", "PriKey.pri"}},
};

const routine_t* find_routine(const std::string& name)
{
    for (const routine_t& routine : routines)
        if (name == routine.name)
            return &routine;
    return nullptr;
}

// Said before the module loads or a PIN is asked: the routine could only fail later, less clearly.
std::string missing_input(const routine_t& routine)
{
    for (const char* input : routine.inputs) {
        if (::access(input, R_OK) == 0)
            continue;
        const int error = errno;
        return std::string(routine.name) + " reads " + input + " from the working directory: cannot read " +
               absolute_path(input) + ": " + std::strerror(error);
    }
    return "";
}

int token_usage_error(const std::string& message)
{
    std::fprintf(stderr, "tokenbridge token: %s\n\n%s", message.c_str(), token_command_usage().c_str());
    return exit_usage;
}

bool parse_number(const std::string& text, CK_ULONG& value)
{
    return !text.empty() && text[0] != '-' && parse_ulong_text(text, value);
}

// Fills `options`; returns an error text, or "" when the command line is complete.
std::string parse_options(const std::vector<std::string>& args, options_t& options)
{
    if (args.empty())
        return "no routine given";
    options.routine = args[0];
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (i + 1 >= args.size())
            return name + " needs a value";
        const std::string& value = args[i + 1];
        CK_ULONG number = 0;
        if (name == "--module")
            options.module = value;
        else if (name == "--token")
            options.token = value;
        else if (name != "--slot" && name != "--bits")
            return "unknown option " + name;  // never the value: it may be a PIN typed by mistake
        else if (!parse_number(value, number) || (name == "--bits" && (number < 512 || number > 8192)))
            return "bad value for " + name + ": " + value;
        else if (name == "--slot")
            options.slot = number;
        else
            options.bits = number;
    }
    if (find_routine(options.routine) == nullptr)
        return "unknown routine " + options.routine;
    if (options.module.empty())
        return "--module is required";
    if (options.slot.has_value() == options.token.has_value())
        return "give exactly one of --slot and --token";
    return "";
}

// Labels are given on the command line without their padding blanks.
std::string trimmed_label(const CK_TOKEN_INFO& info)
{
    std::string label = padded_field(info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

std::optional<CK_SLOT_ID> slot_of_token(p11_info& p11, const std::string& label)
{
    std::vector<CK_SLOT_ID> slots;
    if (token_slots(p11._functions, slots) != CKR_OK)
        return std::nullopt;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (p11._functions->C_GetTokenInfo(slot, &info) == CKR_OK && trimmed_label(info) == label)
            return slot;
    }
    return std::nullopt;
}

// The terminal a stop signal's handler gives back before the process ends: -1 while none is held.
volatile sig_atomic_t held_fd = -1;
termios held_settings{};

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Echo back on, then the signal ends the process as it would have (blocked while this runs, it
// is delivered again on return), so that the shell sees how it ended.
void restore_terminal_and_end(int signal_number)
{
    if (held_fd >= 0)
        tcsetattr(held_fd, TCSANOW, &held_settings);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Terminal echo off for the life of the object, restored on every way out, Ctrl-C and the other
// signals that end a process included.
class quiet_terminal_t {
public:
    explicit quiet_terminal_t(int fd) : _fd(fd)
    {
        if (tcgetattr(fd, &_saved) != 0)
            return;
        held_settings = _saved;
        held_fd = fd;
        struct sigaction restoring{};
        restoring.sa_handler = restore_terminal_and_end;
        sigemptyset(&restoring.sa_mask);
        // A signal the caller chose to ignore (nohup) stays ignored.
        for (size_t i = 0; i < std::size(ending_signals); ++i)
            if (sigaction(ending_signals[i], nullptr, &_previous[i]) == 0 && _previous[i].sa_handler != SIG_IGN)
                sigaction(ending_signals[i], &restoring, nullptr);
        termios quiet = _saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        _restore = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        _handling = true;
    }
    ~quiet_terminal_t()
    {
        if (_restore)
            tcsetattr(_fd, TCSAFLUSH, &_saved);
        if (!_handling)
            return;
        for (size_t i = 0; i < std::size(ending_signals); ++i)
            sigaction(ending_signals[i], &_previous[i], nullptr);
        held_fd = -1;
    }
    quiet_terminal_t(const quiet_terminal_t&) = delete;
    quiet_terminal_t& operator=(const quiet_terminal_t&) = delete;

private:
    int _fd;
    termios _saved{};
    bool _restore = false;
    bool _handling = false;
    struct sigaction _previous[std::size(ending_signals)]{};
};

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool read_pin_from_terminal(std::string& pin)
{
    fd_closer tty{open("/dev/tty", O_RDWR | O_CLOEXEC)};
    if (tty.fd < 0)
        return false;
    {
        // Echo goes off before the prompt, so that nothing typed after it is shown or dropped.
        quiet_terminal_t quiet(tty.fd);
        const char prompt[] = "PIN: ";
        if (write(tty.fd, prompt, sizeof prompt - 1) < 0)
            return false;
        pin.reserve(256);  // no copies of a PIN left behind by a growing string
        char c = 0;
        while (read(tty.fd, &c, 1) == 1 && c != '\n')
            pin += c;
    }
    return write(tty.fd, "\n", 1) == 1;
}

bool read_pin(std::string& pin)
{
    return !pin.empty() || (read_pin_from_terminal(pin) && !pin.empty());
}

void forget(std::string& secret)
{
    OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

int run_routine(p11_info& p11, CK_SLOT_ID slot, const options_t& options, std::string& pin)
{
    if (!read_pin(pin)) {
        std::fprintf(stderr, "tokenbridge token: no PIN (set TOKENBRIDGE_PIN or run from a terminal)\n");
        return exit_failure;
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    BOOL logged_in = p11.OpenSession(&session, slot, pin.c_str());
    forget(pin);
    std::printf("\n");
    if (!logged_in) {
        std::fprintf(stderr, "tokenbridge token: could not log in to slot %lu\n", slot);
        return exit_failure;
    }
    bool done = find_routine(options.routine)->run(p11, session, options);
    p11.CloseSession(session);
    std::fflush(stdout);
    if (!done) {
        std::fprintf(stderr, "%s: failed\n", options.routine.c_str());
        return exit_failure;
    }
    std::printf("%s: done\n", options.routine.c_str());
    return exit_success;
}

bool same_bytes(const std::vector<CK_BYTE>& expected, const CK_BYTE* bytes, CK_ULONG length)
{
    return length == expected.size() && std::memcmp(bytes, expected.data(), length) == 0;
}

std::vector<CK_BYTE> random_bytes(size_t count)
{
    std::vector<CK_BYTE> bytes(count);
    RAND_bytes(bytes.data(), static_cast<int>(count));
    return bytes;
}

}  // namespace

std::vector<self_test_step_t> run_self_test(p11_info& p11, CK_SESSION_HANDLE session)
{
    const std::vector<CK_BYTE> plain = random_bytes(encrypted_value);
    const std::vector<CK_BYTE> value = random_bytes(signed_value);
    CK_BYTE out[rsa_room], back[rsa_room];
    std::vector<self_test_step_t> steps;

    CK_ULONG out_length = rsa_room, back_length = rsa_room;
    bool passed = p11.TestP11RSAEncrypt(session, plain.data(), plain.size(), out, &out_length) &&
                  p11_info::TestOpenSSLRSADecrypt(out, out_length, back, &back_length) &&
                  same_bytes(plain, back, back_length);
    steps.push_back({"token encrypts, OpenSSL decrypts", passed});

    out_length = back_length = rsa_room;
    passed = p11_info::TestOpenSSLRSAEncrypt(plain.data(), plain.size(), out, &out_length) &&
             p11.TestP11RSADecrypt(session, out, out_length, back, &back_length) &&
             same_bytes(plain, back, back_length);
    steps.push_back({"OpenSSL encrypts, token decrypts", passed});

    out_length = rsa_room;
    passed = p11.TestP11RSASign(session, value.data(), value.size(), out, &out_length) &&
             p11_info::TestOpenSSLRSAVerify(out, out_length, value.data(), value.size());
    steps.push_back({"token signs, OpenSSL verifies", passed});

    out_length = rsa_room;
    passed = p11_info::TestOpenSSLRSASign(value.data(), value.size(), out, &out_length) &&
             p11.TestP11RSAVerify(session, out, out_length, value.data(), value.size());
    steps.push_back({"OpenSSL signs, token verifies", passed});
    return steps;
}

std::string token_command_usage()
{
    std::string text = "usage: tokenbridge token ROUTINE --module PATH (--slot ID | --token LABEL) [--bits N]\n\n"
                       "Works on the token in the given slot, or the token with the given label, with files of\n"
                       "the working directory (PubKey.pub, PriKey.pri: DER RSA keys; data.txt). The user PIN is\n"
                       "read from TOKENBRIDGE_PIN, else asked on the terminal without echo.\n\nroutines:\n";
    for (const routine_t& routine : routines)
        text += "  " + std::string(routine.name) + std::string(16 - std::strlen(routine.name), ' ') + routine.help + "\n";
    return text;
}

int run_token_command(const std::vector<std::string>& args, std::string pin, const module_places& places)
{
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("%s", token_command_usage().c_str());
        return exit_success;
    }
    options_t options;
    std::string problem = parse_options(args, options);
    if (!problem.empty()) {
        forget(pin);
        return token_usage_error(problem);
    }

    const std::string missing = missing_input(*find_routine(options.routine));
    if (!missing.empty()) {
        forget(pin);
        std::fprintf(stderr, "tokenbridge token: %s\n", missing.c_str());
        return exit_failure;
    }

    // The module comes only from where the service's may: naming it here makes it no start-up module.
    p11_info p11(places.startup, places.dirs);
    if (!p11.load_so(options.module.c_str())) {
        std::fprintf(stderr, "\ntokenbridge token: cannot load the module %s\n", options.module.c_str());
        return exit_failure;
    }
    std::optional<CK_SLOT_ID> slot = options.slot ? options.slot : slot_of_token(p11, *options.token);
    if (!slot) {
        std::fprintf(stderr, "\ntokenbridge token: no token labelled \"%s\"\n", options.token->c_str());
        return exit_failure;
    }
    int status = run_routine(p11, *slot, options, pin);
    forget(pin);
    return status;
}
