#include "scripted_prompt.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include "child_process.h"

scripted_prompt_t::scripted_prompt_t(const std::vector<std::string>& answers)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tb-prompt-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    _dir = pattern;
    _wrapper = _dir + "/pinentry";
    _scenario = _dir + "/scenario";
    _record = _dir + "/record";
    std::ofstream(_wrapper) << "#!/bin/sh\nTB_PINENTRY_SCENARIO='" << _scenario << "' TB_PINENTRY_RECORD='" << _record
                            << "' exec '" << source_path("tests/support/scripted_pinentry") << "' \"$@\"\n";
    chmod(_wrapper.c_str(), 0700);
    set_answers(answers);
}

scripted_prompt_t::~scripted_prompt_t()
{
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
}

void scripted_prompt_t::set_answers(const std::vector<std::string>& answers)
{
    std::ofstream scenario(_scenario, std::ios::trunc);
    for (const std::string& answer : answers)
        scenario << answer << "\n";
}

std::vector<nlohmann::json> scripted_prompt_t::record() const
{
    std::vector<nlohmann::json> lines;
    std::ifstream record(_record);
    for (std::string line; std::getline(record, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::vector<std::string> scripted_prompt_t::shown(const std::string& command) const
{
    std::vector<std::string> texts;
    for (const nlohmann::json& line : record())
        if (line["command"] == command)
            texts.push_back(line["text"]);
    return texts;
}
