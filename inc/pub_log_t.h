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
    // Whether a line of level `l` is written: for reports built of several printed pieces.
    bool writes(level_t l) const { return l >= _out_level; }
    bool write(level_t l, const char* msg, ...) __attribute__((format(printf, 3, 4)));

private:
    std::fstream _log;
    std::string _path;  // empty while no file is open; guarded by _file_locker
    std::atomic<level_t> _out_level;
    std::mutex _file_locker;
};

// `text` with what could make a terminal or a log viewer show something other than what was
// sent written as \uXXXX: control characters (C0 ones other than those in `kept`, DEL, and the C1
// ones U+0080-U+009F, such as U+009B, which some terminals take for an escape sequence) and the
// bidirectional overrides and isolates (U+202A-U+202E, U+2066-U+2069), which reorder the text
// around them; a byte that is not part of valid UTF-8 as \u00XX. Log lines pass through it
// (keeping line breaks and tabs), so page text that reaches one cannot forge or hide another.
std::string escape_for_log(const std::string& text, const char* kept = "");

// The process-wide log; constructed before any other global object so their constructors may log.
extern log_t g_log;

#endif
