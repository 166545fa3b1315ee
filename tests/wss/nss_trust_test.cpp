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

// The one basic-constraints value expected to pass: a critical CA extension with path length 0, so
// the CA may sign only end certificates.
const char* const sound_bc = "critical,CA:TRUE,pathlen:0";
const char* const sound_nc = "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255";
// Reason expected from every case that permits anything other than exactly those two names.
const char* const not_exact = "it does not permit exactly 127.0.0.1 and localhost";

// A self-signed certificate carrying the given basic and name constraints (empty: none).
openssl_ptr<X509> ca_with(const std::string& basic, const std::string& names)
{
    // A fresh P-256 key per certificate; the same key signs its own certificate below.
    openssl_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    openssl_ptr<X509> cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    // Valid from now for 86400 seconds, one day, so the dates play no part in any case.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("some CA"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509V3_CTX ctx;
    // Issuer and subject are the same certificate and no configuration database is given, which
    // suffices for the literal values passed to X509V3_EXT_nconf_nid.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // An empty value leaves the extension out altogether, which is how the cases without basic or
    // name constraints are made.
    for (const auto& [nid, value] : {std::pair{NID_basic_constraints, basic}, std::pair{NID_name_constraints, names}}) {
        if (value.empty())
            continue;
        openssl_ptr<X509_EXTENSION> extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
        // A value OpenSSL cannot parse fails here instead of quietly producing a certificate
        // without that extension.
        EXPECT_TRUE(extension) << value;
        if (extension)
            X509_add_ext(cert.get(), extension.get(), -1);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return cert;
}

TEST(local_ca_problem, only_a_ca_for_the_two_loopback_names_with_path_length_0_passes)
{
    // No basic constraints reads as not a CA, like CA:FALSE; the order of the permitted names does
    // not matter and excluded names beside them are accepted, but any other permitted name or name
    // form, a wider address mask, subdomains of localhost or excluded names alone all give
    // not_exact.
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
        // The problem must equal the expected text exactly, and an empty one means the certificate
        // passes.
        EXPECT_EQ(local_ca_problem(ca.get()), c.problem) << c.name;
    }
}

TEST(local_ca_problem, the_ca_of_tokenbridge_cert_passes)
{
    char pattern[] = "/tmp/tb-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const local_cert_files_t files = local_cert_files(pattern);
    std::string error;
    // Builds the real certificate files into the fresh directory; error holds the reason if that
    // fails.
    ASSERT_TRUE(make_local_certificate(files, 30, error)) << error;
    FILE* file = std::fopen(files.ca.c_str(), "r");
    ASSERT_NE(file, nullptr);
    openssl_ptr<X509> ca(PEM_read_X509(file, nullptr, nullptr, nullptr));
    // The file is closed before any assertion can end the test.
    std::fclose(file);
    ASSERT_TRUE(ca);
    EXPECT_EQ(local_ca_problem(ca.get()), "");
    std::filesystem::remove_all(pattern);
}

TEST(read_profiles_ini, lists_the_profile_sections_and_refuses_any_line_it_does_not_know)
{
    // Relative paths are joined to the root passed in; profiles keep the file's order, a missing
    // Name falls back to the section name, and sections other than ProfileN are ignored. Any
    // refused line or profile empties the list, so one bad section spoils the whole file; the
    // expected error is only its start, which names a one-based line or the section.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> dirs;  // name=dir of each profile; empty with an error when refused
        std::string error;              // the start of the error
    } cases[] = {
        {"as Firefox writes it",
         "[Profile1]\nName=default\nIsRelative=1\nPath=x.default\nDefault=1\n\n[Profile0]\nName=default-esr\n"
         "IsRelative=1\nPath=y.default-esr\n\n[General]\nStartWithLastProfile=1\nVersion=2\n\n"
         "[Install3B6073811A6ABF12]\nDefault=y.default-esr\nLocked=1\n",
         {"default-esr=/r/y.default-esr", "default=/r/x.default"}, ""},
        {"absolute path, CRLF, BOM, comments, blanks around",
         "\xEF\xBB\xBF; made by hand\r\n# another\r\n[Profile0]\r\n  Name = work \r\nIsRelative=0\r\nPath=/data/p\r\n",
         {"work=/data/p"}, ""},
        {"no name: the section's", "[Profile3]\nIsRelative=1\nPath=p\n", {"Profile3=/r/p"}, ""},
        {"no profile at all", "[General]\nVersion=2\n", {}, ""},
        {"not a profile section", "[ProfileX]\nPath=../../etc\n", {}, ""},
        {"a key before any section", "Path=p\n[Profile0]\nIsRelative=1\nPath=p\n", {}, "line 1 "},
        {"a line of nothing", "[Profile0]\nIsRelative=1\nPath=p\njunk\n", {}, "line 4 "},
        {"an unclosed section", "[Profile0\nIsRelative=1\nPath=p\n", {}, "line 1 "},
        {"no Path", "[Profile0]\nIsRelative=1\n", {}, "[Profile0] needs"},
        {"no IsRelative", "[Profile0]\nPath=p\n", {}, "[Profile0] needs"},
        {"IsRelative neither 0 nor 1", "[Profile0]\nIsRelative=yes\nPath=p\n", {}, "[Profile0] needs"},
        {"relative with ..", "[Profile0]\nIsRelative=1\nPath=a/../../b\n", {}, "[Profile0] has a relative"},
        {"relative ending in ..", "[Profile0]\nIsRelative=1\nPath=a/..\n", {}, "[Profile0] has a relative"},
        {"relative but absolute", "[Profile0]\nIsRelative=1\nPath=/etc\n", {}, "[Profile0] has a relative"},
        {"absolute but relative", "[Profile0]\nIsRelative=0\nPath=p\n", {}, "[Profile0] has an absolute"},
        {"one bad profile spoils the file", "[Profile0]\nIsRelative=1\nPath=good\n[Profile1]\nIsRelative=1\nPath=..\n",
         {}, "[Profile1] has a relative"},
    };
    for (const auto& c : cases) {
        std::vector<firefox_profile_t> profiles;
        std::string error;
        // In these cases read_profiles_ini returns false exactly when an error is expected.
        const bool read = read_profiles_ini(c.text, "/r", profiles, error);
        std::vector<std::string> dirs;
        for (const firefox_profile_t& profile : profiles)
            dirs.push_back(profile.name + "=" + profile.dir);
        EXPECT_EQ(read, c.error.empty()) << c.name;
        EXPECT_EQ(dirs, c.dirs) << c.name;
        // A prefix comparison: an empty expected prefix matches any text, so for files that read
        // well only the result and the list are checked.
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << c.name << ": " << error;
    }
}

}  // namespace
