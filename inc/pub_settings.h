#ifndef PUB_SETTINGS_H
#define PUB_SETTINGS_H

#include <string>

// Deployment settings come from the environment; every one has a built-in default.
// A value that is missing, empty or (for numbers) not a whole number within range yields the default.
std::string setting_text(const char* name, const std::string& fallback);
long setting_number(const char* name, long fallback, long min_value, long max_value);

#endif
