#ifndef PUB_LOG_T_H
#define PUB_LOG_T_H

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

// Leveled log. Without a log file a message goes to standard output alone (no time, no level),
// followed by an empty line; with a log file it becomes "time : LEVEL : text" on standard output
// and in the file.
class log_t {
public:
    enum level_t { L_DEBUG = 0, L_INFO = 1, L_EVENT = 2, L_WARN = 3, L_ERROR = 4 };

    log_t();
    virtual ~log_t();
    log_t(const log_t&) = delete;
    log_t& operator=(const log_t&) = delete;

    bool open(const char* path);
    bool close();
    // Unknown names select DEBUG; check them first with find_level where that matters.
    bool set_out_level(const char* cl);
    // The level whose name (DEBUG, INFO, EVENT, WARN, ERROR) is `name`; false for any other text.
    static bool find_level(const char* name, level_t& level);
    // The names by level, then a null.
    static const char* const level_names[];
    const char* log_level(level_t l) const;
    bool write(level_t l, const char* msg, ...) __attribute__((format(printf, 3, 4)));

private:
    std::fstream _log;
    std::string _path;  // empty while no file is open; guarded by _file_locker
    std::atomic<level_t> _out_level;
    std::mutex _file_locker;
};

// The process-wide log; constructed before any other global object so their constructors may log.
extern log_t g_log;

#endif
