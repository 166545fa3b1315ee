#include "pub_sysnc_tools_t.h"

#include "public_t.h"

#include <cerrno>
#include <ctime>

namespace {

// Absolute deadline on the realtime clock, dwT milliseconds from now.
timespec deadline_after(int dwT)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long nanoseconds = now.tv_nsec + static_cast<long>(dwT % 1000) * 1000000L;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + dwT / 1000 + nanoseconds / 1000000000L;
    deadline.tv_nsec = nanoseconds % 1000000000L;
    return deadline;
}

}  // namespace

locker_t::locker_t()
{
    pthread_mutex_init(&mmutex, nullptr);
}

locker_t::~locker_t()
{
    pthread_mutex_destroy(&mmutex);
}

bool locker_t::lock(const char* info)
{
    return enter(info);
}

bool locker_t::unlock(const char* info)
{
    return leave(info);
}

bool locker_t::try_lock()
{
    return pthread_mutex_trylock(&mmutex) == 0;
}

bool locker_t::enter(const char*)
{
    pthread_mutex_lock(&mmutex);
    return true;
}

bool locker_t::leave(const char*)
{
    pthread_mutex_unlock(&mmutex);
    return true;
}

semap_t::semap_t(int value)
{
    sem_init(&msem, 0, static_cast<unsigned>(value));
}

semap_t::~semap_t()
{
    sem_destroy(&msem);
}

int semap_t::wait(int dwT)
{
    timespec deadline = deadline_after(dwT);
    int result;
    do {
        result = sem_timedwait(&msem, &deadline);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        std::stringstream ostr;
        MYTRACE("semap_t(%p)::wait return errno : %s\n", static_cast<void*>(this), get_error_string(ostr).c_str());
        return -1;
    }
    return 0;
}

void semap_t::wait()
{
    while (sem_wait(&msem) != 0 && errno == EINTR) {
    }
}

void semap_t::release(int value)
{
    for (int i = 0; i < value; ++i)
        sem_post(&msem);
}

event_t::event_t() : isset(false)
{
    pthread_cond_init(&mevent, nullptr);
    pthread_mutex_init(&mmutex, nullptr);
}

event_t::~event_t()
{
    pthread_cond_destroy(&mevent);
    pthread_mutex_destroy(&mmutex);
}

void event_t::set_event()
{
    pthread_mutex_lock(&mmutex);
    isset = true;
    pthread_cond_broadcast(&mevent);
    pthread_mutex_unlock(&mmutex);
}

void event_t::reset()
{
    pthread_mutex_lock(&mmutex);
    isset = false;
    pthread_mutex_unlock(&mmutex);
}

int event_t::wait(int dwT)
{
    pthread_mutex_lock(&mmutex);
    if (isset) {
        isset = false;
        pthread_mutex_unlock(&mmutex);
        return ETIMEDOUT;
    }
    timespec deadline = deadline_after(dwT);
    int result = 0;
    // A spurious wake-up is not a set: keep waiting until the flag or the deadline.
    while (!isset && result == 0)
        result = pthread_cond_timedwait(&mevent, &mmutex, &deadline);
    bool was_set = isset;
    pthread_mutex_unlock(&mmutex);
    if (was_set)
        return 0;
    if (result != ETIMEDOUT) {
        std::stringstream ostr;
        MYTRACE("event_t()::wait : return a errno : %d : %s!\n", result, get_error_string(ostr, result).c_str());
    }
    return -1;
}
