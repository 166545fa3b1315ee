#include "stop_signals.h"

#include <pthread.h>

#include <cerrno>

stop_signals_t::stop_signals_t()
{
    sigemptyset(&_signals);
    sigaddset(&_signals, SIGTERM);
    sigaddset(&_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
}

int stop_signals_t::wait(std::chrono::milliseconds timeout) const
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
    for (;;) {
        const int signal = sigtimedwait(&_signals, nullptr, &limit);
        if (signal > 0)
            return signal;
        if (errno != EINTR)
            return 0;
    }
}
