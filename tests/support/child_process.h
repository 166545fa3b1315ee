#ifndef CHILD_PROCESS_H
#define CHILD_PROCESS_H

// A program run by a test (an independent peer), with its standard input and output on pipes.
// It is killed and reaped when the object goes, so no peer outlives its test.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class child_process {
public:
    explicit child_process(const std::vector<std::string>& argv);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // One line of its output without the line feed; throws std::runtime_error when none arrives
    // within the limit or the output ends.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Everything it still writes until it ends, then its exit status (-1 when killed by a signal).
    int finish(std::string& output);

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _pending;
};

// The source directory's path of a file the tests use, e.g. "tests/socket/peers/http_peer.py".
std::string source_path(const std::string& relative);

#endif
