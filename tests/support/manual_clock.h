#ifndef MANUAL_CLOCK_H
#define MANUAL_CLOCK_H

// A steady clock that moves only when the test says so, for deadline tests that must not sleep.

#include <chrono>
#include <functional>

class manual_clock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // What a clock-taking object calls; reads this clock for as long as it lives.
    std::function<time_point()> source()
    {
        return [this] { return _now; };
    }
    void advance(std::chrono::milliseconds by) { _now += by; }

private:
    time_point _now = std::chrono::steady_clock::now();
};

#endif
