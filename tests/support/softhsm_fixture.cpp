#include "softhsm_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
        std::filesystem::create_directory(_dir + "/tokens");
        std::ofstream(_conf_path) << "directories.tokendir = " << _dir << "/tokens\n"
                                  << "objectstore.backend = file\n"
                                  << "log.level = ERROR\n"
                                  << "slots.removable = false\n";
        setenv("SOFTHSM2_CONF", _conf_path.c_str(), 1);
        init_token();
        make_certificate();
        import_objects();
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

void softhsm_fixture_t::init_token()
{
    std::string output = run_command("softhsm2-util --init-token --free --label " + shell_quote(_options.token_label) +
                                      " --so-pin " + shell_quote(_options.so_pin) + " --pin " +
                                      shell_quote(_options.user_pin));
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("reassigned to slot ([0-9]+)")))
        throw std::runtime_error("softhsm_fixture_t: no slot in softhsm2-util output:\n" + output);
    _slot_id = std::stoul(match[1]);
}

void softhsm_fixture_t::make_certificate()
{
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout " + shell_quote(_key_pem_path) +
                " -out " + shell_quote(_cert_pem_path) + " -subj " + shell_quote(_options.cert_subject) +
                " -set_serial 0x" + _options.cert_serial);
    run_command("openssl x509 -in " + shell_quote(_cert_pem_path) + " -outform DER -out " +
                shell_quote(_cert_der_path));
}

void softhsm_fixture_t::import_objects()
{
    run_command("softhsm2-util --import " + shell_quote(_key_pem_path) + " --token " +
                shell_quote(_options.token_label) + " --label " + shell_quote(_options.cert_label) + " --id " +
                _cert_id_hex + " --pin " + shell_quote(_options.user_pin));
    if (!_options.with_certificate)
        return;
    run_command(std::string("pkcs11-tool --module ") + module_path + " --slot " + std::to_string(_slot_id) +
                " --login --pin " + shell_quote(_options.user_pin) + " --write-object " +
                shell_quote(_cert_der_path) + " --type cert --id " + _cert_id_hex + " --label " +
                shell_quote(_options.cert_label));
}
