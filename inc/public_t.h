#ifndef PUBLIC_T_H
#define PUBLIC_T_H

#include <netinet/in.h>
#include <sys/types.h>

#include <sstream>
#include <string>

typedef int SOCKET;  // -1 stands for no socket
typedef int DWORD;   // time-outs in milliseconds; 0xFFFFFF means "as long as it takes"

#ifndef INVALID_SOCKET
#define INVALID_SOCKET (-1)
#endif
#ifndef SOCKET_ERROR
#define SOCKET_ERROR (-1)
#endif

// An IPv4 address and port; derives from sockaddr_in so it can go straight to the socket calls.
class socket_addr_t : public sockaddr_in {
public:
    socket_addr_t();
    socket_addr_t(const char* ip, short port);
    // Resolves the name (IPv4); on success port 80. An unresolvable name leaves every field zero.
    explicit socket_addr_t(const char* hostname);

    void set_port(int port);

    // "a.b.c.d:port". The text lives in a per-thread buffer that the next call on the thread overwrites.
    const char* c_str() const;
    std::string str_ip() const;  // dotted-decimal address
    int port() const;            // host byte order
};

// Blocks SIGPIPE in the calling thread (threads created afterwards inherit the mask).
void sock_start();
void sock_stop();

// Writes the whole text to a blocking descriptor, going on after a signal or a short write.
// False when a write fails (errno says why) or takes nothing.
bool fd_write_all(int fd, const std::string& text);

// Replaces the file at `path` with `text`: written and synced to a private temporary file beside
// it, given `mode`, then renamed over it, so that a reader (or a crash) never sees half a file and
// the text is never readable with looser rights, even briefly. False (errno set) on failure, with
// the old file left as it was.
bool replace_file(const std::string& path, const std::string& text, mode_t mode);

// "get_errno_string : <errno>:<strerror>"; the text is also left in ostr.
std::string get_error_string(std::stringstream& ostr);
std::string get_error_string(std::stringstream& ostr, int error_number);
// get_error_string of errno, read before anything else can change it.
std::string last_error_text();

const char* pub_error_code_to_str_error(int code);

// Console traces: the formatted text cut to 1,023 characters, then a line break.
void DebugMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void MYTRACE(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

unsigned long long htonll(unsigned long long value);
unsigned long long ntohll(unsigned long long value);

#endif
