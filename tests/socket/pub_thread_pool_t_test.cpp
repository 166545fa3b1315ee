/*
 * Exercises pub_thread_pool_t: do_work hands a task and its param to an idle worker, blocking
 * while every worker is busy. Work is refused before start and after stop. stop waits for running
 * tasks and prints the count still running. Tests hold tasks at a gate_t until they choose to
 * release them, and gated_task_t counts starts and finishes. This lets each test pin how many
 * workers are busy at any moment.
 */
#include "pub_thread_pool_t.h"

#include "loopback.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Bounds every gate wait, so a pool that never lets the test open a gate cannot leave tasks
// blocked forever.
constexpr auto patience = 20s;  // generous: the machine is small and tests also run under ASan

// A door that tasks wait at until the test opens it.
class gate_t {
public:
    // Sets the flag under the mutex before notifying, so tasks already waiting and tasks arriving
    // later both pass.
    void open()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _open = true;
        _changed.notify_all();
    }
    // True once opened, false if patience runs out first; the predicate form handles an open that
    // happened before the call and spurious wakeups.
    bool pass()
    {
        std::unique_lock<std::mutex> hold(_mutex);
        return _changed.wait_for(hold, patience, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

// Counts starts and ends; param is the gate_t that each run waits at.
class gated_task_t : public task_t {
public:
    // started is counted before blocking and finished after, so their difference is the number of
    // tasks held at gates. The result reports whether the gate opened in time.
    bool run(void* param) override
    {
        ++started;
        const bool passed = static_cast<gate_t*>(param)->pass();
        ++finished;
        return passed;
    }
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

class failing_task_t : public task_t {
public:
    bool run(void*) override
    {
        ++runs;
        return false;
    }
    std::atomic<int> runs{0};
};

// Counts non-overlapping matches because each search resumes after the previous match, e.g. "aaaa"
// with "aa" gives 2.
size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST(thread_pool, third_task_waits_for_an_idle_worker_and_all_run)
{
    pub_thread_pool_t pool(2, 2);
    ASSERT_TRUE(pool.start());
    gated_task_t task;
    gate_t first, second, third;

    std::atomic<int> handed{0};
    std::atomic<bool> third_result{false};
    // do_work may block, so calls run off the test thread; handed records how far the caller got.
    std::thread caller([&] {
        EXPECT_TRUE(pool.do_work(&task, &first));
        EXPECT_TRUE(pool.do_work(&task, &second));
        ++handed;
        third_result = pool.do_work(&task, &third);
        ++handed;
    });

    ASSERT_TRUE(wait_until([&] { return task.started == 2 && handed == 1; }));
    // Leaves time for a wrongly non-blocking third do_work to return and bump handed.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handed, 1) << "the third do_work must wait while both workers are busy";
    EXPECT_EQ(task.started, 2);

    // Frees one worker, which is what lets the blocked third do_work return.
    first.open();
    caller.join();
    EXPECT_TRUE(third_result);
    ASSERT_TRUE(wait_until([&] { return task.started == 3; }));
    second.open();
    third.open();
    ASSERT_TRUE(wait_until([&] { return task.finished == 3; }));
    EXPECT_TRUE(pool.stop());
}

// One task object runs on all four workers at once, so gated_task_t keeps its counters atomic.
TEST(thread_pool, concurrent_callers_each_get_their_own_worker)
{
    constexpr int workers = 4;
    pub_thread_pool_t pool(workers, workers);
    ASSERT_TRUE(pool.start());
    gated_task_t task;
    gate_t gate;

    std::vector<std::thread> callers;
    for (int i = 0; i < workers; ++i)
        callers.emplace_back([&] { EXPECT_TRUE(pool.do_work(&task, &gate)); });
    for (auto& caller : callers)
        caller.join();

    // The same task object runs on every worker at once.
    ASSERT_TRUE(wait_until([&] { return task.started == workers; }));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return task.finished == workers; }));
    EXPECT_TRUE(pool.stop());
}

TEST(thread_pool, refuses_work_unless_running)
{
    gated_task_t task;
    gate_t gate;
    gate.open();

    pub_thread_pool_t never_started(2, 2);
    EXPECT_FALSE(never_started.do_work(&task, &gate));
    EXPECT_TRUE(never_started.stop());

    pub_thread_pool_t stopped(2, 2);
    ASSERT_TRUE(stopped.start());
    ASSERT_TRUE(stopped.stop());
    EXPECT_FALSE(stopped.do_work(&task, &gate));

    // Gives any task dispatched by mistake time to start before started is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(task.started, 0);
}

// stop blocks until every running task ends, printing how many are still running as the count
// drops.
TEST(thread_pool, stop_waits_for_running_tasks_then_refuses_work)
{
    pub_thread_pool_t pool(2, 2);
    ASSERT_TRUE(pool.start());
    gated_task_t task;
    gate_t first, second;
    ASSERT_TRUE(pool.do_work(&task, &first));
    ASSERT_TRUE(pool.do_work(&task, &second));
    ASSERT_TRUE(wait_until([&] { return task.started == 2; }));

    stdout_capture captured;
    std::atomic<bool> stopped{false};
    std::atomic<int> finished_when_stopped{-1};
    // stop blocks, so it runs on its own thread while the test opens the gates.
    std::thread stopper([&] {
        pool.stop();
        finished_when_stopped = task.finished.load();
        stopped = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stopped);
    first.open();
    ASSERT_TRUE(wait_until([&] { return task.finished == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stopped);
    second.open();
    stopper.join();
    const std::string out = captured.take();

    // Two means stop returned only after both tasks finished, not after the first.
    EXPECT_EQ(finished_when_stopped, 2);
    // The text is matched exactly as printed, spelling included.
    EXPECT_NE(out.find("waitting exit : 2!"), std::string::npos) << out;
    EXPECT_NE(out.find("waitting exit : 1!"), std::string::npos) << out;
    EXPECT_FALSE(pool.do_work(&task, &first));
    EXPECT_TRUE(pool.stop());
}

// With one worker, the second do_work cannot return until the failing task has ended. The failure
// log line must appear exactly once.
TEST(thread_pool, failed_task_is_logged_once_and_worker_goes_on)
{
    pub_thread_pool_t pool(1, 1);
    ASSERT_TRUE(pool.start());
    failing_task_t failing;
    gated_task_t next;
    gate_t open_gate;
    open_gate.open();

    stdout_capture captured;
    ASSERT_TRUE(pool.do_work(&failing, nullptr));
    ASSERT_TRUE(pool.do_work(&next, &open_gate));  // waits for the one worker to be idle again
    ASSERT_TRUE(wait_until([&] { return next.finished == 1; }));
    EXPECT_TRUE(pool.stop());
    const std::string out = captured.take();

    EXPECT_EQ(failing.runs, 1);
    EXPECT_EQ(count_of(out, "work_thread_t::on_run error : task return false !"), 1u) << out;
}

// Leaving scope without stop still lets the running task finish before the pool is gone.
TEST(thread_pool, can_be_destroyed_without_stop)
{
    gated_task_t task;
    gate_t gate;
    gate.open();
    {
        pub_thread_pool_t pool(2, 2);
        ASSERT_TRUE(pool.start());
        ASSERT_TRUE(pool.do_work(&task, &gate));
    }
    EXPECT_EQ(task.finished, 1);
}

}  // namespace
