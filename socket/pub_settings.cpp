#include "pub_settings.h"

#include "pub_log_t.h"
#include "pub_require.h"

#include <cerrno>
#include <sstream>

namespace {

constexpr long day_ms = 86400000;

constexpr setting_t number_setting(setting_id id, const char* name, const char* fallback, long min_value,
                                   long max_value, const char* help)
{
    return {id, name, fallback, true, min_value, max_value, help, nullptr};
}

constexpr setting_t text_setting(setting_id id, const char* name, const char* fallback, const char* help)
{
    return {id, name, fallback, false, 0, 0, help, nullptr};
}

constexpr setting_t choice_setting(setting_id id, const char* name, const char* fallback, const char* const* choices,
                                   const char* help)
{
    return {id, name, fallback, false, 0, 0, help, choices};
}

constexpr bool rows_in_id_order(const std::array<setting_t, setting_count>& table)
{
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (static_cast<std::size_t>(table[i].id) != i)
            return false;
    }
    return true;
}

constexpr std::array<setting_t, setting_count> rows = {{
    text_setting(setting_id::address, "TOKENBRIDGE_ADDRESS", "127.0.0.1",
                 "IPv4 loopback address (127.0.0.0/8, dotted) the WebSocket server listens on"),
    number_setting(setting_id::port, "TOKENBRIDGE_PORT", "11223", 1, 65535,
                   "TCP port the WebSocket server listens on"),
    text_setting(setting_id::cert, "TOKENBRIDGE_CERT", "./localhost.crt",
                 "PEM certificate of the TLS server, relative to the working directory (with this and the key's "
                 "default and no such file: the data directory's)"),
    text_setting(setting_id::key, "TOKENBRIDGE_KEY", "./localhost.key", "PEM private key of that certificate"),
    text_setting(setting_id::module, "TOKENBRIDGE_MODULE", "/opt/zel/libZEL_Tarvo7100.so",
                 "PKCS#11 module loaded at start-up, and by a certificate command whose path is empty"),
    text_setting(setting_id::module_dirs, "TOKENBRIDGE_MODULE_DIRS", TB_P11_MODULE_PATH ":/usr/lib/pkcs11:/opt",
                 "colon-separated directories modules may be loaded from, besides the start-up module and the "
                 "modules registered with p11-kit"),
    number_setting(setting_id::handshake_timeout_ms, "TOKENBRIDGE_HANDSHAKE_TIMEOUT_MS", "10000", 1, day_ms,
                   "longest time in ms a client may take over the TLS handshake"),
    number_setting(setting_id::write_timeout_ms, "TOKENBRIDGE_WRITE_TIMEOUT_MS", "10000", 1, day_ms,
                   "longest time in ms one write may wait for the client to take the data"),
    number_setting(setting_id::max_unsent, "TOKENBRIDGE_MAX_UNSENT", "262144", 4096, 1L << 30,
                   "bytes of replies a client may leave untaken before the server stops reading its requests"),
    number_setting(setting_id::max_pending, "TOKENBRIDGE_MAX_PENDING", "32", 1, 4096,
                   "requests of one connection that may wait for a module before the server stops reading it"),
    number_setting(setting_id::header_timeout_ms, "TOKENBRIDGE_HEADER_TIMEOUT_MS", "10000", 1, day_ms,
                   "longest time in ms a connection may take to deliver its HTTP header block"),
    number_setting(setting_id::max_header, "TOKENBRIDGE_MAX_HEADER", "65536", 16, 1L << 30,
                   "largest HTTP header block in bytes"),
    number_setting(setting_id::max_message, "TOKENBRIDGE_MAX_MESSAGE", "65536", 1, 1L << 40,
                   "largest WebSocket message in bytes; a longer one closes with code 1009"),
    number_setting(setting_id::close_timeout_ms, "TOKENBRIDGE_CLOSE_TIMEOUT_MS", "5000", 1, day_ms,
                   "time in ms the peer has to answer a close frame the server sent"),
    number_setting(setting_id::max_connections, "TOKENBRIDGE_MAX_CONNECTIONS", "1000", 1, 65535,
                   "sockets one stream watches, its listening socket included"),
    text_setting(setting_id::allowed_origins, "TOKENBRIDGE_ALLOWED_ORIGINS", "ask",
                 "pages that may connect: * (any), a comma-separated list of origins, or ask"),
    number_setting(setting_id::overflow_streams, "TOKENBRIDGE_OVERFLOW_STREAMS", "0", 0, 64,
                   "overflow streams of a listening stream, each serving as many connections again"),
    number_setting(setting_id::buffer_max_frame, "TOKENBRIDGE_BUFFER_MAX_FRAME", "16777216", 2, 1L << 30,
                   "largest frame length in bytes the framework's buffer server accepts"),
    choice_setting(setting_id::log_level, "TOKENBRIDGE_LOG_LEVEL", "INFO", log_t::level_names,
                   "lowest level of log lines written; lines for every connection and message are DEBUG"),
    number_setting(setting_id::trace, "TOKENBRIDGE_TRACE", "1", 0, 1,
                   "1 writes every request and its reply to standard output (PINs masked), 0 does not"),
    text_setting(setting_id::data_dir, "TOKENBRIDGE_DATA_DIR", "",
                 "where `tokenbridge cert` keeps the certificate files (empty: $XDG_DATA_HOME/tokenbridge, "
                 "else ~/.local/share/tokenbridge)"),
    text_setting(setting_id::pin, "TOKENBRIDGE_PIN", "",
                 "user PIN for `tokenbridge token` in scripts; unset: asked on the terminal (never printed)"),
    number_setting(setting_id::token_idle_ms, "TOKENBRIDGE_TOKEN_IDLE_MS", "60000", 1, day_ms,
                   "time in ms a connection's unused sessions hold a token before another connection may take it"),
    number_setting(setting_id::max_sessions, "TOKENBRIDGE_MAX_SESSIONS", "64", 1, 1024,
                   "sessions one connection may hold; beyond them C_OpenSession answers CKR_SESSION_COUNT"),
    text_setting(setting_id::prompt, "TOKENBRIDGE_PROMPT", "pinentry",
                 "pinentry program asking the user (a name on the PATH or a path); none: no prompts"),
    number_setting(setting_id::prompt_timeout_ms, "TOKENBRIDGE_PROMPT_TIMEOUT_MS", "60000", 1000, 600000,
                   "time in ms a prompt waits for the user before it ends as a refusal"),
    number_setting(setting_id::trust_check_ms, "TOKENBRIDGE_TRUST_CHECK_MS", "60000", 0, day_ms,
                   "time in ms between the looks for new browser profiles to trust while `tokenbridge trust` is in "
                   "force; 0: none"),
}};

static_assert(rows_in_id_order(rows), "setting rows follow the order of setting_id");

bool parse_number(const std::string& text, long& number)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    number = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool is_choice(const setting_t& row, const std::string& value)
{
    for (const char* const* choice = row.choices; *choice != nullptr; ++choice) {
        if (value == *choice)
            return true;
    }
    return false;
}

std::string range_text(const setting_t& row)
{
    if (row.choices != nullptr) {
        std::string text = "one of ";
        for (const char* const* choice = row.choices; *choice != nullptr; ++choice)
            text += std::string(choice == row.choices ? "" : ", ") + *choice;
        return text;
    }
    if (!row.is_number)
        return "text";
    return std::to_string(row.min_value) + " to " + std::to_string(row.max_value);
}

}  // namespace

const std::array<setting_t, setting_count> setting_table = rows;

const setting_t& setting_of(setting_id id)
{
    return setting_table[static_cast<std::size_t>(id)];
}

settings_t::settings_t()
{
    for (const setting_t& row : setting_table) {
        const auto index = static_cast<std::size_t>(row.id);
        _texts[index] = row.fallback;
        if (row.is_number)
            parse_number(row.fallback, _numbers[index]);
    }
}

bool settings_t::read(std::string& error, const lookup_t& lookup)
{
    settings_t result(*this);
    for (const setting_t& row : setting_table) {
        const char* value = lookup(row.name);
        if (value != nullptr && *value != '\0' && !result.set(row.id, value, error))
            return false;
    }
    *this = result;
    return true;
}

bool settings_t::set(setting_id id, const std::string& value, std::string& error)
{
    const setting_t& row = setting_of(id);
    const auto index = static_cast<std::size_t>(id);
    long number = 0;
    if (row.is_number && !(parse_number(value, number) && number >= row.min_value && number <= row.max_value)) {
        error = std::string(row.name) + "=\"" + value + "\" is not a whole number from " + range_text(row);
        return false;
    }
    if (row.choices != nullptr && !is_choice(row, value)) {
        error = std::string(row.name) + "=\"" + value + "\" is not " + range_text(row);
        return false;
    }
    _texts[index] = value;
    _numbers[index] = number;
    return true;
}

// A number read as text, or text read as a number, is a slip in the caller: it would quietly
// give "" or 0 rather than the value.
long settings_t::number(setting_id id) const
{
    PUB_REQUIRE(setting_of(id).is_number);
    return _numbers[static_cast<std::size_t>(id)];
}

const std::string& settings_t::text(setting_id id) const
{
    PUB_REQUIRE(!setting_of(id).is_number);
    return _texts[static_cast<std::size_t>(id)];
}

std::string settings_help()
{
    std::ostringstream out;
    for (const setting_t& row : setting_table)
        out << "  " << row.name << " (default " << row.fallback << ", " << range_text(row) << ")\n      "
            << row.help << "\n";
    return out.str();
}
