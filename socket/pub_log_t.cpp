/*
 * Process-wide logging: write formats a printf-style message, filters it by level, escapes
 * characters that could disguise log lines, and sends the line both to stdout and to the open file
 * under one mutex, or to MYTRACE while no file is open. open, close and write share _file_locker,
 * and an empty _path is what marks the file as closed.
 */
#include "pub_log_t.h"

#include "json.h"
#include "public_t.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

// Constructed ahead of the default-priority globals of every translation unit, so that their
// constructors may log; destroyed after them.
log_t g_log __attribute__((init_priority(101)));

namespace {

constexpr int message_size = 40960;

const char* log_level_name(log_t::level_t l)
{
    // Out-of-range levels get an empty name instead of reading past level_names.
    return l >= log_t::L_DEBUG && l <= log_t::L_ERROR ? log_t::level_names[l] : "";
}

std::string time_text()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `bytes`; any four-byte one
// counts as U+10000, none of which is escaped.
unsigned long code_point(const unsigned char* bytes, size_t length)
{
    // Example: é as C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    switch (length) {
    case 1:
        return bytes[0];
    case 2:
        return (bytes[0] & 0x1FUL) << 6 | (bytes[1] & 0x3FUL);
    case 3:
        return (bytes[0] & 0x0FUL) << 12 | (bytes[1] & 0x3FUL) << 6 | (bytes[2] & 0x3FUL);
    default:
        return 0x10000;
    }
}

bool is_escaped(unsigned long c, const char* kept)
{
    if (c < 0x20)
        return c == 0 || std::strchr(kept, static_cast<int>(c)) == nullptr;
    // Besides C0 controls not in kept, DEL, the C1 range and the bidirectional embedding, override
    // and isolate characters are escaped, so a message cannot reorder or hide text in the log.
    return (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_for_log(const std::string& text, const char* kept)
{
    std::string escaped;
    escaped.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t length = json_utf8_sequence_length(bytes + i, text.size() - i);
        const unsigned long c = length == 0 ? bytes[i] : code_point(bytes + i, length);
        const size_t taken = length == 0 ? 1 : length;
        if (length != 0 && !is_escaped(c, kept)) {
            escaped.append(text, i, taken);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04lx", c);
            escaped += code;
        }
        i += taken;
    }
    return escaped;
}

const char* const log_t::level_names[] = {"DEBUG", "INFO", "EVENT", "WARN", "ERROR", nullptr};

log_t::log_t() : _out_level(L_DEBUG)
{
}

log_t::~log_t() = default;

bool log_t::open(const char* path)
{
    std::lock_guard<std::mutex> guard(_file_locker);
    // Append mode first; if that fails the file is opened with truncation.
    _log.open(path, std::ios::in | std::ios::out | std::ios::app);
    if (!_log.is_open())
        _log.open(path, std::ios::in | std::ios::out | std::ios::trunc);
    if (!_log.is_open()) {
        std::printf("log_t::open error : open file %s error !\n", path);
        return false;
    }
    _path = path;
    _log << time_text() << " : " << "log file opend !" << "\n";
    return true;
}

bool log_t::close()
{
    std::lock_guard<std::mutex> guard(_file_locker);
    _log << time_text() << " : " << "log file closed !" << "\n";
    _log.close();
    // clear resets the stream's error state so a later open starts clean; the empty _path then
    // sends writes to MYTRACE.
    _log.clear();
    _path.clear();
    return true;
}

bool log_t::set_out_level(const char* cl)
{
    level_t chosen = L_DEBUG;
    // An unknown name leaves DEBUG chosen, so everything is logged.
    find_level(cl, chosen);
    _out_level = chosen;
    std::printf("SET LOG LEVEL : %s:%d\n", cl, static_cast<int>(chosen));
    return true;
}

bool log_t::find_level(const char* name, level_t& level)
{
    for (int i = L_DEBUG; i <= L_ERROR; ++i) {
        const auto candidate = static_cast<level_t>(i);
        if (std::strcmp(name, log_level_name(candidate)) == 0) {
            level = candidate;
            return true;
        }
    }
    return false;
}

const char* log_t::log_level(level_t l) const
{
    return log_level_name(l);
}

bool log_t::write(level_t l, const char* msg, ...)
{
    // Filtered messages return before any formatting is done.
    if (l < _out_level)
        return true;
    std::string now = time_text();
    char message[message_size];
    va_list args;
    va_start(args, msg);
    // Messages longer than message_size - 1 bytes are cut short by vsnprintf.
    std::vsnprintf(message, sizeof(message), msg, args);
    va_end(args);
    const std::string shown = escape_for_log(message, "\n\t");

    std::lock_guard<std::mutex> guard(_file_locker);
    if (_path.empty()) {
        MYTRACE("%s\n", shown.c_str());
        return true;
    }
    std::printf("%s : %s : %s\n", now.c_str(), log_level(l), shown.c_str());
    _log << now << " : " << log_level(l) << " : " << shown << "\n";
    _log.flush();
    std::fflush(stdout);
    return true;
}
