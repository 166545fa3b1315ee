#ifndef ORIGIN_GATE_H
#define ORIGIN_GATE_H

#include <functional>
#include <map>
#include <set>
#include <string>

#include "origin_policy.h"
#include "prompt.h"

struct http_data_t;
class pub_socket_stream_t;

// Asks the user, in the desktop's prompt, whether a new origin may use the tokens (ask mode).
// The page's WebSocket upgrade completes and its connection is held: its requests wait, undispatched,
// while the prompt's own thread asks "Allow <origin> to use your security tokens?"; the answer
// comes back to the serving thread through the stream's post, which then serves or closes every
// page of that origin that waits. Pages of one origin share one prompt.
//   Allow:        the origin is approved (kept in approved-origins) and its pages are served.
//   Deny:         its pages are closed (1008); the refusal stands for the service's lifetime, so
//                 that a page cannot bring the prompt back by reconnecting until the user gives in.
//                 The service's own page can still approve it.
//   time limit:   its pages are closed (1008); a later page of it asks again.
//   unavailable:  the prompt could not be shown: its pages get the service's-own-page answer of
//                 old, and the origin waits there for approval.
// Everything but the prompt runs on the serving thread, under the stream's _data_locker. The
// stream must have stopped before the gate goes: an answer still on its way is then never run.
class origin_gate_t {
public:
    // How a held page ends: served (allowed) or closed with 1008 and `reason`.
    using answer_t = std::function<void(http_data_t* http, bool allowed, const std::string& reason)>;

    origin_gate_t(origin_policy_t& origins, prompt_t& prompt);
    origin_gate_t(const origin_gate_t&) = delete;
    origin_gate_t& operator=(const origin_gate_t&) = delete;

    void set_answer(answer_t answer) { _answer = std::move(answer); }

    // New origins are put to the user in a prompt (ask mode, and a prompt program is there).
    bool asks() const;
    // The user refused this origin in a prompt since the service started.
    bool refused(const std::string& origin) const;
    // Holds the page until the user has answered for its origin; asks unless a prompt for it is
    // queued or shown already.
    void hold(http_data_t* http, const std::string& origin, pub_socket_stream_t* stream);
    bool holds(http_data_t* http) const;
    // The page has gone: its answer, when it comes, finds nobody.
    void forget(http_data_t* http);

    static prompt_text_t question(const std::string& origin);
    static const char* const refusal_reason;
    static const char* const timeout_reason;
    static const char* const approve_on_page_reason;

private:
    void answered(const std::string& origin, prompt_result result);
    void release(const std::string& origin, bool allowed, const std::string& reason);

    origin_policy_t& _origins;
    prompt_t& _prompt;
    answer_t _answer;
    std::map<http_data_t*, std::string> _held;  // pages waiting, by the origin they wait for
    std::set<std::string> _asking;              // origins with a prompt queued or shown
    std::set<std::string> _refused;             // origins the user denied
};

#endif
