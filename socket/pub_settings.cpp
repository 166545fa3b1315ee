#include "pub_settings.h"

#include <cerrno>
#include <cstdlib>

std::string setting_text(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    return value;
}

long setting_number(const char* name, long fallback, long min_value, long max_value)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || number < min_value || number > max_value)
        return fallback;
    return number;
}
