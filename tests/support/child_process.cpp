#include "child_process.h"

#include "loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace {

bool make_pipe(fd_guard (&ends)[2])
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
    return true;
}

}  // namespace

child_process::child_process(const std::vector<std::string>& argv)
{
    // Every end is owned until it is handed over, so a failure on the way closes them all.
    fd_guard in[2];
    fd_guard out[2];
    if (!make_pipe(in) || !make_pipe(out))
        throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    _pid = ::fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0) {
        ::dup2(in[0].get(), 0);
        ::dup2(out[1].get(), 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    _in = in[1].release();
    _out = out[0].release();
}

child_process::~child_process()
{
    if (_in != -1)
        ::close(_in);
    if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    if (_out != -1)
        ::close(_out);
}

std::string child_process::read_line(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t end = _pending.find('\n');
        if (end != std::string::npos) {
            std::string line = _pending.substr(0, end);
            _pending.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{_out, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("no line from the child in time");
        char buffer[4096];
        ssize_t n = ::read(_out, buffer, sizeof(buffer));
        if (n <= 0)
            throw std::runtime_error("the child's output ended");
        _pending.append(buffer, static_cast<size_t>(n));
    }
}

int child_process::finish(std::string& output)
{
    ::close(_in);
    _in = -1;
    output = _pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(_out, buffer, sizeof(buffer))) > 0;)
        output.append(buffer, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string source_path(const std::string& relative)
{
    return std::string(TB_SOURCE_DIR) + "/" + relative;
}
