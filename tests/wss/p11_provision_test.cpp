// Provisioning routines on the fault-injecting module, which (unlike SoftHSM2) lets a data
// object's value change; the key routines and the self-test run against SoftHSM2 in
// test_token_command.py.

#include "p11_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "softhsm_fixture.h"
#include "stdout_capture.h"

namespace {

namespace fs = std::filesystem;

// Runs a test in a directory of its own, where the routines look for their files.
class working_dir_t {
public:
    // _previous is captured before the directory changes; the pid and test name keep directories
    // of concurrent runs and different tests apart.
    working_dir_t() : _previous(fs::current_path())
    {
        _dir = fs::path(testing::TempDir()) /
               ("tb_provision_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(_dir);
        // The routines open their files by relative name, such as data.txt and PubKey.pub, so they
        // resolve inside this directory.
        fs::current_path(_dir);
    }
    ~working_dir_t()
    {
        // The old directory is restored before removal so the process is not left inside a deleted
        // directory.
        fs::current_path(_previous);
        fs::remove_all(_dir);
    }
    void write(const std::string& name, const std::string& content) const
    {
        // Binary mode writes embedded NUL bytes as given, and the temporary stream closes at the
        // end of the statement, before any routine reads the file.
        std::ofstream(_dir / name, std::ios::binary) << content;
    }

private:
    fs::path _previous;
    fs::path _dir;
};

class provision_fault : public testing::Test {
protected:
    void SetUp() override
    {
        {
            // Output of loading and login is swallowed; a failed ASSERT returns from SetUp before
            // the capture closes.
            stdout_capture quiet;
            ASSERT_TRUE(_p11.load_so(TB_FAULT_MODULE));
            // OpenSession returns 1 on success; here it uses slot 1 and PIN "1234" on the fault
            // module.
            ASSERT_EQ(_p11.OpenSession(&_session, 1, "1234"), 1);
        }
    }
    void TearDown() override
    {
        stdout_capture quiet;
        _p11.free_so();
    }

    // Handles of the data objects labelled "Data".
    std::vector<CK_OBJECT_HANDLE> data_objects()
    {
        CK_OBJECT_CLASS data_class = CKO_DATA;
        // The label is passed as 4 bytes with no terminator, matching "Data" exactly.
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &data_class, sizeof data_class}, {CKA_LABEL, (void*)"Data", 4}};
        // At most 8 handles are collected; the vector is cut to the count the module reports.
        std::vector<CK_OBJECT_HANDLE> found(8);
        CK_ULONG count = 0;
        EXPECT_EQ(_p11._functions->C_FindObjectsInit(_session, search, 2), CKR_OK);
        EXPECT_EQ(_p11._functions->C_FindObjects(_session, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(_p11._functions->C_FindObjectsFinal(_session), CKR_OK);
        found.resize(count);
        return found;
    }

    std::string read_data()
    {
        stdout_capture output;
        // TestReadData prints the object's value, which is returned as the captured text.
        EXPECT_EQ(_p11.TestReadData(_session), 1);
        return output.take();
    }

    // _dir is declared first, so the working directory changes before _p11 is built and is
    // restored only after _p11 is destroyed.
    working_dir_t _dir;
    // The fault module loads from its build folder, made a module directory here.
    p11_info _p11{"", std::filesystem::path(TB_FAULT_MODULE).parent_path()};
    CK_SESSION_HANDLE _session = 0;
};

TEST_F(provision_fault, data_is_imported_once_rewritten_and_read)
{
    _dir.write("data.txt", "first value");
    ASSERT_EQ(_p11.ImportData(_session), 1);
    // Twelve bytes with an embedded NUL; the explicit length keeps the string from stopping at the
    // NUL.
    _dir.write("data.txt", std::string("second\0value", 12));
    ASSERT_EQ(_p11.ImportData(_session), 1);
    // A second import replaces the value instead of adding a second "Data" object.
    EXPECT_EQ(data_objects().size(), 1u);
    EXPECT_EQ(read_data(), std::string("data:/nsecond\0value/n", 21));

    EXPECT_EQ(_p11.TestWriteData(_session), 1);
    EXPECT_EQ(data_objects().size(), 1u);
    EXPECT_EQ(read_data(), "data:/nhello china/n");
}

TEST_F(provision_fault, write_and_read_without_a_data_object_fail_and_create_nothing)
{
    // With no data object, both routines return 0 and the read prints nothing.
    EXPECT_EQ(_p11.TestWriteData(_session), 0);
    stdout_capture output;
    EXPECT_EQ(_p11.TestReadData(_session), 0);
    EXPECT_EQ(output.take(), "");
    EXPECT_TRUE(data_objects().empty());
}

// A data file that is missing or too large never becomes an object of zero bytes.
TEST_F(provision_fault, unusable_data_file_fails_and_leaves_the_old_object)
{
    _dir.write("data.txt", "kept");
    ASSERT_EQ(_p11.ImportData(_session), 1);
    // 1025 bytes counts as too large; the import fails, then fails again once the file is removed,
    // and "kept" survives both.
    _dir.write("data.txt", std::string(1025, 'x'));
    EXPECT_EQ(_p11.ImportData(_session), 0);
    fs::remove("data.txt");
    EXPECT_EQ(_p11.ImportData(_session), 0);
    EXPECT_EQ(read_data(), "data:/nkept/n");
}

TEST_F(provision_fault, key_routines_fail_without_their_files_or_objects)
{
    // The fresh directory has no key files, so both imports fail before touching the token.
    EXPECT_EQ(_p11.ImportPubKey(_session), 0);
    EXPECT_EQ(_p11.ImportPriKey(_session), 0);
    _dir.write("PubKey.pub", "not DER");
    EXPECT_EQ(_p11.ImportPubKey(_session), 0);
    EXPECT_EQ(_p11.GetRSAPubKey(_session), nullptr);
    CK_BYTE in[36] = {}, out[512];
    CK_ULONG out_length = sizeof out;
    EXPECT_EQ(_p11.TestP11RSASign(_session, in, sizeof in, out, &out_length), 0);
    EXPECT_EQ(p11_info::TestOpenSSLRSASign(in, sizeof in, out, &out_length), 0);
    // A signature length of zero must also be refused.
    EXPECT_EQ(p11_info::TestOpenSSLRSAVerify(out, 0, in, sizeof in), 0);
}

// ---------------------------------------------------------------------------------------------
// On SoftHSM2: the public key read back from the token is the one imported.

class provision_softhsm : public testing::Test {
protected:
    // One SoftHSM2 fixture is created for the whole suite and shared by its tests.
    static void SetUpTestSuite() { hsm = std::make_unique<softhsm_fixture_t>(); }
    static void TearDownTestSuite() { hsm.reset(); }
    void SetUp() override
    {
        stdout_capture quiet;
        ASSERT_TRUE(_p11.load_so(softhsm_fixture_t::module_path));
        ASSERT_EQ(_p11.OpenSession(&_session, hsm->slot_id(), hsm->user_pin().c_str()), 1);
    }
    void TearDown() override
    {
        stdout_capture quiet;
        // The session is closed before the module is unloaded.
        _p11.CloseSession(_session);
        _p11.free_so();
    }

    static std::unique_ptr<softhsm_fixture_t> hsm;
    working_dir_t _dir;
    p11_info _p11;
    CK_SESSION_HANDLE _session = 0;
};

std::unique_ptr<softhsm_fixture_t> provision_softhsm::hsm;

TEST_F(provision_softhsm, public_key_read_back_is_the_imported_one)
{
    // Before the import the token holds no public key to read back.
    EXPECT_EQ(_p11.GetRSAPubKey(_session), nullptr);
    const std::string pem = hsm->key_pem_path();
    // The openssl command line writes the DER public key as PubKey.pub in the working directory,
    // where ImportPubKey reads it.
    ASSERT_EQ(std::system(("openssl rsa -in " + pem + " -pubout -outform DER -out PubKey.pub 2>/dev/null").c_str()), 0);
    ASSERT_EQ(_p11.ImportPubKey(_session), 1);

    p11_info::rsa_key from_token = _p11.GetRSAPubKey(_session);
    ASSERT_NE(from_token, nullptr);
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen("PubKey.pub", "rb"), std::fclose);
    // The same file is decoded by OpenSSL to compare against the token's copy.
    p11_info::rsa_key from_file(d2i_PUBKEY_fp(file.get(), nullptr));
    ASSERT_NE(from_file, nullptr);
    // EVP_PKEY_eq returns 1 only when both keys match; the fixture key is expected to be 2048
    // bits.
    EXPECT_EQ(EVP_PKEY_eq(from_token.get(), from_file.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(from_token.get()), 2048);
}

// ---------------------------------------------------------------------------------------------

struct read_case {
    const char* name;
    bool with_buffer;
    // The value *FileLength holds before the call, i.e. the room the caller claims.
    CK_ULONG room;
    BOOL result;
    CK_ULONG length;  // *FileLength afterwards
};

class read_file_cases : public testing::TestWithParam<read_case> {};

// A caller learns the size with no buffer (or too little room), then reads with enough.
TEST_P(read_file_cases, reports_the_size_and_reads_only_with_room)
{
    const read_case& c = GetParam();
    working_dir_t dir;
    dir.write("file.bin", std::string("0123456789", 10));
    // Every byte starts as 0xEE, so any byte the call does not write is visible.
    std::vector<unsigned char> buffer(32, 0xEE);
    CK_ULONG length = c.room;
    EXPECT_EQ(p11_info::_ReadFile("file.bin", c.with_buffer ? buffer.data() : nullptr, &length), c.result);
    EXPECT_EQ(length, c.length);
    // buffer[0] becomes '0' only on a successful read, and buffer[10] stays 0xEE because the file
    // holds just 10 bytes.
    EXPECT_EQ(buffer[0], c.result ? '0' : 0xEE);
    EXPECT_EQ(buffer[10], 0xEE);
}

// too_little_room: 9 bytes of room is under the file's 10, so the call returns 0, sets the length
// to 10 and leaves the buffer untouched.
INSTANTIATE_TEST_SUITE_P(ReadFile, read_file_cases,
                         testing::Values(read_case{"no_buffer", false, 100, 0, 10},
                                         read_case{"too_little_room", true, 9, 0, 10},
                                         read_case{"exact_room", true, 10, 1, 10},
                                         read_case{"more_room", true, 32, 1, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(read_file, refuses_missing_arguments_and_files)
{
    CK_ULONG length = 10;
    unsigned char buffer[10];
    // A null name, a missing file and a null length pointer each return 0; the missing file leaves
    // the length at 10.
    EXPECT_EQ(p11_info::_ReadFile(nullptr, buffer, &length), 0);
    EXPECT_EQ(p11_info::_ReadFile("/nonexistent/tb/file", buffer, &length), 0);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(p11_info::_ReadFile("/etc/hostname", buffer, nullptr), 0);
}

}  // namespace
