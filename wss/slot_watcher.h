#ifndef SLOT_WATCHER_H
#define SLOT_WATCHER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11.h"

// A token put into or taken out of a slot.
struct slot_event_t {
    CK_SLOT_ID slot;
    bool token_present;
};

// The event as pages receive it: {"event":"slot","slotID":N,"tokenPresent":true|false}.
std::string slot_event_text(const slot_event_t& event);

// Finds token insertions and removals of one module while watching is on. Where the module answers
// C_WaitForSlotEvent with CKF_DONT_BLOCK, its events are collected; otherwise the slots holding a
// token are compared with the last look. Either way the module is asked about once per `period`, on
// the watcher's own thread, and only while watching is on.
//
// Every look's calls into the module are handed to `run_calls`, which runs them where the request
// dispatcher allows them (as a request on no token in particular, never beside a module-wide one)
// and returns when they are done. Events are handed to `deliver` after that.
class slot_watcher_t {
public:
    using calls_t = std::function<void(const std::function<void()>&)>;
    using functions_t = std::function<CK_FUNCTION_LIST_PTR()>;  // null while no module is loaded
    using deliver_t = std::function<void(const std::vector<slot_event_t>&)>;

    slot_watcher_t(calls_t run_calls, functions_t functions, deliver_t deliver,
                   std::chrono::milliseconds period = std::chrono::seconds(1));
    ~slot_watcher_t();
    slot_watcher_t(const slot_watcher_t&) = delete;
    slot_watcher_t& operator=(const slot_watcher_t&) = delete;

    // Starting calls the module: from a module-wide request only. It takes the current state as
    // the point from which changes count; starting again while on does nothing.
    void start();
    void stop();

    // One look at the module (the thread's step, exposed for tests), through `run_calls`.
    std::vector<slot_event_t> look();

private:
    enum class mode_t { events, slot_list };

    void thread_proc();
    void take_baseline(CK_FUNCTION_LIST_PTR functions);
    std::vector<slot_event_t> collect_events(CK_FUNCTION_LIST_PTR functions);
    std::vector<slot_event_t> compare_slot_lists(CK_FUNCTION_LIST_PTR functions);

    calls_t _run_calls;
    functions_t _functions;
    deliver_t _deliver;
    const std::chrono::milliseconds _period;

    // Used only inside module calls, which never overlap with start()'s.
    mode_t _mode = mode_t::slot_list;
    std::set<CK_SLOT_ID> _present;  // slots holding a token at the last look (slot-list mode)

    std::mutex _state;  // guards the members below; never held while the look's calls run
    std::condition_variable _wake;
    bool _watching = false;
    bool _ending = false;
    std::thread _thread;
};

#endif
