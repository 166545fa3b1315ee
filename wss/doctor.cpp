// `tokenbridge doctor`: what a user needs working, checked in one run, with what to do about each fault.
#include "doctor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "command_line.h"
#include "local_cert.h"
#include "module_policy.h"
#include "nss_trust.h"
#include "pub_settings.h"
#include "ws_reply.h"

namespace {

using state_t = check_t::state_t;

// Within this many days of its end the certificate counts as a fault: `tokenbridge cert` renews it then.
constexpr long renew_within_days = 30;
// Passed to reach_service as the bound for connecting and, through the socket timeouts set in
// connect_within, for each read and write of the TLS handshake.
constexpr std::chrono::milliseconds service_limit(3000);
// A card reader read at a module's start may take seconds; a hung one must not hold the doctor.
constexpr std::chrono::milliseconds module_limit(15000);
// How long collect waits for the child that lists pcscd's readers before killing it; pcsc_readers
// then reports a timeout.
constexpr std::chrono::milliseconds pcsc_limit(5000);

// Shared by the expired and the near-expiry rows of certificate_check, so both give the same three
// steps.
const char* const renew_fix = "run `tokenbridge cert --renew`, then `tokenbridge trust`, and restart the service";

// Builds a row in check_t's member order (area, subject, state, detail, fix); an ok row carries no
// fix, so the table prints no fix line for it.
check_t ok(std::string area, std::string subject, std::string detail)
{
    return {std::move(area), std::move(subject), state_t::ok, std::move(detail), ""};
}

// The fix is optional here: an info row with an empty fix gets no fix line in the table and "" in
// the JSON.
check_t info(std::string area, std::string subject, std::string detail, std::string fix = "")
{
    return {std::move(area), std::move(subject), state_t::info, std::move(detail), std::move(fix)};
}

// The fix is a required parameter, which keeps check_t's rule that every failure says what to do.
check_t fail(std::string area, std::string subject, std::string detail, std::string fix)
{
    return {std::move(area), std::move(subject), state_t::fail, std::move(detail), std::move(fix)};
}

// Anything other than ok or info is named "fail"; the table and the JSON both use these names.
const char* state_name(state_t state)
{
    return state == state_t::ok ? "ok" : state == state_t::info ? "info" : "fail";
}

// Null when the file cannot be opened or holds no PEM certificate; OpenSSL's error queue is
// cleared either way, so a later ERR_get_error in this thread does not pick up this failure.
openssl_ptr<X509> read_certificate(const std::string& path)
{
    openssl_ptr<BIO> file(BIO_new_file(path.c_str(), "r"));
    openssl_ptr<X509> cert(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

// Whole days from now to `time`; negative once it has passed.
long days_until(const ASN1_TIME* time)
{
    // ASN1_TIME_diff with a null start measures from the current time and gives days and seconds
    // of the same sign; a failure to compare is treated as already expired.
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, time) != 1)
        return -1;
    // A part day in the past also counts as expired: days 0 and seconds -3600 give min(0, -1) =
    // -1, days -3 stay -3, while days 0 and seconds +5000 give 0.
    return days < 0 || seconds < 0 ? std::min(days, -1) : days;
}

// Fails when the file is missing or unreadable, expired, or within renew_within_days: 12 days left
// gives fail "expires in 12 days", 200 gives ok "valid for 200 more days".
check_t certificate_check(const local_cert_files_t& files)
{
    const openssl_ptr<X509> cert = read_certificate(files.cert);
    if (!cert)
        return fail("certificate", files.cert, "missing or not a PEM certificate", "run `tokenbridge cert`");
    const long days = days_until(X509_get0_notAfter(cert.get()));
    if (days < 0)
        return fail("certificate", files.cert, "expired", renew_fix);
    if (days < renew_within_days)
        return fail("certificate", files.cert, "expires in " + std::to_string(days) + " days", renew_fix);
    return ok("certificate", files.cert, "valid for " + std::to_string(days) + " more days");
}

// Tells two failures apart by `refused`: when no connection was made the fix is to start the
// service; otherwise something answered but the TLS check failed, and the fix is a restart with
// the current certificate.
check_t service_check(const settings_t& settings, const std::string& ca_file)
{
    const std::string& address = settings.text(setting_id::address);
    const int port = static_cast<int>(settings.number(setting_id::port));
    // Only shown as the row's subject; reach_service gets the address and port themselves.
    const std::string where = "https://" + address + ":" + std::to_string(port) + "/";
    bool refused = false;
    const std::string problem = reach_service(address, port, ca_file, service_limit, refused);
    if (problem.empty())
        return ok("service", where, "answers over TLS with a certificate of the local CA");
    if (refused)
        return fail("service", where, problem,
                    "start it: `systemctl --user start tokenbridge.socket` (the package), or `tokenbridge` in a "
                    "terminal; TOKENBRIDGE_ADDRESS and TOKENBRIDGE_PORT must match the service's");
    return fail("service", where, problem,
                "restart the service so that it serves the certificate of `tokenbridge cert`, then run "
                "`tokenbridge trust`");
}

// Checks in order, and the first fault wins: a problem nss_databases reported, no cert9.db in the
// folder, no usable CA (only info, since trust cannot be judged), then whether the database holds
// the CA.
check_t browser_check(const nss_database_t& db, X509* ca)
{
    const std::string subject = db.browser + " " + db.dir;
    if (!db.problem.empty())
        return fail("browser", subject, db.problem,
                    "a folder that is not this account's own is never written: remove it from profiles.ini, or make "
                    "it yours and run `tokenbridge trust`");
    struct stat file{};
    if (::stat((db.dir + "/cert9.db").c_str(), &file) != 0)
        return fail("browser", subject, "has no certificate database yet", "run `tokenbridge trust`");
    if (ca == nullptr)
        return info("browser", subject, "not checked: there is no usable local CA");
    if (!database_holds(db.dir, ca))
        return fail("browser", subject, "does not trust the local CA",
                    "run `tokenbridge trust`, then restart the browser");
    return ok("browser", subject, "trusts the local CA");
}

// Pushes three rows in order (service, server certificate, local CA) and hands the CA it read back
// through `ca` for browser_checks; the service row can come first because it needs only the CA
// file's path.
void certificate_checks(const settings_t& settings, std::vector<check_t>& checks, local_ca_t& ca)
{
    const local_cert_files_t files = local_cert_files(data_directory(settings));
    checks.push_back(service_check(settings, files.ca));
    checks.push_back(certificate_check(files));
    ca = read_local_ca(files.ca);
    if (!ca.cert)
        checks.push_back(fail("certificate", files.ca, "the local CA is missing", "run `tokenbridge cert`"));
    else if (!ca.problem.empty())
        checks.push_back(fail("certificate", files.ca, "not a CA for 127.0.0.1 and localhost alone: " + ca.problem,
                              "run `tokenbridge cert --renew`, then `tokenbridge trust`"));
    else
        checks.push_back(ok("certificate", files.ca, "a CA for 127.0.0.1 and localhost alone"));
}

void browser_checks(const local_ca_t& ca, std::vector<check_t>& checks)
{
    std::string output;
    // An exit status of 127 from certutil is taken as the tool not found, giving a single fail row
    // instead of one per browser.
    if (run_certutil({"-H"}, output) == 127) {
        checks.push_back(fail("browser", "certutil", "not found: the browsers' databases cannot be read",
                              "install the package libnss3-tools"));
        return;
    }
    // A CA with a problem is passed as null, so each browser row becomes info rather than a trust
    // test against an unsuitable CA.
    X509* usable = ca.problem.empty() ? ca.cert.get() : nullptr;
    for (const nss_database_t& db : nss_databases(browser_homes_t::from_environment()))
        checks.push_back(browser_check(db, usable));
}

// Joins with ", " between items: {"a", "b"} gives "a, b", and an empty list gives "".
std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// A load problem fails only the start-up module; any other module's problem is info, since only a
// page picking it is affected. Without a problem, tokens {"A (slot 0)"} and 2 empty slots give ok
// "tokens: A (slot 0); 2 empty slot(s)", and no token at all is info.
check_t module_row(const module_look_t& look, bool startup)
{
    if (!look.problem.empty()) {
        if (!startup)
            return info("module", look.path, "it " + look.problem + " (a page that picks it gets an error)");
        return fail("module", look.path, "the start-up module " + look.problem,
                    "set TOKENBRIDGE_MODULE to your token's module (a unit override for the package: "
                    "`systemctl --user edit tokenbridge.service`, Environment=TOKENBRIDGE_MODULE=...)");
    }
    const std::string empty = look.empty_slots == 0 ? "" : std::to_string(look.empty_slots) + " empty slot(s)";
    if (look.tokens.empty())
        return info("module", look.path, "no token" + (empty.empty() ? "" : ": " + empty),
                    "insert or initialise a token to use this module");
    return ok("module", look.path, "tokens: " + joined(look.tokens) + (empty.empty() ? "" : "; " + empty));
}

// Probes the start-up module first, then each listed module whose path differs from it, all in one
// look_at_modules call under module_limit; if no module loads, or there was none to look at, a
// final fail row is added.
void module_checks(const settings_t& settings, std::vector<check_t>& checks)
{
    const module_places places{settings.text(setting_id::module), settings.text(setting_id::module_dirs)};
    checks.push_back(info("module", "places",
                          "start-up module (TOKENBRIDGE_MODULE) " + places.startup + "; folders (TOKENBRIDGE_MODULE_DIRS) " +
                              places.dirs + "; p11-kit registry " + places.registry.package_dir + ", " +
                              places.registry.system_dir +
                              (places.registry.user_dir.empty() ? "" : ", " + places.registry.user_dir)));
    std::vector<std::string> paths;
    if (places.startup.empty())
        checks.push_back(info("module", "start-up module", "none set: pages name the module they use"));
    else
        paths.push_back(places.startup);
    for (const listed_module& module : list_modules(places)) {
        if (module.path != places.startup)
            paths.push_back(module.path);
    }
    bool any = false;
    for (const module_look_t& look : look_at_modules(paths, places.startup, places.dirs, module_limit)) {
        checks.push_back(module_row(look, look.path == places.startup));
        // `any` turns true at the first module looked at without a problem, even one with no
        // token.
        any = any || look.problem.empty();
    }
    if (!any)
        checks.push_back(fail("module", "found", "no PKCS#11 module can be loaded",
                              "install your token's module (or softhsm2 to try), or name it in TOKENBRIDGE_MODULE"));
}

// pcsc-lite's socket, where a client library finds pcscd (or systemd's socket for it).
std::string pcscd_socket()
{
    // A set, non-empty PCSCLITE_CSOCK_NAME overrides the default socket path.
    const char* set = std::getenv("PCSCLITE_CSOCK_NAME");
    return set != nullptr && *set != '\0' ? set : "/run/pcscd/pcscd.comm";
}

bool socket_answers(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep room for the terminating zero, which the zeroed address supplies, so a
    // path of its full size is refused.
    if (path.size() >= sizeof(address.sun_path))
        return false;
    path.copy(address.sun_path, path.size());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means something listens; the connection is closed at once without
    // sending anything.
    const bool answers = sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (sock >= 0)
        ::close(sock);
    return answers;
}

// Never adds a fail row. Each early return pushes exactly one info row, and returning the void
// push_back ends the function there.
void pcscd_checks(std::vector<check_t>& checks)
{
    if (::access("/usr/sbin/pcscd", X_OK) != 0)
        return checks.push_back(info("pcscd", "/usr/sbin/pcscd", "not installed; needed only for smart cards and USB tokens "
                                                                 "that speak CCID"));
    const std::string socket = pcscd_socket();
    if (!socket_answers(socket))
        return checks.push_back(info("pcscd", socket, "installed, not running",
                                     "`sudo systemctl enable --now pcscd.socket` for a smart-card reader"));
    std::vector<std::string> readers;
    std::string problem;
    // Runs the reader listing in a child under pcsc_limit; false carries the reason in problem.
    if (!pcsc_readers(readers, problem, pcsc_limit))
        return checks.push_back(info("pcscd", socket, "running; readers unknown: " + problem));
    if (readers.empty())
        return checks.push_back(info("pcscd", socket, "running, no reader connected"));
    checks.push_back(ok("pcscd", socket, "readers: " + joined(readers)));
}

void note_checks(std::vector<check_t>& checks)
{
    checks.push_back(info("note", "Chromium",
                          "a page of another site needs the \"loopback-network\" permission (Local Network Access), "
                          "asked from a click; in an iframe, allow=\"loopback-network\"; the service's own page needs none"));
    checks.push_back(info("note", "Firefox",
                          "knows the \"loopback-network\" permission: the permission query answers \"prompt\"; "
                          "pages on loopback (the service's own page) reach the service without asking"));
}

// Escapes through json_escape_text and adds the surrounding quotes, so an empty fix becomes "".
std::string json_text(const std::string& text)
{
    return "\"" + json_escape_text(text) + "\"";
}

}  // namespace

// Each row starts with a head of the state padded to 5 columns and the area padded to 12, then the
// subject; detail and fix follow on lines indented by 18 spaces so they line up under the subject,
// e.g. "fail  browser     " then the database. A closing line counts the failures.
std::string doctor_table(const std::vector<check_t>& checks)
{
    std::string table;
    for (const check_t& check : checks) {
        char head[64];
        // An area too long for the 64-byte buffer is cut short rather than overflowing it.
        std::snprintf(head, sizeof(head), "%-5s %-12s", state_name(check.state), check.area.c_str());
        table += std::string(head) + check.subject + "\n      " + std::string(12, ' ') + check.detail + "\n";
        if (!check.fix.empty())
            table += "      " + std::string(12, ' ') + "fix: " + check.fix + "\n";
    }
    int failed = 0;
    for (const check_t& check : checks)
        failed += check.state == state_t::fail ? 1 : 0;
    table += failed == 0 ? "Nothing failed.\n" : std::to_string(failed) + " check(s) failed.\n";
    return table;
}

// "ok" is false as soon as one row fails; every row carries all five keys, with the fix as "" when
// there is none.
std::string doctor_json(const std::vector<check_t>& checks)
{
    std::string rows;
    bool all_ok = true;
    for (const check_t& check : checks) {
        rows += (rows.empty() ? "" : ",") + std::string("{\"area\":") + json_text(check.area) +
                ",\"subject\":" + json_text(check.subject) + ",\"state\":\"" + state_name(check.state) +
                "\",\"detail\":" + json_text(check.detail) + ",\"fix\":" + json_text(check.fix) + "}";
        all_ok = all_ok && check.state != state_t::fail;
    }
    return std::string("{\"ok\":") + (all_ok ? "true" : "false") + ",\"checks\":[" + rows + "]}\n";
}

// Accepts no argument, "--json" alone, or "--help"/"-h" alone; anything else is a usage error with
// exit_usage. The checks run in a fixed order, with certificate_checks filling the CA that
// browser_checks needs, and the whole report is printed before the exit status, which is
// exit_failure when any row failed.
int doctor_command(const settings_t& settings, const std::vector<std::string>& args)
{
    const bool json = args.size() == 1 && args[0] == "--json";
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("usage: tokenbridge doctor [--json]\n"
                    "Checks the service, its certificate, the browsers' trust, the modules and pcscd;\n"
                    "exit status 0 when nothing failed, 1 otherwise.\n");
        return exit_success;
    }
    if (!args.empty() && !json)
        return usage_error("doctor takes only --json");
    std::vector<check_t> checks;
    local_ca_t ca;
    certificate_checks(settings, checks, ca);
    browser_checks(ca, checks);
    module_checks(settings, checks);
    pcscd_checks(checks);
    note_checks(checks);
    const std::string text = json ? doctor_json(checks) : doctor_table(checks);
    std::fputs(text.c_str(), stdout);
    for (const check_t& check : checks) {
        if (check.state == state_t::fail)
            return exit_failure;
    }
    return exit_success;
}
