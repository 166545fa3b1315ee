/*
 * Runs a background loop that, while the trust marker file exists, trusts the local CA in browser
 * NSS databases that appear later. Each look holds the trust lock on the data directory and
 * compares a stat summary of the watched files with the one taken at the previous look. Only when
 * the summary differs does it rebuild the database list and call trust_in for each entry. The
 * constructor starts the thread only with a positive period and a known home, and the destructor
 * sets _ending under the mutex, wakes the thread and joins it.
 */
#include "nss_trust_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include "local_cert.h"
#include "pub_log_t.h"

namespace {

// What changes when a file is made, replaced or written: enough to notice a new profile.
std::string stat_of(const std::vector<std::string>& files)
{
    // Each file contributes one line, or "-" when stat fails, so a file appearing or vanishing
    // changes the text. The inode catches replacement, while size and nanosecond mtime catch
    // writes.
    std::string text;
    for (const std::string& file : files) {
        struct stat info{};
        if (::stat(file.c_str(), &info) != 0) {
            text += "-\n";
            continue;
        }
        text += std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
                std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "\n";
    }
    return text;
}

}  // namespace

trust_watcher_t::trust_watcher_t(std::string data_dir, browser_homes_t homes, std::chrono::milliseconds period)
    : _data_dir(std::move(data_dir)), _homes(std::move(homes)), _period(period)
{
    // Without a thread, look can still be called directly.
    if (_period.count() > 0 && !_homes.home.empty())
        _thread = std::thread(&trust_watcher_t::thread_proc, this);
}

trust_watcher_t::~trust_watcher_t()
{
    {
        const std::lock_guard<std::mutex> lock(_state);
        _ending = true;
    }
    // The wait's predicate re-checks _ending, so a notify that arrives before the thread waits is
    // not lost.
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void trust_watcher_t::thread_proc()
{
    std::unique_lock<std::mutex> lock(_state);
    while (!_ending) {
        // The mutex is released during a look, so the destructor can set _ending at once and then
        // waits for that look to finish at join.
        lock.unlock();
        look();
        lock.lock();
        // The first look runs at once, before any waiting.
        _wake.wait_for(lock, _period, [this] { return _ending; });
    }
}

int trust_watcher_t::look()
{
    const trust_lock_t lock(_data_dir);
    // Without the marker, _last_stat is left as it was, so a later look runs only if the files
    // changed since the last look that did run.
    if (::access(trust_marker_file(_data_dir).c_str(), F_OK) != 0)
        return 0;
    // _known comes from the previous trust_all, so the cert9.db of every database found then is
    // watched.
    const std::string now = stat_of(browser_watch_files(_homes, _known));
    if (now == _last_stat)
        return 0;
    // Taken before the work, so that a profile added while it runs is news at the next look. Our
    // own changes to the databases are news too, once: that look finds nothing left to do.
    _last_stat = now;
    return trust_all();
}

int trust_watcher_t::trust_all()
{
    // Refreshed before the CA is read, so even a look that stops on a CA problem makes the next
    // look watch the new databases.
    _known = nss_databases(_homes);
    const std::string ca_file = local_cert_files(_data_dir).ca;
    const local_ca_t ca = read_local_ca(ca_file);
    if (!ca.problem.empty()) {
        g_log.write(log_t::L_WARN, "tokenbridge: not trusting new browser profiles: %s: %s", ca_file.c_str(),
                    ca.problem.c_str());
        return 0;
    }
    const checked_copy_t copy(ca.cert.get());
    int changed = 0;
    for (const nss_database_t& db : _known) {
        std::string output;
        const trust_outcome_t outcome = trust_in(db, ca.cert.get(), copy.path(), output);
        // Only `added` and `created` count as changes; any other outcome except `failed` passes
        // silently.
        if (outcome == trust_outcome_t::added || outcome == trust_outcome_t::created) {
            g_log.write(log_t::L_INFO, "tokenbridge: the local CA is now trusted in %s (%s)", db.dir.c_str(),
                        db.browser.c_str());
            ++changed;
        } else if (outcome == trust_outcome_t::failed) {
            g_log.write(log_t::L_WARN, "tokenbridge: cannot trust the local CA in %s: %s", db.dir.c_str(),
                        output.c_str());
        }
    }
    return changed;
}
