#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

#include <string>
#include <vector>

class settings_t;

// Exit statuses of every command.
constexpr int exit_success = 0;
constexpr int exit_failure = 1;  // the command could not do its work (the reason is on standard error)
constexpr int exit_usage = 2;    // the command line was wrong

// One subcommand: `tokenbridge <name> <arguments>`. run receives the settings (read and checked
// before any command runs) and the words after the name, and returns the exit status.
struct command_t {
    const char* name;
    const char* arguments;  // shown after the name in the help text; "" for none
    const char* summary;
    int (*run)(const settings_t& settings, const std::vector<std::string>& args);
    std::string (*usage)() = nullptr;  // the text of `tokenbridge <name> --help`; null: made from the row
};

// Runs the command that argv names; no command at all serves.
int run_command_line(int argc, char** argv);

// Reports a wrong command line on standard error with the short usage; returns exit_usage.
int usage_error(const std::string& problem);

std::string help_text();
std::string version_text();

#endif
