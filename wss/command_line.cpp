/*
 * Runs tokenbridge's command line. The help and version options are answered without reading
 * settings. A first word that starts with a dash, or that names no row of the command table, is a
 * usage error. Otherwise the named command, or serve when no word is given, runs with freshly read
 * settings. A command's --help prints either the command's own usage or one built from its table
 * row.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

#include "doctor.h"
#include "local_cert.h"
#include "nss_trust.h"
#include "pub_settings.h"
#include "serve.h"
#include "token_command.h"

namespace {

// Every subcommand, one row each, in the order the help text lists them.
const command_t commands[] = {
    {"serve", "", "serve web pages on the secure WebSocket endpoint (what tokenbridge does without a command)", serve},
    {"cert", "[--renew]", "make the local certificate authority and the server certificate in the data directory",
     cert_command},
    {"trust", "[--remove]", "make the browsers of this user trust the local certificate authority", trust_command},
    {"doctor", "[--json]", "check the service, its certificate, the browsers' trust, the modules and pcscd",
     doctor_command},
    {"token", "ROUTINE --module PATH (--slot ID | --token LABEL) [--bits N]",
     "provision or self-test a token (PIN from TOKENBRIDGE_PIN or the terminal)",
     [](const settings_t& settings, const std::vector<std::string>& args) {
         // Adapts run_token_command to the table's signature, passing it the PIN, module and
         // module-directory settings.
         return run_token_command(args, settings.text(setting_id::pin),
                                  {settings.text(setting_id::module), settings.text(setting_id::module_dirs)});
     },
     token_command_usage},
};

// Heads the help text and follows every usage error.
const char* const usage_line = "Usage: tokenbridge [COMMAND [ARGUMENTS]] | --help | --version";

// A linear search for an exact name; nullptr means the command is unknown.
const command_t* find_command(const std::string& name)
{
    for (const command_t& command : commands) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

std::string commands_help()
{
    std::string text = "Commands:\n";
    for (const command_t& command : commands) {
        std::string head = std::string("  ") + command.name;
        if (*command.arguments != '\0')
            head += std::string(" ") + command.arguments;
        // Pads each head to 24 columns so that the summaries line up, with at least two blanks
        // after a longer head. "  serve" has 7 characters and gets 17 blanks, while the token
        // row's long head gets just two.
        head.resize(std::max<size_t>(head.size() + 2, 24), ' ');
        text += head + command.summary + "\n";
    }
    return text;
}

// Every command answers --help alone with its usage and status 0, before any setting is read.
bool asks_for_help(const std::vector<std::string>& args)
{
    // Only a lone --help or -h counts; with other words, the command receives it as an ordinary
    // argument.
    return args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
}

std::string command_usage(const command_t& command)
{
    // A command's own usage function, such as the token row's, takes precedence over the generated
    // usage text.
    if (command.usage != nullptr)
        return command.usage();
    std::string line = std::string("Usage: tokenbridge ") + command.name;
    if (*command.arguments != '\0')
        line += std::string(" ") + command.arguments;
    std::string summary = command.summary;
    // Capitalises the summary's first letter for the usage text, so "serve web pages..." becomes
    // "Serve web pages...".
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    return line + "\n\n" + summary + ".\nSettings: tokenbridge --help.\n";
}

int print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    // A failed flush of stdout turns into exit_failure even though the text was handed over.
    return std::fflush(stdout) == 0 ? exit_success : exit_failure;
}

// A bad value stops every command: working with a default the user did not choose would hide it.
int run_with_settings(const command_t& command, const std::vector<std::string>& args)
{
    settings_t settings;
    std::string error;
    // Reached only after the command is chosen and --help is handled, so a bad setting never
    // blocks help.
    if (!settings.read(error)) {
        std::fprintf(stderr, "tokenbridge: %s\n", error.c_str());
        return exit_failure;
    }
    return command.run(settings, args);
}

}  // namespace

int usage_error(const std::string& problem)
{
    // Prints the problem, the usage line and a pointer to --help, all on stderr.
    std::fprintf(stderr, "tokenbridge: %s\n%s\nTry \"tokenbridge --help\" for more information.\n", problem.c_str(),
                 usage_line);
    return exit_usage;
}

std::string version_text()
{
    // TOKENBRIDGE_VERSION must expand to a string literal, since it is pasted between literals.
    return "tokenbridge " TOKENBRIDGE_VERSION "\n";
}

std::string help_text()
{
    return std::string(usage_line) + "\n\n"
           "Lets web pages in a local browser use a USB cryptographic token through its PKCS#11 module,\n"
           "over secure WebSocket connections on the loopback address.\n\n" +
           commands_help() +
           "\nOptions:\n"
           "  -h, --help            show this help and exit\n"
           "  COMMAND --help        show that command's usage and exit\n"
           "  -V, --version         show the version and exit\n"
           "\nSettings (environment variables, read once at start; an unset or empty one keeps its default):\n" +
           settings_help();
}

int run_command_line(int argc, char** argv)
{
    // Drops argv[0]. std::min keeps the start inside argv when argc is 0, which leaves words
    // empty.
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    if (words.empty())
        return run_with_settings(*find_command("serve"), words);
    const std::string& first = words.front();
    if (first == "--help" || first == "-h")
        return words.size() == 1 ? print(help_text()) : usage_error("--help takes no arguments");
    if (first == "--version" || first == "-V")
        return words.size() == 1 ? print(version_text()) : usage_error("--version takes no arguments");
    // An empty first word is not treated as an option: it falls through to the lookup and is
    // reported as an unknown command "".
    if (!first.empty() && first[0] == '-')
        return usage_error("unknown option \"" + first + "\"");
    const command_t* command = find_command(first);
    if (command == nullptr)
        return usage_error("unknown command \"" + first + "\"");
    const std::vector<std::string> args(std::next(words.begin()), words.end());
    if (asks_for_help(args))
        return print(command_usage(*command));
    return run_with_settings(*command, args);
}
