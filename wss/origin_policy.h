#ifndef ORIGIN_POLICY_H
#define ORIGIN_POLICY_H

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Which web pages may use the service, by the Origin their browser sends with the WebSocket
// handshake (TOKENBRIDGE_ALLOWED_ORIGINS):
//   "*"                every page;
//   a list             "https://a.example,https://b.example": only those exact origins;
//   "ask"              origins the user approved on the service's own page; a new origin is
//                      refused and remembered as pending until the user approves or removes it.
//                      Only https:// origins, and http:// ones of localhost or 127.0.0.1, can be
//                      approved; others are refused outright. A full pending list refuses
//                      newcomers rather than drop an origin that waits, so that a flood of new
//                      origins cannot push out the one the user is about to approve.
// The service's own page (https://127.0.0.1:PORT or https://localhost:PORT) is always allowed,
// and so is a client that sends no Origin at all: browsers always send one, so it is no page.
// Approved origins are kept one per line in the file given, written whole on every change.
// The object locks itself: handshakes and requests may come from different threads.
class origin_policy_t {
public:
    enum class verdict_t {
        allowed,
        forbidden,
        needs_approval,  // pending: the user may approve it
        pending_full,    // new, but max_pending origins wait already: refused, not remembered
    };

    origin_policy_t(const std::string& setting, long port, std::string approved_file);
    origin_policy_t(const origin_policy_t&) = delete;
    origin_policy_t& operator=(const origin_policy_t&) = delete;

    // The verdict for a handshake's Origin ("" when it sent none); in ask mode a new origin that
    // can be approved is added to the pending ones while fewer than max_pending wait.
    verdict_t judge(const std::string& origin);
    bool is_own(const std::string& origin) const;
    bool asks() const { return _mode == mode_t::ask; }

    std::vector<std::string> pending() const;
    // The approved origins in ask mode, the listed ones in list mode, none for "*".
    std::vector<std::string> approved() const;
    // Ask mode only. False with `error` set when the origin is malformed, cannot be approved or
    // cannot be saved.
    bool approve(const std::string& origin, std::string& error);
    bool remove(const std::string& origin, std::string& error);
    // The origin no longer waits for approval (the user was asked in a prompt); approved ones stay.
    void forget_pending(const std::string& origin);

    // scheme://host[:port], as browsers write origins (not "null", no path, no white space).
    static bool well_formed(const std::string& origin);
    // A well-formed origin whose pages cannot be changed on the way: https://, or http:// of
    // localhost or 127.0.0.1 (any port).
    static bool approvable(const std::string& origin);
    // Why the TOKENBRIDGE_ALLOWED_ORIGINS value cannot be used (one line naming the first entry
    // that is not an origin), or empty when it can.
    static std::string setting_problem(const std::string& setting);

    static constexpr size_t max_pending = 32;

private:
    enum class mode_t { any, list, ask };

    void load();
    bool save(std::string& error) const;

    mode_t _mode = mode_t::any;
    std::string _own_ip;
    std::string _own_name;
    std::string _file;
    mutable std::mutex _lock;
    std::set<std::string> _allowed;  // the list, or the approved origins
    std::deque<std::string> _pending;
};

#endif
