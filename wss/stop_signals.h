#ifndef STOP_SIGNALS_H
#define STOP_SIGNALS_H

#include <signal.h>

#include <chrono>

// SIGTERM and SIGINT, blocked from construction on and taken synchronously by wait(), so that no
// work is done in a signal handler. Construct it before any thread starts: threads inherit the
// mask, so a stop signal is never delivered to one of them. The signals stay blocked for the rest
// of the process: a second signal while the service stops does not cut the stop short.
class stop_signals_t {
public:
    stop_signals_t();

    // Waits at most `timeout` for a stop signal; returns its number, or 0 when none came.
    int wait(std::chrono::milliseconds timeout) const;

private:
    sigset_t _signals;
};

#endif
