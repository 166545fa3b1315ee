// The scheduler's rules, shown with work that records what ran beside what: work on one token
// never overlaps, work on different tokens does, module-wide work runs alone and as a barrier, and
// a token claimed by running work is handed to it before waiting work.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "request_scheduler.h"

namespace {

using namespace std::chrono_literals;

// Lets work start and wait until the test releases it, and records the order of events.
class gate_t {
public:
    void record(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _events.push_back(event);
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    // Work that records its start, waits for `release`, then records its end.
    std::function<void()> work(const std::string& name, std::shared_future<void> release)
    {
        return [this, name, release] {
            record(name + "+");
            release.wait();
            record(name + "-");
        };
    }
    bool started(const std::string& name)
    {
        for (const std::string& event : events())
            if (event == name + "+")
                return true;
        return false;
    }
    // Waits (at most a generous while) for `name` to start.
    bool wait_started(const std::string& name)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            if (started(name))
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

private:
    std::mutex _lock;
    std::vector<std::string> _events;
};

work_reach_t token(CK_SLOT_ID slot)
{
    return {work_reach_t::token, slot};
}

const work_reach_t any{work_reach_t::any, 0};
const work_reach_t module{work_reach_t::module, 0};

TEST(request_scheduler, work_on_one_token_waits_and_other_work_does_not)
{
    struct reach_case {
        const char* name;
        work_reach_t reach;
        bool runs_beside_token_1;
    };
    const reach_case cases[] = {
        {"same token", token(1), false},
        {"other token", token(2), true},
        {"no token", any, true},
        {"module", module, false},
    };
    for (const reach_case& c : cases) {
        gate_t gate;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        request_scheduler_t scheduler;
        scheduler.submit(token(1), gate.work("slow", released));
        ASSERT_TRUE(gate.wait_started("slow")) << c.name;
        std::promise<void> never_held;
        never_held.set_value();
        scheduler.submit(c.reach, gate.work("second", never_held.get_future().share()));
        if (c.runs_beside_token_1) {
            EXPECT_TRUE(gate.wait_started("second")) << c.name;
        } else {
            EXPECT_FALSE(scheduler.wait_idle(50ms) || gate.started("second")) << c.name;
        }
        release.set_value();
        EXPECT_TRUE(scheduler.wait_idle(10s)) << c.name;
        if (!c.runs_beside_token_1) {
            EXPECT_EQ(gate.events(), (std::vector<std::string>{"slow+", "slow-", "second+", "second-"})) << c.name;
        }
    }
}

// Work submitted after module-wide work waits for it even where it could run beside what came
// before; the module-wide work waits for all of that.
TEST(request_scheduler, module_wide_work_is_a_barrier)
{
    gate_t gate;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    request_scheduler_t scheduler;
    scheduler.submit(token(1), gate.work("before", released));
    ASSERT_TRUE(gate.wait_started("before"));
    std::promise<void> free;
    free.set_value();
    std::shared_future<void> unheld = free.get_future().share();
    scheduler.submit(module, gate.work("load", unheld));
    scheduler.submit(token(2), gate.work("after", unheld));
    EXPECT_FALSE(scheduler.wait_idle(50ms));
    EXPECT_FALSE(gate.started("load") || gate.started("after"));
    release.set_value();
    ASSERT_TRUE(scheduler.wait_idle(10s));
    EXPECT_EQ(gate.events(), (std::vector<std::string>{"before+", "before-", "load+", "load-", "after+", "after-"}));
}

// Running work that visits another token gets it as soon as that token's running work ends,
// before work that was waiting for it.
TEST(request_scheduler, a_claim_comes_before_waiting_work)
{
    gate_t gate;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    request_scheduler_t scheduler;
    scheduler.submit(token(1), gate.work("holder", released));
    ASSERT_TRUE(gate.wait_started("holder"));
    scheduler.submit(any, [&] {
        gate.record("visitor+");
        token_claim_t claim(&scheduler, 1);
        gate.record("visitor has 1");
    });
    ASSERT_TRUE(gate.wait_started("visitor"));
    std::this_thread::sleep_for(100ms);  // the visitor now waits in its claim
    std::promise<void> free;
    free.set_value();
    scheduler.submit(token(1), gate.work("waiting", free.get_future().share()));
    release.set_value();
    ASSERT_TRUE(scheduler.wait_idle(10s));
    const std::vector<std::string> events = gate.events();
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("holder-"), at("visitor has 1"));
    EXPECT_LT(at("visitor has 1"), at("waiting+"));
}

// Work submitted in a burst is passed from worker to worker: every piece here waits until all
// have started, so all start only if each got a worker while the ones before it waited.
TEST(request_scheduler, a_burst_does_not_wait_behind_its_first_long_piece)
{
    const int pieces = 8;
    gate_t gate;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    request_scheduler_t scheduler;
    for (int i = 0; i < pieces; ++i)
        scheduler.submit(any, gate.work(std::to_string(i), released));
    for (int i = 0; i < pieces; ++i)
        EXPECT_TRUE(gate.wait_started(std::to_string(i))) << i;
    release.set_value();
    EXPECT_TRUE(scheduler.wait_idle(10s));
}

// run_here returns once its work has run, and many pieces of work on many tokens all run.
TEST(request_scheduler, everything_submitted_runs)
{
    std::atomic<int> ran{0};
    {
        request_scheduler_t scheduler(4);
        for (int i = 0; i < 200; ++i)
            scheduler.submit(i % 10 == 0 ? module : token(static_cast<CK_SLOT_ID>(i % 7)), [&] { ++ran; });
        bool here = false;
        scheduler.run_here(any, [&] { here = true; });
        EXPECT_TRUE(here);
    }  // the destructor runs what is left
    EXPECT_EQ(ran.load(), 200);
}

}  // namespace
