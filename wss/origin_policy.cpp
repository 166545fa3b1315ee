/*
 * Decides which WebSocket origins may use the service, in one of three modes set from the setting:
 * any, a fixed list, or ask, where approved origins live in a file. judge gives the verdict and,
 * in ask mode, queues new approvable origins in a bounded pending list. approve, remove and
 * forget_pending change the approved set and the pending list, and approve and remove write the
 * set through save. After construction, every access to _allowed and _pending holds _lock.
 */
#include "origin_policy.h"

#include "pub_log_t.h"
#include "public_t.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

const char* const not_asking = "origins are approved only when TOKENBRIDGE_ALLOWED_ORIGINS is ask!";

// Blanks, and the carriage return of a line written with CRLF ends.
std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The entries of a comma-separated list, trimmed; empty ones (a trailing comma) left out.
std::vector<std::string> listed_origins(const std::string& list)
{
    std::vector<std::string> origins;
    std::istringstream entries(list);
    std::string entry;
    // "a,,b," yields "a" and "b"; each kept entry is trimmed.
    while (std::getline(entries, entry, ','))
        if (!trimmed(entry).empty())
            origins.push_back(trimmed(entry));
    return origins;
}

}  // namespace

origin_policy_t::origin_policy_t(const std::string& setting, long port, std::string approved_file)
    : _own_ip("https://127.0.0.1:" + std::to_string(port)),
      _own_name("https://localhost:" + std::to_string(port)),
      _file(std::move(approved_file))
{
    std::string value = trimmed(setting);
    // An empty setting or "*" leaves the default mode, any.
    if (value == "*" || value.empty())
        return;
    // The match is exact: "Ask" becomes a one-entry list.
    if (value == "ask") {
        _mode = mode_t::ask;
        load();
        return;
    }
    _mode = mode_t::list;
    // Entries are not checked here; a duplicate collapses in the set. setting_problem reports
    // malformed entries.
    for (const std::string& origin : listed_origins(value))
        _allowed.insert(origin);
}

std::string origin_policy_t::setting_problem(const std::string& setting)
{
    const std::string value = trimmed(setting);
    // An empty setting lists no entries and so gives no problem.
    if (value == "*" || value == "ask")
        return "";
    for (const std::string& origin : listed_origins(value))
        if (!well_formed(origin))
            return "TOKENBRIDGE_ALLOWED_ORIGINS: \"" + escape_for_log(origin) +
                   "\" is not an origin (scheme://host[:port], such as https://bank.example); "
                   "give *, ask or a comma-separated list of origins";
    return "";
}

bool origin_policy_t::well_formed(const std::string& origin)
{
    static const std::regex form(R"([a-z][a-z0-9+.-]*://[A-Za-z0-9.\-]+(:[0-9]{1,5})?|[a-z][a-z0-9+.-]*://\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?)");
    // The length test comes first, so the regex never runs on input over 255 characters.
    return origin.size() <= 255 && std::regex_match(origin, form);
}

bool origin_policy_t::approvable(const std::string& origin)
{
    static const std::regex loopback(R"(http://(localhost|127\.0\.0\.1)(:[0-9]{1,5})?)");
    return well_formed(origin) && (origin.compare(0, 8, "https://") == 0 || std::regex_match(origin, loopback));
}

bool origin_policy_t::is_own(const std::string& origin) const
{
    // An exact string match: another port, or a trailing slash, is not the service's own page.
    return origin == _own_ip || origin == _own_name;
}

origin_policy_t::verdict_t origin_policy_t::judge(const std::string& origin)
{
    // Read without the lock, since _mode, _own_ip and _own_name are set only in the constructor.
    if (origin.empty() || is_own(origin) || _mode == mode_t::any)
        return verdict_t::allowed;
    std::lock_guard<std::mutex> locked(_lock);
    if (_allowed.count(origin) != 0)
        return verdict_t::allowed;
    if (_mode == mode_t::list || !approvable(origin))
        return verdict_t::forbidden;
    // An origin that already waits gets needs_approval again without being queued twice.
    if (std::find(_pending.begin(), _pending.end(), origin) != _pending.end())
        return verdict_t::needs_approval;
    // With 32 origins waiting, a newcomer gets pending_full and is not stored.
    if (_pending.size() >= max_pending)
        return verdict_t::pending_full;
    _pending.push_back(origin);
    return verdict_t::needs_approval;
}

std::vector<std::string> origin_policy_t::pending() const
{
    std::lock_guard<std::mutex> locked(_lock);
    return {_pending.begin(), _pending.end()};
}

std::vector<std::string> origin_policy_t::approved() const
{
    std::lock_guard<std::mutex> locked(_lock);
    return {_allowed.begin(), _allowed.end()};
}

bool origin_policy_t::approve(const std::string& origin, std::string& error)
{
    if (!asks()) {
        error = not_asking;
        return false;
    }
    if (!well_formed(origin)) {
        error = "not an origin!";
        return false;
    }
    if (!approvable(origin)) {
        error = "only https:// origins, and http:// ones of localhost or 127.0.0.1, can be approved!";
        return false;
    }
    std::lock_guard<std::mutex> locked(_lock);
    // `added` is false when the origin was approved already.
    bool added = _allowed.insert(origin).second;
    if (!save(error)) {
        // Rolled back only when this call added it, so a failed save never drops an earlier
        // approval.
        if (added)
            _allowed.erase(origin);
        return false;
    }
    // The origin leaves the pending list only once the save has succeeded.
    _pending.erase(std::remove(_pending.begin(), _pending.end(), origin), _pending.end());
    return true;
}

bool origin_policy_t::remove(const std::string& origin, std::string& error)
{
    if (!asks()) {
        error = not_asking;
        return false;
    }
    std::lock_guard<std::mutex> locked(_lock);
    // Leaves the pending list even when it was never approved, and even if the save below fails.
    _pending.erase(std::remove(_pending.begin(), _pending.end(), origin), _pending.end());
    // An origin that was not approved returns true without writing the file.
    if (_allowed.erase(origin) == 0)
        return true;
    if (save(error))
        return true;
    // Restored after a failed save, so the set matches the file.
    _allowed.insert(origin);
    return false;
}

void origin_policy_t::forget_pending(const std::string& origin)
{
    std::lock_guard<std::mutex> locked(_lock);
    _pending.erase(std::remove(_pending.begin(), _pending.end(), origin), _pending.end());
}

// Lines that are not origins that could be approved (edited by hand, say) are left out, and said so.
void origin_policy_t::load()
{
    // A missing or unreadable file yields no lines and an empty set, silently.
    std::ifstream file(_file);
    std::string line;
    for (size_t number = 1; std::getline(file, line); ++number) {
        const std::string origin = trimmed(line);
        // Only approvable lines are kept; duplicates collapse in the set.
        if (approvable(origin))
            _allowed.insert(origin);
        else if (!origin.empty())
            g_log.write(log_t::L_WARN, "%s: line %zu is not an origin that can be approved; left out", _file.c_str(),
                        number);
    }
}

// Written to a new file that then replaces the old one, so that a crash never leaves half a list.
bool origin_policy_t::save(std::string& error) const
{
    std::string text;
    // The set's order gives sorted lines, each ending in a newline; an empty set writes an empty
    // file.
    for (const std::string& origin : _allowed)
        text += origin + "\n";
    if (replace_file(_file, text, 0600))
        return true;
    error = "the approved origins could not be saved!";
    return false;
}
