#include "tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "openssl_owners.h"

namespace {

const char* const remedy = "; run \"tokenbridge cert\" to make a new certificate and key";

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_t = std::unique_ptr<std::FILE, file_closer>;

// Refuses to prompt for a passphrase.
int no_passphrase(char*, int, int, void*)
{
    return -1;
}

// One PEM object of type T from the file at path; null with `problem` saying why when there is
// none. `what` names the object ("certificate"), `kind` what the file should hold.
template <typename T>
openssl_ptr<T> read_pem(const std::string& path, const char* what, const char* kind,
                        T* (*read)(std::FILE*, T**, pem_password_cb*, void*), std::string& problem)
{
    file_t file(std::fopen(path.c_str(), "r"));
    if (!file) {
        problem = std::string("cannot read the ") + what + " " + absolute_path(path) + ": " + std::strerror(errno);
        return nullptr;
    }
    openssl_ptr<T> object(read(file.get(), nullptr, no_passphrase, nullptr));
    if (!object)
        problem = absolute_path(path) + " holds no " + kind;
    return object;
}

std::string find_problem(const std::string& cert_path, const std::string& key_path)
{
    std::string problem;
    const openssl_ptr<X509> cert = read_pem(cert_path, "certificate", "PEM certificate", PEM_read_X509, problem);
    if (!cert)
        return problem;
    const openssl_ptr<EVP_PKEY> key =
        read_pem(key_path, "private key", "unencrypted PEM private key", PEM_read_PrivateKey, problem);
    if (!key)
        return problem;
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return "the private key " + absolute_path(key_path) + " does not belong to the certificate " +
               absolute_path(cert_path);
    return "";
}

}  // namespace

std::string absolute_path(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr)
        return path;
    const bool dot_slash = path.compare(0, 2, "./") == 0;
    return std::string(cwd) + "/" + (dot_slash ? path.substr(2) : path);
}

std::string tls_files_problem(const std::string& cert, const std::string& key)
{
    std::string problem = find_problem(cert, key);
    ERR_clear_error();  // what OpenSSL noted on the way is said above in plain words
    return problem.empty() ? tls_key_exposed(key) : problem + remedy;
}

// Whoever can read the key can pose as the service to every page; the owner alone may.
std::string tls_key_exposed(const std::string& key)
{
    struct stat info{};
    if (::stat(key.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return "";
    const std::string shown = absolute_path(key);
    return "the private key " + shown + " is readable by group or others; run \"chmod 600 " + shown + "\"";
}
