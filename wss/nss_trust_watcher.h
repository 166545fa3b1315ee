#ifndef NSS_TRUST_WATCHER_H
#define NSS_TRUST_WATCHER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nss_trust.h"

// While `tokenbridge trust` is in force (its file in the data directory exists), the running
// service trusts the local CA in the browser databases that appear later: a Firefox profile made
// after `trust` ran, or one never started. It looks at start and then once per `period`, on a
// thread of its own, since certutil runs as a child process. A look that finds the stat of every
// watched file (browser_watch_files) as it was does nothing else.
class trust_watcher_t {
public:
    trust_watcher_t(std::string data_dir, browser_homes_t homes, std::chrono::milliseconds period);
    ~trust_watcher_t();
    trust_watcher_t(const trust_watcher_t&) = delete;
    trust_watcher_t& operator=(const trust_watcher_t&) = delete;

    // One look (the thread's step, exposed for tests); the number of databases it changed.
    int look();

private:
    void thread_proc();
    int trust_all();

    const std::string _data_dir;
    const browser_homes_t _homes;
    const std::chrono::milliseconds _period;

    // Used by the watcher's thread alone (and by tests that make no thread).
    std::vector<nss_database_t> _known;
    std::string _last_stat;  // the watched files' stat when the last look began

    std::mutex _state;  // guards _ending
    std::condition_variable _wake;
    bool _ending = false;
    std::thread _thread;
};

#endif
