#ifndef SOFTHSM_FIXTURE_H
#define SOFTHSM_FIXTURE_H

// A throw-away SoftHSM2 token for tests that need a real PKCS#11 module.
//
// The constructor makes a temporary directory with a softhsm2.conf whose token directory lies
// inside it, points SOFTHSM2_CONF at that file, initialises one token and stores on it an RSA-2048
// key pair and a self-signed X.509 certificate (subject C=CN, O=Org, CN=Name by default), all three
// labelled "signer" and sharing one CKA_ID, all made by scripts/softhsm-token. The destructor
// restores SOFTHSM2_CONF and removes the directory. Failures throw std::runtime_error carrying the
// failing command and its output.
//
// Setting up takes about a second: share one per test suite, and keep one alive at a time,
// since SoftHSM2 reads SOFTHSM2_CONF whenever the module is initialised.
//
//   static std::unique_ptr<softhsm_fixture_t> hsm;
//   static void SetUpTestSuite() { hsm = std::make_unique<softhsm_fixture_t>(); }
//   static void TearDownTestSuite() { hsm.reset(); }
//   ...
//   p11.load_so(softhsm_fixture_t::module_path);
//   p11.OpenSession(&session, hsm->slot_id(), hsm->user_pin().c_str());

#include <string>

#include "pkcs11.h"

struct softhsm_options_t {
    std::string token_label = "tokenbridge-test";
    std::string so_pin = "12345678";
    std::string user_pin = "123456";
    bool with_certificate = true;                      // false: the key pair only
    std::string cert_label = "signer";                 // of the certificate and the key pair
    std::string cert_subject = "/C=CN/O=Org/CN=Name";  // as `openssl req -subj` takes it
    std::string cert_serial = "0FEDCBA987654321";      // hex, as OpenSSL's BN_bn2hex writes it
};

class softhsm_fixture_t {
public:
    static constexpr const char* module_path = "/usr/lib/softhsm/libsofthsm2.so";

    explicit softhsm_fixture_t(softhsm_options_t options = {});
    ~softhsm_fixture_t();
    softhsm_fixture_t(const softhsm_fixture_t&) = delete;
    softhsm_fixture_t& operator=(const softhsm_fixture_t&) = delete;

    CK_SLOT_ID slot_id() const { return _slot_id; }
    const std::string& token_label() const { return _options.token_label; }
    const std::string& so_pin() const { return _options.so_pin; }
    const std::string& user_pin() const { return _options.user_pin; }
    const std::string& cert_label() const { return _options.cert_label; }
    const std::string& cert_serial() const { return _options.cert_serial; }
    const std::string& cert_id_hex() const { return _cert_id_hex; }

    const std::string& dir() const { return _dir; }
    const std::string& conf_path() const { return _conf_path; }      // <dir>/softhsm2.conf
    const std::string& cert_pem_path() const { return _cert_pem_path; }  // <dir>/signer.crt
    const std::string& cert_der_path() const { return _cert_der_path; }  // <dir>/signer.der
    const std::string& key_pem_path() const { return _key_pem_path; }    // <dir>/signer.key (PKCS#8)

private:
    void make_token();
    void clean_up();  // restores SOFTHSM2_CONF, removes the directory

    softhsm_options_t _options;
    const std::string _cert_id_hex = "a1b2c3d4";
    std::string _dir;
    std::string _conf_path;
    std::string _cert_pem_path;
    std::string _cert_der_path;
    std::string _key_pem_path;
    CK_SLOT_ID _slot_id = 0;
    bool _had_conf = false;
    std::string _previous_conf;
};

#endif
