// The doctor's looks that reach outside the process: the service over TLS, the modules and
// pcscd's readers, each in a child process with a time limit.
#include "doctor.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "openssl_owners.h"
#include "p11_fields.h"
#include "p11_info.h"

namespace {

// A child that writes its findings, one line each, to a pipe.
struct child_t {
    // Stays -1 when the pipe or the fork failed; collect then neither kills nor reaps.
    pid_t pid = -1;
    // Read end of the findings pipe, -1 when there is none.
    int out = -1;
    std::string text;
    // Set once the read end reported end of file or a read error; a child not done by the deadline
    // is killed and its status reported as -1.
    bool done = false;
};

// Forks a child that runs `body` with its standard output and error discarded (a module's own
// chatter) and its findings going to the returned pipe. The doctor has one thread, so the child
// may do anything the parent could.
child_t start_child(const std::function<void(FILE*)>& body)
{
    // Returns a child whose pid and out are both -1 when the pipe cannot be made, and whose out is
    // -1 when the fork fails.
    child_t child;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return child;
    // Flushed before fork so output still buffered in the parent is not written a second time by
    // the child.
    std::fflush(stdout);
    std::fflush(stderr);
    child.pid = ::fork();
    if (child.pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // The findings are flushed by hand because _exit skips stdio's flushing and every atexit
        // handler, which also keeps the parent's buffers and handlers out of the child.
        FILE* findings = ::fdopen(fds[1], "w");
        body(findings);
        std::fflush(findings);
        _exit(0);
    }
    ::close(fds[1]);
    // The parent's copy of the write end was just closed, so end of file arrives once the child
    // exits.
    child.out = fds[0];
    if (child.pid < 0)
        ::close(fds[0]), child.out = -1;
    return child;
}

// Reads every child's findings until each closed its pipe or `limit` passed; a child still
// running then is killed. Every child is reaped. `status` receives each one's wait status.
void collect(std::vector<child_t>& children, std::chrono::milliseconds limit, std::vector<int>& status)
{
    // Each round polls the pipes still open with the time left and stops when all are done, the
    // deadline passes, or poll reports no readiness or an error; a ready pipe gets one read of up
    // to 4096 bytes per round. Afterwards, with three modules and one hanging past a 15000 ms
    // limit, that one is killed with SIGKILL, every child is waited for, and the hung one's status
    // is -1.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<child_t*> owners;
        for (child_t& child : children) {
            if (!child.done && child.out >= 0)
                fds.push_back({child.out, POLLIN, 0}), owners.push_back(&child);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (fds.empty() || left.count() <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0)
            break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0)
                owners[i]->text.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                owners[i]->done = true;
        }
    }
    status.clear();
    for (child_t& child : children) {
        if (child.pid > 0 && !child.done)
            ::kill(child.pid, SIGKILL);
        int wait_status = -1;
        if (child.pid > 0)
            ::waitpid(child.pid, &wait_status, 0);
        // -1 marks a child that never started or did not finish in time; read_look and
        // pcsc_readers read it as a timeout.
        status.push_back(child.done ? wait_status : -1);
        if (child.out >= 0)
            ::close(child.out);
    }
}

// A field shown on one line of the findings.
std::string one_line(std::string text)
{
    // Tabs and line breaks become spaces so a field cannot break the tab-separated, one-per-line
    // findings, then trailing spaces go: "Token A" followed by two spaces and a newline gives
    // "Token A", and an all-blank field gives "".
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The phrase follows "it " or "the start-up module " in module_row, e.g. "the start-up module is
// missing".
const char* load_problem(p11_info::load_result_t result)
{
    switch (result) {
    case p11_info::load_result_t::loaded: return "";
    case p11_info::load_result_t::missing: return "is missing";
    case p11_info::load_result_t::not_allowed: return "is missing, or not in a place modules may be loaded from";
    case p11_info::load_result_t::not_a_module: return "cannot be loaded as a PKCS#11 module";
    case p11_info::load_result_t::not_initialized: return "failed its C_Initialize";
    }
    return "";
}

// The child's look at one module: "problem\t..." or "token\t..." and "empty" lines.
void look_in_child(const std::string& path, const std::string& startup, const std::string& dirs, FILE* out)
{
    // Runs in the child: one problem line ends the look; otherwise there is one token or empty
    // line per slot.
    p11_info module(startup, dirs);
    const p11_info::load_result_t loaded = module.load(path.c_str());
    if (loaded != p11_info::load_result_t::loaded) {
        // dlerror's text, when there is any, is appended to the load phrase after a colon.
        const char* why = dlerror();
        std::fprintf(out, "problem\t%s%s%s\n", load_problem(loaded), why != nullptr ? ": " : "",
                     why != nullptr ? one_line(why).c_str() : "");
        return;
    }
    CK_FUNCTION_LIST_PTR functions = module._functions;
    CK_ULONG count = 0;
    // Uses the two-call pattern: the first call gives the count, the second fills the list, and
    // the resize keeps only what the second call reported. A failure of the first call skips the
    // second.
    CK_RV rv = functions->C_GetSlotList(CK_FALSE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK)
        rv = functions->C_GetSlotList(CK_FALSE, slots.data(), &count);
    if (rv != CKR_OK) {
        std::fprintf(out, "problem\tC_GetSlotList answered %lu\n", static_cast<unsigned long>(rv));
        return;
    }
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        // Only a token with CKF_TOKEN_INITIALIZED set counts as a token; a slot whose token info
        // cannot be read is counted as empty.
        if (functions->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0)
            std::fprintf(out, "token\t%s (slot %lu)\n", one_line(padded_field(info.label)).c_str(),
                         static_cast<unsigned long>(slot));
        else
            std::fprintf(out, "empty\n");
    }
    std::fflush(out);
    module.free_so();
}

// Every line splits at its first tab into kind and value; a later problem line replaces an earlier
// one, and unknown kinds are ignored. Only when no problem was written does the status speak: -1
// gives the timeout text, a signal gives "crashed (" plus strsignal's text, and any other non-zero
// end gives "ended with an error".
module_look_t read_look(const std::string& path, const child_t& child, int status)
{
    module_look_t look{path, "", {}, 0};
    std::istringstream lines(child.text);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        const std::string kind = line.substr(0, tab);
        const std::string value = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (kind == "problem")
            look.problem = value;
        else if (kind == "token")
            look.tokens.push_back(value);
        else if (kind == "empty")
            ++look.empty_slots;
    }
    if (look.problem.empty() && status == -1)
        look.problem = "did not answer in time (a hung module or reader)";
    else if (look.problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        look.problem = WIFSIGNALED(status) ? std::string("crashed (") + strsignal(WTERMSIG(status)) + ")"
                                           : "ended with an error";
    return look;
}

// Connects within `limit`; -1 with errno set when it cannot.
int connect_within(const std::string& address, int port, std::chrono::milliseconds limit)
{
    // Takes IPv4 literals only, so an address such as "localhost" fails with EINVAL. The
    // non-blocking connect is waited for with poll up to `limit`; no readiness gives ETIMEDOUT,
    // and SO_ERROR gives the connect's own result, such as ECONNREFUSED.
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
        return errno = EINVAL, -1;
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    int error = 0;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        pollfd wait{sock, POLLOUT, 0};
        socklen_t size = sizeof(error);
        if (errno != EINPROGRESS || ::poll(&wait, 1, static_cast<int>(limit.count())) != 1)
            error = errno == EINPROGRESS ? ETIMEDOUT : errno;
        else
            ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size);
    }
    if (error != 0) {
        ::close(sock);
        return errno = error, -1;
    }
    // Switches back to blocking for OpenSSL, with read and write timeouts of `limit` so the
    // handshake cannot hang: 3000 ms gives {3 s, 0 us}, and 1500 ms gives {1 s, 500000 us}.
    const int flags = ::fcntl(sock, F_GETFL);
    ::fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return sock;
}

// Trusts ca_file alone and, through the IP check on the verify parameters, also requires the
// certificate to name `address`. A failed verification is reported before any other handshake
// error; with nothing on OpenSSL's queue, the reason is "no answer".
std::string tls_problem(int sock, const std::string& address, const std::string& ca_file)
{
    openssl_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_file(ctx.get(), ca_file.c_str()) != 1)
        return "cannot read the local CA " + ca_file;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    openssl_ptr<SSL> ssl(SSL_new(ctx.get()));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), address.c_str());
    SSL_set_fd(ssl.get(), sock);
    // On success a close notify is sent, and the empty string means no problem.
    if (SSL_connect(ssl.get()) == 1)
        return SSL_shutdown(ssl.get()), "";
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK)
        return std::string("its certificate does not verify with the local CA: ") + X509_verify_cert_error_string(verify);
    const unsigned long error = ERR_get_error();
    return std::string("the TLS handshake failed: ") + (error != 0 ? ERR_reason_error_string(error) : "no answer");
}

// pcsc-lite's own types on 64-bit Linux: DWORD is unsigned long, LONG and SCARDCONTEXT are long.
using establish_t = long (*)(unsigned long, const void*, const void*, long*);
using list_readers_t = long (*)(long, const char*, char*, unsigned long*);
using release_t = long (*)(long);
constexpr unsigned long scard_scope_system = 2;

// Loads libpcsclite at run time in the child, so a missing library gives a problem line; a zero
// return from the pcsc-lite calls is success. The reader names come back as one buffer of strings,
// each ended by a zero byte and closed by an empty one: A, zero, B, zero, zero gives reader lines
// A and B.
void readers_in_child(FILE* out)
{
    void* library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return void(std::fprintf(out, "problem\tlibpcsclite.so.1 is not installed (package libpcsclite1)\n"));
    auto establish = reinterpret_cast<establish_t>(dlsym(library, "SCardEstablishContext"));
    auto list = reinterpret_cast<list_readers_t>(dlsym(library, "SCardListReaders"));
    auto release = reinterpret_cast<release_t>(dlsym(library, "SCardReleaseContext"));
    long context = 0;
    if (establish == nullptr || list == nullptr || release == nullptr ||
        establish(scard_scope_system, nullptr, nullptr, &context) != 0)
        return void(std::fprintf(out, "problem\tpcscd does not answer\n"));
    unsigned long size = 0;
    std::string names;
    // No reader at all is an error answer here, not an empty list.
    if (list(context, nullptr, nullptr, &size) == 0 && size > 0) {
        names.resize(size);
        if (list(context, nullptr, names.data(), &size) != 0)
            names.clear();
    }
    // `at` moves past each name's zero byte and stops at the empty string or the buffer's end.
    for (size_t at = 0; at < names.size() && names[at] != '\0'; at = names.find('\0', at) + 1)
        std::fprintf(out, "reader\t%s\n", one_line(names.c_str() + at).c_str());
    release(context);
}

}  // namespace

// Starts every child before collecting, so the modules are looked at side by side under one shared
// limit, and returns one look per path in the order of `paths`.
std::vector<module_look_t> look_at_modules(const std::vector<std::string>& paths, const std::string& startup,
                                           const std::string& module_dirs, std::chrono::milliseconds limit)
{
    std::vector<child_t> children;
    for (const std::string& path : paths)
        children.push_back(start_child([&](FILE* out) { look_in_child(path, startup, module_dirs, out); }));
    std::vector<int> status;
    collect(children, limit, status);
    std::vector<module_look_t> looks;
    for (size_t i = 0; i < paths.size(); ++i)
        looks.push_back(read_look(paths[i], children[i], status[i]));
    return looks;
}

// `refused` is true whenever no connection was made, including a timeout or an address that is not
// IPv4; the error queue is cleared after the TLS attempt.
std::string reach_service(const std::string& address, int port, const std::string& ca_file,
                          std::chrono::milliseconds limit, bool& refused)
{
    const int sock = connect_within(address, port, limit);
    refused = sock < 0;
    if (sock < 0)
        return std::string("nothing answers there: ") + std::strerror(errno);
    const std::string problem = tls_problem(sock, address, ca_file);
    ::close(sock);
    ERR_clear_error();
    return problem;
}

// A problem line from the child overrides the timeout text; true means no problem, with the
// readers found, possibly none.
bool pcsc_readers(std::vector<std::string>& readers, std::string& problem, std::chrono::milliseconds limit)
{
    std::vector<child_t> children{start_child(readers_in_child)};
    std::vector<int> status;
    collect(children, limit, status);
    problem = status[0] == -1 ? "pcscd did not answer in time" : "";
    std::istringstream lines(children[0].text);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 7, "reader\t") == 0)
            readers.push_back(line.substr(7));
        else if (line.compare(0, 8, "problem\t") == 0)
            problem = line.substr(8);
    }
    return problem.empty();
}
