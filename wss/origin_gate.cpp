/*
 * Holds WebSocket pages of an unapproved origin while the user is asked in a desktop prompt, then
 * serves or closes them together. hold records each page under its origin in _held and starts at
 * most one prompt per origin, tracked in _asking. The prompt's callback posts the result onto the
 * stream, where answered updates the origin policy. release then hands every held page of that
 * origin to the callback given to set_answer. Refusals are kept in _refused for the object's
 * lifetime.
 */
#include "origin_gate.h"

#include <cstdio>

#include "pub_socket_stream_t.h"
#include "ws_trace.h"

const char* const origin_gate_t::refusal_reason = "the user refused this site";
const char* const origin_gate_t::timeout_reason = "the user refused this site (no answer in time)";
const char* const origin_gate_t::approve_on_page_reason = "origin not approved yet: approve it on the tokenbridge page";

origin_gate_t::origin_gate_t(origin_policy_t& origins, prompt_t& prompt) : _origins(origins), _prompt(prompt)
{
}

bool origin_gate_t::asks() const
{
    // Asking needs both ask mode in the policy and a prompt that can be started.
    return _origins.asks() && _prompt.startable();
}

bool origin_gate_t::refused(const std::string& origin) const
{
    return _refused.count(origin) != 0;
}

prompt_text_t origin_gate_t::question(const std::string& origin)
{
    return {"tokenbridge", "Allow " + origin + " to use your security tokens?", "", "Allow", "Deny"};
}

void origin_gate_t::hold(http_data_t* http, const std::string& origin, pub_socket_stream_t* stream)
{
    // Pages are keyed by pointer, so holding a page again replaces the origin it waits for.
    _held[http] = origin;
    // A page whose origin already has a prompt only joins _held.
    if (!_asking.insert(origin).second)
        return;
    std::printf("origin awaits the user's answer : %s\n", trace_escape(origin).c_str());
    // On the prompt's thread: only the stream, which outlives the prompt's answers, is touched there.
    _prompt.confirm_later(question(origin), [this, stream, origin](prompt_result result) {
        // `origin` and `result` are captured by value because the posted call runs later, on the
        // serving thread.
        stream->post([this, origin, result] { answered(origin, result); });
    });
}

bool origin_gate_t::holds(http_data_t* http) const
{
    return _held.count(http) != 0;
}

void origin_gate_t::forget(http_data_t* http)
{
    _held.erase(http);
}

void origin_gate_t::answered(const std::string& origin, prompt_result result)
{
    // Dropped from _asking first, so after a timeout or an unavailable prompt, a later hold of
    // this origin asks again.
    _asking.erase(origin);
    const std::string shown = trace_escape(origin);
    std::string error;
    switch (result) {
    case prompt_result::accepted:
        if (!_origins.approve(origin, error))
            std::printf("origin allowed by the user, but not kept : %s : %s\n", shown.c_str(), error.c_str());
        else
            std::printf("origin allowed by the user : %s\n", shown.c_str());
        // Pages are served even when approve fails, for example when the file cannot be written;
        // only the lasting approval is lost.
        release(origin, true, "");
        return;
    case prompt_result::refused:
        std::printf("origin refused by the user : %s\n", shown.c_str());
        _refused.insert(origin);
        _origins.forget_pending(origin);  // the user has been asked: it no longer waits
        release(origin, false, refusal_reason);
        return;
    case prompt_result::timed_out:
        std::printf("origin left unanswered by the user : %s\n", shown.c_str());
        // Unlike a refusal, a timeout adds nothing to _refused.
        _origins.forget_pending(origin);
        release(origin, false, timeout_reason);
        return;
    case prompt_result::unavailable:
        std::printf("origin awaits approval, the prompt could not be shown : %s\n", shown.c_str());
        // The origin stays pending in the policy, so the service's own page can still approve it.
        release(origin, false, approve_on_page_reason);
        return;
    }
}

void origin_gate_t::release(const std::string& origin, bool allowed, const std::string& reason)
{
    for (auto held = _held.begin(); held != _held.end();) {
        if (held->second != origin) {
            ++held;
            continue;
        }
        http_data_t* http = held->first;
        // The entry is erased before the callback runs, and erase returns the next iterator, so
        // the walk continues correctly. Without a callback set, the pages are simply dropped.
        held = _held.erase(held);
        if (_answer)
            _answer(http, allowed, reason);
    }
}
