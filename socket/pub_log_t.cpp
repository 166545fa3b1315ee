#include "pub_log_t.h"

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

}  // namespace

const char* const log_t::level_names[] = {"DEBUG", "INFO", "EVENT", "WARN", "ERROR", nullptr};

log_t::log_t() : _out_level(L_DEBUG)
{
}

log_t::~log_t() = default;

bool log_t::open(const char* path)
{
    std::lock_guard<std::mutex> guard(_file_locker);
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
    _log.clear();
    _path.clear();
    return true;
}

bool log_t::set_out_level(const char* cl)
{
    level_t chosen = L_DEBUG;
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
    if (l < _out_level)
        return true;
    std::string now = time_text();
    char message[message_size];
    va_list args;
    va_start(args, msg);
    std::vsnprintf(message, sizeof(message), msg, args);
    va_end(args);

    std::lock_guard<std::mutex> guard(_file_locker);
    if (_path.empty()) {
        MYTRACE("%s\n", message);
        return true;
    }
    std::printf("%s : %s : %s\n", now.c_str(), log_level(l), message);
    _log << now << " : " << log_level(l) << " : " << message << "\n";
    _log.flush();
    std::fflush(stdout);
    return true;
}
