#include "tls_fixture.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

using pkey_ptr = openssl_ptr<EVP_PKEY>;
using x509_ptr = openssl_ptr<X509>;
using bio_ptr = openssl_ptr<BIO>;

void require(bool ok, const char* what)
{
    if (ok)
        return;
    ERR_clear_error();
    throw std::runtime_error(std::string("tls_fixture_t: ") + what);
}

pkey_ptr make_key()
{
    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "key generation failed");
    return key;
}

void add_extension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "certificate extension failed");
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    require(added == 1, "adding a certificate extension failed");
}

x509_ptr make_self_signed(EVP_PKEY* key)
{
    x509_ptr cert(X509_new());
    require(cert != nullptr, "X509_new failed");
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
    require(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey failed");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    require(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign failed");
    return cert;
}

void write_key(const std::string& path, EVP_PKEY* key)
{
    bio_ptr out(BIO_new_file(path.c_str(), "w"));
    require(out != nullptr, "cannot create the key file");
    require(PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "cannot write the key file");
    chmod(path.c_str(), 0600);
}

void write_cert(const std::string& path, X509* cert)
{
    bio_ptr out(BIO_new_file(path.c_str(), "w"));
    require(out != nullptr, "cannot create the certificate file");
    require(PEM_write_bio_X509(out.get(), cert) == 1, "cannot write the certificate file");
}

std::string make_temp_dir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tb-tls-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    require(mkdtemp(buffer.data()) != nullptr, "mkdtemp failed");
    return buffer.data();
}

}  // namespace

tls_fixture_t::tls_fixture_t()
    : _dir(make_temp_dir()),
      _cert_path(_dir + "/localhost.crt"),
      _key_path(_dir + "/localhost.key"),
      _other_key_path(_dir + "/other.key")
{
    try {
        pkey_ptr key = make_key();
        write_cert(_cert_path, make_self_signed(key.get()).get());
        write_key(_key_path, key.get());
        write_key(_other_key_path, make_key().get());
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
        throw;
    }
}

tls_fixture_t::~tls_fixture_t()
{
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
}

tls_client_t::~tls_client_t()
{
    close();
}

bool tls_client_t::connect(int port, const std::string& ca_file, int timeout_ms)
{
    close();
    _ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!_ctx) {
        _error = "SSL_CTX_new failed";
        return false;
    }
    if (!ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(_ctx.get(), ca_file.c_str(), nullptr) != 1) {
            _error = "cannot load " + ca_file;
            ERR_clear_error();
            return false;
        }
        SSL_CTX_set_verify(_ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
    try {
        _fd = connect_loopback(port, timeout_ms);
    } catch (const std::exception& e) {
        _error = e.what();
        return false;
    }
    _ssl.reset(SSL_new(_ctx.get()));
    SSL_set_fd(_ssl.get(), _fd.get());
    if (!ca_file.empty()) {
        SSL_set_tlsext_host_name(_ssl.get(), "localhost");
        SSL_set1_host(_ssl.get(), "localhost");
    }
    if (SSL_connect(_ssl.get()) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        ERR_clear_error();
        _error = std::string("SSL_connect failed: ") + text;
        return false;
    }
    return true;
}

bool tls_client_t::send(const std::string& text)
{
    if (!_ssl)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const int n = SSL_write(_ssl.get(), text.data() + done, static_cast<int>(text.size() - done));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string tls_client_t::seal(const std::string& text)
{
    if (!_ssl)
        return "";
    // The session writes into memory for a moment; each of its two BIO slots owns a reference,
    // so the socket BIO stays alive (as the read side) and gets its write reference back after.
    BIO* socket_bio = SSL_get_rbio(_ssl.get());
    SSL_set0_wbio(_ssl.get(), BIO_new(BIO_s_mem()));
    const bool written = SSL_write(_ssl.get(), text.data(), static_cast<int>(text.size())) ==
                         static_cast<int>(text.size());
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(_ssl.get()), &bytes);
    std::string records(bytes, static_cast<size_t>(size > 0 ? size : 0));
    BIO_up_ref(socket_bio);
    SSL_set0_wbio(_ssl.get(), socket_bio);
    ERR_clear_error();
    return written ? records : "";
}

bool tls_client_t::key_update()
{
    const bool sent = _ssl && SSL_key_update(_ssl.get(), SSL_KEY_UPDATE_REQUESTED) == 1 &&
                      SSL_do_handshake(_ssl.get()) == 1;
    ERR_clear_error();
    return sent;
}

std::string tls_client_t::receive(size_t n)
{
    std::string out;
    char buffer[4096];
    while (_ssl && out.size() < n) {
        const size_t want = std::min(sizeof(buffer), n - out.size());
        const int got = SSL_read(_ssl.get(), buffer, static_cast<int>(want));
        if (got <= 0) {
            ERR_clear_error();
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

void tls_client_t::shutdown()
{
    if (!_ssl)
        return;
    SSL_shutdown(_ssl.get());
    ERR_clear_error();
    ::shutdown(_fd.get(), SHUT_WR);
}

void tls_client_t::close()
{
    if (_ssl && (SSL_get_shutdown(_ssl.get()) & SSL_SENT_SHUTDOWN) == 0) {
        SSL_shutdown(_ssl.get());
        ERR_clear_error();
    }
    _ssl.reset();
    _ctx.reset();
    _fd.reset();
}
