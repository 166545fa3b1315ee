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
// Every call into the module is made under `module_calls`, the lock the request dispatcher holds
// around its own calls: the module was initialised without OS locking, so it may assume one caller
// at a time. Events are handed to `deliver` with that lock released.
class slot_watcher_t {
public:
    using functions_t = std::function<CK_FUNCTION_LIST_PTR()>;  // null while no module is loaded
    using deliver_t = std::function<void(const std::vector<slot_event_t>&)>;

    slot_watcher_t(std::mutex& module_calls, functions_t functions, deliver_t deliver,
                   std::chrono::milliseconds period = std::chrono::seconds(1));
    ~slot_watcher_t();
    slot_watcher_t(const slot_watcher_t&) = delete;
    slot_watcher_t& operator=(const slot_watcher_t&) = delete;

    // Both with `module_calls` held by the caller. Starting takes the current state as the point
    // from which changes count; starting again while on does nothing.
    void start();
    void stop();

    // One look at the module (the thread's step, exposed for tests); `module_calls` must be free.
    std::vector<slot_event_t> look();

private:
    enum class mode_t { events, slot_list };

    void thread_proc();
    void take_baseline(CK_FUNCTION_LIST_PTR functions);
    std::vector<slot_event_t> collect_events(CK_FUNCTION_LIST_PTR functions);
    std::vector<slot_event_t> compare_slot_lists(CK_FUNCTION_LIST_PTR functions);

    std::mutex& _module_calls;
    functions_t _functions;
    deliver_t _deliver;
    const std::chrono::milliseconds _period;

    // Guarded by _module_calls.
    mode_t _mode = mode_t::slot_list;
    std::set<CK_SLOT_ID> _present;  // slots holding a token at the last look (slot-list mode)

    std::mutex _state;  // guards the members below; never held while taking _module_calls
    std::condition_variable _wake;
    bool _watching = false;
    bool _ending = false;
    std::thread _thread;
};

#endif
