#ifndef PUB_SETTINGS_H
#define PUB_SETTINGS_H

#include <array>
#include <cstdlib>
#include <cstddef>
#include <functional>
#include <string>

// Every deployment setting of the service, one row each. A new setting is one more id and one
// more row of `setting_table` (socket/pub_settings.cpp), in the same order, and a row of the
// README's settings table.
enum class setting_id {
    address,
    port,
    cert,
    key,
    module,
    module_dirs,
    handshake_timeout_ms,
    write_timeout_ms,
    max_unsent,
    max_pending,
    header_timeout_ms,
    max_header,
    max_message,
    close_timeout_ms,
    max_connections,
    allowed_origins,
    overflow_streams,
    buffer_max_frame,
    log_level,
    trace,
    data_dir,
    pin,
    token_idle_ms,
    max_sessions,
    prompt,
    prompt_timeout_ms,
    trust_check_ms,
    count_
};

constexpr std::size_t setting_count = static_cast<std::size_t>(setting_id::count_);

struct setting_t {
    setting_id id;
    const char* name;      // the environment variable
    const char* fallback;  // the default, as it would be written in the environment
    bool is_number;        // a whole number within [min_value, max_value]; otherwise any text
    long min_value;
    long max_value;
    const char* help;  // one line for --help
    const char* const* choices;  // a text setting's allowed values, null-terminated; null: any text
};

extern const std::array<setting_t, setting_count> setting_table;

const setting_t& setting_of(setting_id id);

// The values of every setting: the defaults until `read` or `set` says otherwise. Read once at
// start and handed to the constructors of the objects that use them.
class settings_t {
public:
    using lookup_t = std::function<const char*(const char*)>;

    settings_t();

    // Reads every setting through `lookup` (the process environment by default); a missing or
    // empty variable keeps the default. False on the first bad value, with `error` naming the
    // variable, the value and what is allowed; the settings are then left unchanged.
    bool read(std::string& error, const lookup_t& lookup = std::getenv);
    // One value, checked as `read` checks it.
    bool set(setting_id id, const std::string& value, std::string& error);

    long number(setting_id id) const;
    const std::string& text(setting_id id) const;

private:
    std::array<std::string, setting_count> _texts;
    std::array<long, setting_count> _numbers{};
};

// The table as help text: one line per setting with its name, default, range and meaning.
std::string settings_help();

#endif
