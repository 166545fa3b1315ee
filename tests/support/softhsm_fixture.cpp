#include "softhsm_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <vector>

namespace {

std::string make_temp_dir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tb-softhsm-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("softhsm_fixture_t: cannot create a directory from " + pattern);
    return buffer.data();
}

// `text` as one single-quoted shell word.
std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What the command line wrote to standard output and standard error; throws unless it exits with 0.
std::string run_command(const std::string& command)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run: " + command);
    std::string output;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + command + "\n" + output);
    return output;
}

}  // namespace

softhsm_fixture_t::softhsm_fixture_t(softhsm_options_t options) : _options(std::move(options))
{
    _dir = make_temp_dir();
    _conf_path = _dir + "/softhsm2.conf";
    _cert_pem_path = _dir + "/signer.crt";
    _cert_der_path = _dir + "/signer.der";
    _key_pem_path = _dir + "/signer.key";

    const char* previous = std::getenv("SOFTHSM2_CONF");
    _had_conf = previous != nullptr;
    _previous_conf = previous ? previous : "";
    try {
        make_token();
        setenv("SOFTHSM2_CONF", _conf_path.c_str(), 1);
    } catch (...) {
        clean_up();
        throw;
    }
}

softhsm_fixture_t::~softhsm_fixture_t()
{
    clean_up();
}

void softhsm_fixture_t::clean_up()
{
    if (_had_conf)
        setenv("SOFTHSM2_CONF", _previous_conf.c_str(), 1);
    else
        unsetenv("SOFTHSM2_CONF");
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
}

// The one script that makes test tokens (scripts/run uses it for the demo token too).
void softhsm_fixture_t::make_token()
{
    std::string command = shell_quote(TB_SOURCE_DIR "/scripts/softhsm-token") + " " + shell_quote(_dir) +
                          " --label " + shell_quote(_options.token_label) + " --pin " + shell_quote(_options.user_pin) +
                          " --so-pin " + shell_quote(_options.so_pin) + " --object-label " +
                          shell_quote(_options.cert_label) + " --subject " + shell_quote(_options.cert_subject) +
                          " --serial " + shell_quote(_options.cert_serial) + " --id " + _cert_id_hex;
    if (!_options.with_certificate)
        command += " --no-cert";
    const std::string output = run_command(command);
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("([0-9]+)\\s*$")))
        throw std::runtime_error("softhsm_fixture_t: no slot in the token script's output:\n" + output);
    _slot_id = std::stoul(match[1]);
}
