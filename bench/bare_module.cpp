// The PKCS#11 calls the service makes for the benchmark's requests, made directly on the module
// through dlopen, as the cost the service adds to is measured against. It prints one line of
// key=value figures: operations per second and CPU time per operation of this process.
//
//   bare_module MODULE PIN info|random|sign SECONDS
//
// "sign" is C_SignInit (SHA256-RSA-PKCS) then C_Sign of five bytes with the token's private key:
// one call for the size, one for the signature, as the service makes them.

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bare_module: %s\n", what.c_str());
    std::exit(1);
}

void check(CK_RV rv, const char* call)
{
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
        fail(std::string(call) + " returned " + std::to_string(rv));
}

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct token_t {
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
};

token_t open_token(const char* module, const char* pin)
{
    void* handle = dlopen(module, RTLD_NOW);
    if (handle == nullptr)
        fail(std::string("dlopen: ") + dlerror());
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    token_t t;
    if (get_list == nullptr || get_list(&t.f) != CKR_OK)
        fail("no function list");
    check(t.f->C_Initialize(nullptr), "C_Initialize");
    CK_ULONG count = 0;
    check(t.f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(std::max<CK_ULONG>(count, 1));
    check(t.f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    if (count == 0)
        fail("no token");
    check(t.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session),
          "C_OpenSession");
    check(t.f->C_Login(t.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                       std::strlen(pin)),
          "C_Login");
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search{CKA_CLASS, &cls, sizeof(cls)};
    check(t.f->C_FindObjectsInit(t.session, &search, 1), "C_FindObjectsInit");
    CK_ULONG found = 0;
    check(t.f->C_FindObjects(t.session, &t.key, 1, &found), "C_FindObjects");
    check(t.f->C_FindObjectsFinal(t.session), "C_FindObjectsFinal");
    if (found == 0)
        fail("no private key on the token");
    return t;
}

std::function<void()> operation(const token_t& t, const std::string& name)
{
    if (name == "info")
        return [&t] {
            CK_INFO info;
            check(t.f->C_GetInfo(&info), "C_GetInfo");
        };
    if (name == "random")
        return [&t] {
            unsigned char random[32];
            check(t.f->C_GenerateRandom(t.session, random, sizeof(random)), "C_GenerateRandom");
        };
    if (name == "sign")
        return [&t] {
            CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
            check(t.f->C_SignInit(t.session, &mechanism, t.key), "C_SignInit");
            unsigned char data[] = "hello";
            // The size first, then the signature into a buffer of that size, as the service asks.
            CK_ULONG length = 0;
            check(t.f->C_Sign(t.session, data, 5, nullptr, &length), "C_Sign");
            std::vector<unsigned char> signature(length);
            check(t.f->C_Sign(t.session, data, 5, signature.data(), &length), "C_Sign");
        };
    fail("unknown operation " + name);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        fail("usage: bare_module MODULE PIN info|random|sign SECONDS");
    token_t token = open_token(argv[1], argv[2]);
    std::function<void()> op = operation(token, argv[3]);
    const double seconds = std::atof(argv[4]);
    for (int i = 0; i < 20; ++i)
        op();
    auto start = std::chrono::steady_clock::now();
    double cpu0 = cpu_seconds();
    long ops = 0;
    double wall = 0;
    while (wall < seconds) {
        op();
        ++ops;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double cpu = cpu_seconds() - cpu0;
    std::printf("ops=%ld ops_per_s=%.0f cpu_us_per_op=%.2f wall_us_per_op=%.2f\n", ops, double(ops) / wall,
                cpu * 1e6 / double(ops), wall * 1e6 / double(ops));
    token.f->C_Logout(token.session);
    token.f->C_CloseSession(token.session);
    token.f->C_Finalize(nullptr);
    return 0;
}
