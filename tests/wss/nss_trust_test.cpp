#include "nss_trust.h"

#include "local_cert.h"
#include "openssl_owners.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

const char* const sound_bc = "critical,CA:TRUE,pathlen:0";
const char* const sound_nc = "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255";
const char* const not_exact = "it does not permit exactly 127.0.0.1 and localhost";

// A self-signed certificate carrying the given basic and name constraints (empty: none).
openssl_ptr<X509> ca_with(const std::string& basic, const std::string& names)
{
    openssl_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    openssl_ptr<X509> cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("some CA"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_basic_constraints, basic}, std::pair{NID_name_constraints, names}}) {
        if (value.empty())
            continue;
        openssl_ptr<X509_EXTENSION> extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
        EXPECT_TRUE(extension) << value;
        if (extension)
            X509_add_ext(cert.get(), extension.get(), -1);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return cert;
}

TEST(local_ca_problem, only_a_ca_for_the_two_loopback_names_with_path_length_0_passes)
{
    const struct {
        const char* name;
        std::string basic;  // empty: none
        std::string names;
        std::string problem;
    } cases[] = {
        {"as tokenbridge cert makes it", sound_bc, sound_nc, ""},
        {"permitted names in the other order", sound_bc,
         "critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost", ""},
        {"excluded names beside them", sound_bc, std::string(sound_nc) + ",excluded;DNS:x.localhost", ""},
        {"no basic constraints", "", sound_nc, "it is not a CA"},
        {"not a CA", "critical,CA:FALSE", sound_nc, "it is not a CA"},
        {"no path length", "critical,CA:TRUE", sound_nc, "its path length is not limited to 0"},
        {"path length 1", "critical,CA:TRUE,pathlen:1", sound_nc, "its path length is not limited to 0"},
        {"no name constraints", sound_bc, "", "it has no name constraints"},
        {"name constraints not critical", sound_bc,
         "permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255", "its name constraints are not critical"},
        {"only localhost", sound_bc, "critical,permitted;DNS:localhost", not_exact},
        {"only the address", sound_bc, "critical,permitted;IP:127.0.0.1/255.255.255.255", not_exact},
        {"all of 127/8", sound_bc, "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0", not_exact},
        {"subdomains of localhost", sound_bc, "critical,permitted;DNS:.localhost,permitted;IP:127.0.0.1/255.255.255.255",
         not_exact},
        {"another name besides", sound_bc, std::string(sound_nc) + ",permitted;DNS:bank.example",
         not_exact},
        {"another name form besides", sound_bc, std::string(sound_nc) + ",permitted;email:a@bank.example",
         not_exact},
        {"excluded names alone", sound_bc, "critical,excluded;DNS:bank.example", not_exact},
    };
    for (const auto& c : cases) {
        openssl_ptr<X509> ca = ca_with(c.basic, c.names);
        EXPECT_EQ(local_ca_problem(ca.get()), c.problem) << c.name;
    }
}

TEST(local_ca_problem, the_ca_of_tokenbridge_cert_passes)
{
    char pattern[] = "/tmp/tb-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const local_cert_files_t files = local_cert_files(pattern);
    std::string error;
    ASSERT_TRUE(make_local_certificate(files, 30, error)) << error;
    FILE* file = std::fopen(files.ca.c_str(), "r");
    ASSERT_NE(file, nullptr);
    openssl_ptr<X509> ca(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    ASSERT_TRUE(ca);
    EXPECT_EQ(local_ca_problem(ca.get()), "");
    std::filesystem::remove_all(pattern);
}

}  // namespace
