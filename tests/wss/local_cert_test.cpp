/*
 * Tests the local certificate code by having make_local_certificate write a CA and a server
 * certificate with its key into a fresh temporary tree per test, then checking the results with
 * OpenSSL. The server certificate must verify against that CA alone, for the loopback names only.
 * The CA must carry critical name constraints and a path length of 0, and only one private key may
 * be left on disk, with owner-only modes. local_certificate_days_left must answer -1 whenever the
 * CA, certificate and key do not form a matching set, and cert_command must renew only when needed
 * or asked.
 */
#include "local_cert.h"

#include "openssl_owners.h"
#include "pub_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

namespace fs = std::filesystem;

using x509_ptr = openssl_ptr<X509>;

// Reads the whole file into a string; a file that cannot be opened reads as no text at all.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the first PEM certificate in the file, or null when the file cannot be opened or holds
// none.
x509_ptr load_cert(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    x509_ptr cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return cert;
}

class local_cert_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the array then names the directory it created.
        char pattern[] = "/tmp/tb-cert-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _root = pattern;
        files = local_cert_files(_root + "/data/tokenbridge");
    }
    void TearDown() override { fs::remove_all(_root); }

    void make()
    {
        std::string error;
        // Asks for 825 days of validity, which is why the days-left checks below accept 824 or
        // 825, or anything over 800.
        ASSERT_TRUE(make_local_certificate(files, 825, error)) << error;
    }

    // Verifies the server certificate against the CA alone, for `host` (a name or an IP address).
    bool verifies_for(const std::string& host)
    {
        x509_ptr ca = load_cert(files.ca);
        x509_ptr server = load_cert(files.cert);
        openssl_ptr<X509_STORE> store(X509_STORE_new());
        // Only the CA is in the store, with no system roots, so a chain can end at this CA and
        // nowhere else.
        X509_STORE_add_cert(store.get(), ca.get());
        openssl_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
        if (host.find_first_not_of("0123456789.") == std::string::npos)
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        return X509_verify_cert(ctx.get()) == 1;
    }

    std::string _root;
    local_cert_files_t files;
};

TEST_F(local_cert_test, the_server_certificate_verifies_for_both_loopback_names_and_nothing_else)
{
    make();
    EXPECT_TRUE(verifies_for("127.0.0.1"));
    EXPECT_TRUE(verifies_for("localhost"));
    EXPECT_FALSE(verifies_for("example.com"));
    EXPECT_FALSE(verifies_for("127.0.0.2"));
    const long left = local_certificate_days_left(files);
    // Days left are counted from now, so a certificate made moments ago may already show 824 of
    // its 825 days.
    EXPECT_TRUE(left == 824 || left == 825) << left;
}

TEST_F(local_cert_test, the_ca_is_name_constrained_and_its_key_is_nowhere)
{
    make();
    x509_ptr ca = load_cert(files.ca);
    ASSERT_TRUE(ca);
    int critical = 0;
    // X509_get_ext_d2i decodes the extension into a new object owned by the caller, freed below,
    // and reports in `critical` whether the extension is marked critical.
    auto* constraints = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_name_constraints, &critical, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(critical, 1);
    EXPECT_EQ(sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees), 2);
    NAME_CONSTRAINTS_free(constraints);
    // A path length of 0 lets the CA sign only end-entity certificates, never another CA.
    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);

    // Only the server's key was written, and it belongs to the server certificate, not the CA.
    int keys = 0;
    for (const auto& entry : fs::directory_iterator(files.dir))
        keys += read_text(entry.path()).find("PRIVATE KEY") != std::string::npos;
    EXPECT_EQ(keys, 1);
    FILE* key_file = std::fopen(files.key.c_str(), "r");
    ASSERT_NE(key_file, nullptr);
    openssl_ptr<EVP_PKEY> key(PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr));
    std::fclose(key_file);
    x509_ptr server = load_cert(files.cert);
    EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);
    // EVP_PKEY_eq answers 1 only for equal keys, so anything else shows that the key on disk is
    // not the CA's.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), key.get()), 1);

    struct stat info{};
    ASSERT_EQ(stat(files.key.c_str(), &info), 0);
    // The mask drops the file-type bits and keeps only the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(stat(files.dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

TEST_F(local_cert_test, days_left_is_minus_one_unless_the_pair_is_complete_and_matching)
{
    EXPECT_EQ(local_certificate_days_left(files), -1);
    make();
    const std::string first_ca = read_text(files.ca);
    // A second make writes a new CA, so the first CA's text, written back below, no longer signed
    // the current certificate.
    make();
    EXPECT_GT(local_certificate_days_left(files), 800);
    std::ofstream(files.ca) << first_ca;
    EXPECT_EQ(local_certificate_days_left(files), -1) << "a certificate from another CA";
    fs::remove(files.ca);
    EXPECT_EQ(local_certificate_days_left(files), -1);

    make();
    const std::string first_key = read_text(files.key);
    make();
    // The key from the first run is put back beside the second run's certificate, so the two no
    // longer match.
    std::ofstream(files.key) << first_key;
    EXPECT_EQ(local_certificate_days_left(files), -1) << "a key that belongs to another certificate";
    fs::remove(files.key);
    EXPECT_EQ(local_certificate_days_left(files), -1) << "no key";
}

TEST_F(local_cert_test, the_command_renews_only_when_needed_or_asked)
{
    settings_t settings;
    std::string error;
    ASSERT_TRUE(settings.set(setting_id::data_dir, files.dir, error)) << error;
    // Without arguments the first run creates the certificate and the second leaves it byte for
    // byte as it was; --renew replaces it, and an unknown option answers 2.
    EXPECT_EQ(cert_command(settings, {}), 0);
    const std::string first = read_text(files.cert);
    EXPECT_EQ(cert_command(settings, {}), 0);
    EXPECT_EQ(read_text(files.cert), first);
    EXPECT_EQ(cert_command(settings, {"--renew"}), 0);
    EXPECT_NE(read_text(files.cert), first);
    EXPECT_EQ(cert_command(settings, {"--bogus"}), 2);
}

}  // namespace
