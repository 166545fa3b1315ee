#include "local_cert.h"

#include "tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "command_line.h"
#include "openssl_owners.h"
#include "pub_settings.h"
#include "public_t.h"

const char* const local_ca_nickname = "tokenbridge local CA";

namespace {

constexpr long default_days = 825;
constexpr long renew_within_days = 30;

using pkey_ptr = openssl_ptr<EVP_PKEY>;
using x509_ptr = openssl_ptr<X509>;
using extension_ptr = openssl_ptr<X509_EXTENSION>;
using bio_ptr = openssl_ptr<BIO>;
using bignum_ptr = openssl_ptr<BIGNUM>;

std::string openssl_error(const char* what)
{
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

pkey_ptr new_key()
{
    return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// A fresh serial number of 159 random bits, positive as X.509 wants it.
bool set_random_serial(X509* cert)
{
    bignum_ptr serial(BN_new());
    return serial && BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    extension_ptr extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// An unsigned certificate for `key`, valid from an hour ago (clock skew) for `days`.
x509_ptr new_certificate(EVP_PKEY* key, const std::string& common_name, long days)
{
    x509_ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_random_serial(cert.get()) ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L) == nullptr)
        return nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>(common_name.c_str());
    const auto* org = reinterpret_cast<const unsigned char*>("tokenbridge");
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1)
        return nullptr;
    return cert;
}

struct extension_row {
    int nid;
    const char* value;
};

// The CA may only ever vouch for the two names the service answers on.
const extension_row ca_extensions[] = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
    {NID_name_constraints, "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255"},
};

const extension_row server_extensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

template <size_t N>
bool add_extensions(X509* cert, X509* issuer, const extension_row (&rows)[N])
{
    for (const extension_row& row : rows)
        if (!add_extension(cert, issuer, row.nid, row.value))
            return false;
    return true;
}

std::string ca_name()
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &utc);
    return std::string(local_ca_nickname) + " " + stamp;
}

// Signs both certificates; the CA's key exists only inside this function.
bool issue(long days, EVP_PKEY* server_key, x509_ptr& ca, x509_ptr& server, std::string& error)
{
    pkey_ptr ca_key = new_key();
    if (!ca_key)
        return error = openssl_error("CA key"), false;
    ca = new_certificate(ca_key.get(), ca_name(), days);
    if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
        !add_extensions(ca.get(), ca.get(), ca_extensions) || X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
        return error = openssl_error("CA certificate"), false;
    server = new_certificate(server_key, "localhost", days);
    if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
        !add_extensions(server.get(), ca.get(), server_extensions) ||
        X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0)
        return error = openssl_error("server certificate"), false;
    return true;
}

// The key is never readable by others, even briefly (replace_file).
bool write_file(const std::string& path, const std::string& text, mode_t mode, std::string& error)
{
    return replace_file(path, text, mode) || (error = "cannot write " + path, false);
}

template <typename Writer>
std::string pem_of(Writer write)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get()))
        return "";
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

x509_ptr read_certificate(const std::string& path)
{
    bio_ptr bio(BIO_new_file(path.c_str(), "r"));
    return x509_ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

long days_until(const ASN1_TIME* when)
{
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, when) != 1)
        return -1;
    return days;
}

}  // namespace

bool make_directories(const std::string& path, unsigned mode)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

std::string data_directory(const settings_t& settings)
{
    const std::string& dir = settings.text(setting_id::data_dir);
    if (!dir.empty())
        return dir;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/tokenbridge";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/share/tokenbridge";
}

local_cert_files_t local_cert_files(const std::string& dir)
{
    return {dir, dir + "/localhost.crt", dir + "/localhost.key", dir + "/tokenbridge-ca.crt"};
}

bool make_local_certificate(const local_cert_files_t& files, long days, std::string& error)
{
    pkey_ptr server_key = new_key();
    if (!server_key)
        return error = openssl_error("server key"), false;
    x509_ptr ca;
    x509_ptr server;
    if (!issue(days, server_key.get(), ca, server, error))
        return false;
    const std::string key_pem = pem_of([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    const std::string cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
    const std::string ca_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
    if (key_pem.empty() || cert_pem.empty() || ca_pem.empty())
        return error = openssl_error("PEM"), false;
    if (!make_directories(files.dir, 0700))
        return error = "cannot create " + files.dir, false;
    return write_file(files.key, key_pem, 0600, error) && write_file(files.cert, cert_pem, 0644, error) &&
           write_file(files.ca, ca_pem, 0644, error);
}

long local_certificate_days_left(const local_cert_files_t& files)
{
    x509_ptr server = read_certificate(files.cert);
    x509_ptr ca = read_certificate(files.ca);
    ERR_clear_error();
    if (!server || !ca || X509_verify(server.get(), X509_get0_pubkey(ca.get())) != 1)
        return -1;
    // A certificate without its key serves nothing: the service would refuse to start.
    if (!tls_files_problem(files.cert, files.key).empty())
        return -1;
    return std::min(days_until(X509_get0_notAfter(server.get())), days_until(X509_get0_notAfter(ca.get())));
}

int cert_command(const settings_t& settings, const std::vector<std::string>& args)
{
    const bool renew = args.size() == 1 && args[0] == "--renew";
    if (!args.empty() && !renew) {
        std::fprintf(stderr, "usage: tokenbridge cert [--renew]\n");
        return exit_usage;
    }
    const local_cert_files_t files = local_cert_files(data_directory(settings));
    const long left = local_certificate_days_left(files);
    if (!renew && left > renew_within_days) {
        std::printf("%s is valid for %ld more days; nothing to do (--renew makes a new one).\n", files.cert.c_str(), left);
        return exit_success;
    }
    std::string error;
    if (!make_local_certificate(files, default_days, error)) {
        std::fprintf(stderr, "tokenbridge cert: %s\n", error.c_str());
        return exit_failure;
    }
    std::printf("Made %s and %s, signed by a new local CA (%s) valid for 127.0.0.1 and localhost only;\n"
                "its private key no longer exists. Run `tokenbridge trust` so browsers trust it.\n",
                files.cert.c_str(), files.key.c_str(), files.ca.c_str());
    return exit_success;
}
