#include "slot_watcher.h"

#include "p11_info.h"

#include <algorithm>

namespace {

// More changes than this in one period are left for the next look.
constexpr int max_events_per_look = 64;

bool token_in(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    return functions->C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

// The slots holding a token; false when the module cannot tell.
bool slots_with_token(CK_FUNCTION_LIST_PTR functions, std::set<CK_SLOT_ID>& slots)
{
    std::vector<CK_SLOT_ID> list;
    if (token_slots(functions, list) != CKR_OK)
        return false;
    slots = std::set<CK_SLOT_ID>(list.begin(), list.end());
    return true;
}

}  // namespace

std::string slot_event_text(const slot_event_t& event)
{
    return "{\"event\":\"slot\",\"slotID\":" + std::to_string(event.slot) +
           ",\"tokenPresent\":" + (event.token_present ? "true" : "false") + "}";
}

slot_watcher_t::slot_watcher_t(calls_t run_calls, functions_t functions, deliver_t deliver,
                               std::chrono::milliseconds period)
    : _run_calls(std::move(run_calls)), _functions(std::move(functions)), _deliver(std::move(deliver)), _period(period)
{
}

slot_watcher_t::~slot_watcher_t()
{
    {
        std::lock_guard<std::mutex> guard(_state);
        _ending = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

// The baseline's calls are made without _state, which stop() takes on the serving thread; starts
// never overlap, as each runs in a module-wide request.
void slot_watcher_t::start()
{
    {
        std::lock_guard<std::mutex> guard(_state);
        if (_watching)
            return;
    }
    if (CK_FUNCTION_LIST_PTR functions = _functions())
        take_baseline(functions);
    std::lock_guard<std::mutex> guard(_state);
    _watching = true;
    if (!_thread.joinable())
        _thread = std::thread(&slot_watcher_t::thread_proc, this);
    _wake.notify_all();
}

void slot_watcher_t::stop()
{
    std::lock_guard<std::mutex> guard(_state);
    _watching = false;
}

// Events the module queued before anyone watched are not news; a module that cannot report events
// without blocking is watched through its slot list instead.
void slot_watcher_t::take_baseline(CK_FUNCTION_LIST_PTR functions)
{
    _mode = mode_t::events;
    for (int i = 0; i < max_events_per_look; ++i) {
        CK_SLOT_ID slot = 0;
        CK_RV rv = functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        if (rv == CKR_NO_EVENT)
            return;
        if (rv != CKR_OK)
            break;
    }
    _mode = mode_t::slot_list;
    _present.clear();
    slots_with_token(functions, _present);
}

std::vector<slot_event_t> slot_watcher_t::look()
{
    std::vector<slot_event_t> events;
    _run_calls([&] {
        CK_FUNCTION_LIST_PTR functions = _functions();
        if (functions != nullptr)
            events = _mode == mode_t::events ? collect_events(functions) : compare_slot_lists(functions);
    });
    return events;
}

std::vector<slot_event_t> slot_watcher_t::collect_events(CK_FUNCTION_LIST_PTR functions)
{
    std::vector<slot_event_t> events;
    for (int i = 0; i < max_events_per_look; ++i) {
        CK_SLOT_ID slot = 0;
        if (functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_OK)
            break;
        events.push_back({slot, token_in(functions, slot)});
    }
    return events;
}

std::vector<slot_event_t> slot_watcher_t::compare_slot_lists(CK_FUNCTION_LIST_PTR functions)
{
    std::set<CK_SLOT_ID> now;
    if (!slots_with_token(functions, now))
        return {};
    std::vector<slot_event_t> events;
    for (CK_SLOT_ID slot : _present)
        if (now.count(slot) == 0)
            events.push_back({slot, false});
    for (CK_SLOT_ID slot : now)
        if (_present.count(slot) == 0)
            events.push_back({slot, true});
    _present = std::move(now);
    return events;
}

void slot_watcher_t::thread_proc()
{
    std::unique_lock<std::mutex> state(_state);
    while (!_ending) {
        if (!_watching) {
            _wake.wait(state, [this] { return _ending || _watching; });
            continue;
        }
        if (_wake.wait_for(state, _period, [this] { return _ending || !_watching; }))
            continue;
        state.unlock();
        std::vector<slot_event_t> events = look();
        if (!events.empty())
            _deliver(events);
        state.lock();
    }
}
