/*
 * Exercises event_t, semap_t and locker_t against timing and threads. An event set before a wait
 * is consumed by that wait, which returns ETIMEDOUT. A set that arrives during a wait makes it
 * return 0 and leaves the event set. A deadline that passes gives -1. Failed semaphore waits print
 * a trace, which stdout_capture collects so it can be matched or dropped.
 */
#include "pub_sysnc_tools_t.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// Used only where the wait is expected to end early, so a broken primitive costs at most this long
// instead of hanging the run.
constexpr int long_wait_ms = 20000;  // never reached when the test passes

// Measured on the steady clock, so wall-clock adjustments cannot shorten or lengthen it; truncated
// to whole milliseconds.
long elapsed_ms(clock_type::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

// The asserted return is ETIMEDOUT, pinned to 110, not 0. A set that happened before the wait is
// reported differently from one that wakes it.
TEST(event, an_event_set_earlier_is_consumed_at_once_with_110)
{
    event_t event;
    event.set_event();
    EXPECT_EQ(event.wait(long_wait_ms), ETIMEDOUT);
    EXPECT_EQ(ETIMEDOUT, 110);

    // Consumed: the next wait runs into its deadline.
    auto start = clock_type::now();
    EXPECT_EQ(event.wait(150), -1);
    // Only proves the wait really blocked: 150 ms requested, at least 100 ms observed.
    EXPECT_GE(elapsed_ms(start), 100);
}

// Sets do not accumulate: two sets are consumed by one wait.
TEST(event, two_sets_wake_one_wait)
{
    event_t event;
    event.set_event();
    event.set_event();
    EXPECT_EQ(event.wait(long_wait_ms), ETIMEDOUT);
    EXPECT_EQ(event.wait(50), -1);
}

TEST(event, reset_clears_without_waking)
{
    event_t event;
    event.set_event();
    event.reset();
    EXPECT_EQ(event.wait(50), -1);
}

// The second wait returns ETIMEDOUT at once, showing the set that woke the first wait was not
// consumed by it.
TEST(event, a_set_while_waiting_returns_0_and_stays_set)
{
    event_t event;
    auto waiter = std::async(std::launch::async, [&event] { return event.wait(long_wait_ms); });
    // Gives the waiter time to block first; if set_event ran before the wait, the wait would
    // return ETIMEDOUT instead of 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    event.set_event();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(event.wait(long_wait_ms), ETIMEDOUT);
}

TEST(event, a_set_wakes_every_waiter)
{
    event_t event;
    auto first = std::async(std::launch::async, [&event] { return event.wait(long_wait_ms); });
    auto second = std::async(std::launch::async, [&event] { return event.wait(long_wait_ms); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    event.set_event();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
}

// The one unit is taken, then the empty semaphore fails at once with -1. It prints its address and
// errno 110 text, followed by an empty line.
TEST(semaphore, wait_0_takes_a_unit_or_fails_at_once_with_a_trace)
{
    semap_t sem(1);
    EXPECT_EQ(sem.wait(0), 0);
    stdout_capture captured;
    EXPECT_EQ(sem.wait(0), -1);
    std::string trace = captured.take();
    EXPECT_TRUE(std::regex_match(
        trace, std::regex(R"(semap_t\(0x[0-9a-f]+\)::wait return errno : get_errno_string : 110:Connection timed out\n\n)")))
        << trace;
}

TEST(semaphore, release_adds_units_one_by_one)
{
    semap_t sem(0);
    sem.release(2);
    EXPECT_EQ(sem.wait(0), 0);
    EXPECT_EQ(sem.wait(0), 0);
    stdout_capture captured;
    EXPECT_EQ(sem.wait(0), -1);
    // Drops the failure trace so it does not reach the test log.
    captured.take();
}

TEST(semaphore, a_release_from_another_thread_ends_a_wait)
{
    semap_t sem(0);
    auto waiter = std::async(std::launch::async, [&sem] { return sem.wait(long_wait_ms); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sem.release(1);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
}

// wait() with no argument blocks with no deadline, one unit per call.
TEST(semaphore, a_wait_without_deadline_takes_one_unit_per_release)
{
    semap_t sem(0);
    auto waiter = std::async(std::launch::async, [&sem] {
        sem.wait();
        sem.wait();
    });
    sem.release(1);
    // After one release the waiter must still be blocked in its second wait.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    sem.release(1);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stdout_capture captured;
    EXPECT_EQ(sem.wait(0), -1);  // both units were taken
    captured.take();
}

TEST(semaphore, deadline_passes)
{
    semap_t sem(0);
    auto start = clock_type::now();
    stdout_capture captured;
    EXPECT_EQ(sem.wait(1200), -1);
    captured.take();
    // 1200 ms is 1 s plus 200 ms; if the millisecond part were lost the wait would end near 1000
    // ms and fail this bound.
    EXPECT_GE(elapsed_ms(start), 1100);  // the whole seconds and the milliseconds both count
}

// std::lock_guard needs lock and unlock on locker_t. The total is 200000 only if no two increments
// overlap. enter and leave with a name are checked separately.
TEST(locker, excludes_and_serves_std_lock_guard)
{
    locker_t locker;
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 100000; ++i) {
            std::lock_guard<locker_t> guard(locker);
            ++counter;
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 200000);
    EXPECT_TRUE(locker.enter("x"));
    EXPECT_TRUE(locker.leave("x"));
}

}  // namespace
