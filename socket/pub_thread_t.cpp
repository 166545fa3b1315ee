#include "pub_thread_t.h"

#include <mutex>

pub_thread_t::pub_thread_t() : _id(0), _exit_sign(false), _state(THREAD_STOP), _finished(false)
{
}

pub_thread_t::~pub_thread_t()
{
    std::lock_guard<std::mutex> guard(_join_locker);
    join_attached();
}

bool pub_thread_t::start(int)
{
    std::lock_guard<std::mutex> guard(_join_locker);
    if (running())
        return false;
    join_attached();
    _exit_sign = false;
    _finished = false;
    pthread_t id = 0;
    if (pthread_create(&id, nullptr, &pub_thread_t::thraed_proc, this) != 0)
        return false;
    _id = id;
    return true;
}

void pub_thread_t::stop()
{
    if (_exit_sign.exchange(true))
        return;
    if (_id == 0)
        return;
    _stop_event.set_event();
    std::lock_guard<std::mutex> guard(_join_locker);
    join_attached();
}

bool pub_thread_t::pause()
{
    return true;
}

bool pub_thread_t::resume()
{
    return true;
}

pthread_t pub_thread_t::get_id() const
{
    return _id;
}

thread_state pub_thread_t::get_state() const
{
    return _state;
}

bool pub_thread_t::running() const
{
    return _id != 0 && !_finished;
}

bool pub_thread_t::wait(DWORD)
{
    std::lock_guard<std::mutex> guard(_join_locker);
    join_attached();
    return true;
}

void pub_thread_t::reset()
{
    _finished = true;
}

// Caller holds _join_locker, so the handle is joined exactly once.
void pub_thread_t::join_attached()
{
    if (_id == 0)
        return;
    pthread_join(_id, nullptr);
    _id = 0;
}

namespace {

template <typename Hook>
bool call_guarded(locker_t& locker, Hook hook)
{
    std::lock_guard<locker_t> guard(locker);
    return hook();
}

}  // namespace

void* pub_thread_t::thraed_proc(void* param) noexcept
{
    auto* self = static_cast<pub_thread_t*>(param);
    if (self->_state == THREAD_RUNING)
        return nullptr;

    bool ready = call_guarded(self->_locker, [self] { return self->on_init(); });
    if (!ready) {
        call_guarded(self->_locker, [self] {
            self->on_dest();
            self->reset();
            return true;
        });
        return nullptr;
    }

    self->_state = THREAD_RUNING;
    self->on_run();

    call_guarded(self->_locker, [self] {
        if (self->_state == THREAD_RUNING) {
            self->on_dest();
            self->reset();
            self->_state = THREAD_STOP;
        }
        return true;
    });
    return nullptr;
}
