#ifndef SCRIPTED_PROMPT_H
#define SCRIPTED_PROMPT_H

// tests/support/scripted_pinentry behind a wrapper script of a test's own directory: the answers
// it gives come from the scenario set here, what it was shown is read back from its record.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

class scripted_prompt_t {
public:
    // A fresh directory holding the wrapper, the scenario (one answer per line) and the record.
    explicit scripted_prompt_t(const std::vector<std::string>& answers = {});
    ~scripted_prompt_t();
    scripted_prompt_t(const scripted_prompt_t&) = delete;
    scripted_prompt_t& operator=(const scripted_prompt_t&) = delete;

    // What TOKENBRIDGE_PROMPT names.
    const std::string& program() const { return _wrapper; }
    void set_answers(const std::vector<std::string>& answers);
    // Every line recorded so far, oldest first.
    std::vector<nlohmann::json> record() const;
    // The texts of one command (such as "SETDESC"), in the order shown.
    std::vector<std::string> shown(const std::string& command) const;

private:
    std::string _dir;
    std::string _wrapper;
    std::string _scenario;
    std::string _record;
};

#endif
