/*
 * Exercises the pub_thread_t lifecycle through probe_thread_t, which counts its on_init, on_run
 * and on_dest hooks. start runs on_init, then on_run only if init succeeded, then on_dest. stop
 * sets the exit sign, wakes on_run through the stop event, and joins. After that get_id is 0 and
 * the state is THREAD_STOP. start is refused while a thread runs, but joins one that ended by
 * itself before launching another.
 */
#include "pub_thread_t.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

// Timeout long enough that only stop or thread end ends the waits using it.
constexpr DWORD no_limit_ms = 0xFFFFFF;

// Counts its hooks. on_run either sleeps on the stop event until asked to end, or returns at once.
class probe_thread_t : public pub_thread_t {
public:
    // init_result is what on_init returns; run_until_stopped chooses between blocking until stop
    // and returning at once.
    explicit probe_thread_t(bool init_result = true, bool run_until_stopped = true)
        : _init_result(init_result), _run_until_stopped(run_until_stopped)
    {
    }

    // Atomic because the hooks write them on the worker thread while the test thread reads them.
    std::atomic<int> inits{0}, runs{0}, dests{0};
    std::atomic<bool> running{false};
    // The state as seen from inside on_run, checked against THREAD_RUNING.
    std::atomic<thread_state> state_in_run{THREAD_STOP};

    bool exit_sign() const { return _exit_sign; }

protected:
    bool on_init() override
    {
        ++inits;
        return _init_result;
    }
    void on_run() override
    {
        ++runs;
        state_in_run = get_state();
        running = true;
        // Re-checks the exit sign after every wake, so only stop ends a blocking run.
        while (_run_until_stopped && !_exit_sign)
            _stop_event.wait(no_limit_ms);  // only stop() can end this wait in time
        running = false;
    }
    bool on_dest() override
    {
        ++dests;
        return true;
    }

private:
    bool _init_result;
    bool _run_until_stopped;
};

TEST(thread, runs_the_hooks_in_order_and_stop_wakes_the_sleeping_run)
{
    probe_thread_t t;
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(wait_until([&] { return t.running.load(); }));
    EXPECT_EQ(t.get_state(), THREAD_RUNING);
    EXPECT_EQ(t.state_in_run, THREAD_RUNING);
    // A nonzero id marks a thread still attached; stop and wait reset it to 0.
    EXPECT_NE(t.get_id(), 0u);

    t.stop();
    EXPECT_EQ(t.get_id(), 0u);
    EXPECT_EQ(t.get_state(), THREAD_STOP);
    EXPECT_EQ(t.inits, 1);
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.dests, 1);
    EXPECT_TRUE(t.exit_sign());
}

TEST(thread, start_while_running_is_refused_and_leaves_the_thread_alone)
{
    probe_thread_t t;
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(wait_until([&] { return t.running.load(); }));
    pthread_t id = t.get_id();
    EXPECT_FALSE(t.start(0));
    EXPECT_EQ(t.get_id(), id);
    EXPECT_TRUE(t.running);
    t.stop();
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.dests, 1);
}

// stop on a never-started object only sets the sign and runs no hooks. The later start must clear
// it, or on_run would exit at once.
TEST(thread, stop_before_start_only_sets_the_sign_and_a_later_start_clears_it)
{
    probe_thread_t t;
    t.stop();
    EXPECT_TRUE(t.exit_sign());
    t.stop();  // a second stop does nothing
    EXPECT_EQ(t.inits, 0);

    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(wait_until([&] { return t.running.load(); }));
    EXPECT_FALSE(t.exit_sign());
    t.stop();
    EXPECT_EQ(t.runs, 1);
}

// A failed on_init skips on_run, yet on_dest still runs once. wait joins and detaches, so the
// second wait has nothing to join and still returns true.
TEST(thread, refused_init_runs_dest_once_and_never_run)
{
    probe_thread_t t(false);
    ASSERT_TRUE(t.start(0));
    EXPECT_TRUE(t.wait(no_limit_ms));
    EXPECT_EQ(t.get_id(), 0u);
    EXPECT_EQ(t.inits, 1);
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(t.dests, 1);
    EXPECT_EQ(t.get_state(), THREAD_STOP);
    EXPECT_TRUE(t.wait(no_limit_ms));  // nothing attached any more
}

TEST(thread, a_thread_that_ended_by_itself_is_joined_once_and_can_start_again)
{
    probe_thread_t t(true, false);
    ASSERT_TRUE(t.start(0));
    // on_dest reaching 1 means the thread ran all its hooks and ended, though it is still
    // attached.
    ASSERT_TRUE(wait_until([&] { return t.dests.load() == 1; }));
    // Finished but still attached: start joins it and runs a new thread.
    ASSERT_TRUE(t.start(0));
    EXPECT_TRUE(t.wait(no_limit_ms));
    EXPECT_EQ(t.get_id(), 0u);
    EXPECT_EQ(t.runs, 2);
    EXPECT_EQ(t.dests, 2);

    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(wait_until([&] { return t.dests.load() == 3; }));
    t.stop();  // joins the finished thread
    EXPECT_EQ(t.get_id(), 0u);
}

// A wait on another thread returns true once stop ends the worker, while stop also joins it.
TEST(thread, stop_from_another_thread_while_the_controller_waits)
{
    probe_thread_t t;
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(wait_until([&] { return t.running.load(); }));
    auto waiter = std::async(std::launch::async, [&t] { return t.wait(no_limit_ms); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.stop();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(t.get_id(), 0u);
    EXPECT_EQ(t.dests, 1);
}

}  // namespace
