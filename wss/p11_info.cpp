#include "p11_info.h"

#include "ws_reply.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypto_tools.h"
#include "module_policy.h"
#include "openssl_owners.h"
#include "p11_fields.h"
#include "pub_log_t.h"
#include "p11_functions.h"
#include "pub_settings.h"

namespace {

unsigned low_hex(CK_ULONG value)
{
    return static_cast<unsigned>(value);
}

// Routine reports (a load, a login, the slot and token dumps), printed at the DEBUG log level only:
// at the others they would bury the lines a user looks for.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...)
{
    if (!g_log.writes(log_t::L_DEBUG))
        return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

// A token's texts as the log shows them: a page may have set the label (C_InitToken).
template <size_t N>
std::string shown(const unsigned char (&field)[N])
{
    return escape_for_log(padded_field(field));
}

void print_slot_info(CK_SLOT_ID slot, const CK_SLOT_INFO& info)
{
    report("Slot #%lu Info\n", slot);
    report("  Description: %s\n", shown(info.slotDescription).c_str());
    report("  Manufacturer: %s\n", shown(info.manufacturerID).c_str());
    report("  Flags: 0x%X", low_hex(info.flags));
    report("  Hardware Version: %d.%d\n", info.hardwareVersion.major, info.hardwareVersion.minor);
    report("  Firmware Version: %d.%d\n", info.firmwareVersion.major, info.firmwareVersion.minor);
}

void print_token_info(CK_SLOT_ID slot, const CK_TOKEN_INFO& info)
{
    report("  Token #%lu Info:\n", slot);
    report("    Label: %s\n", shown(info.label).c_str());
    report("    Manufacturer: %s\n", shown(info.manufacturerID).c_str());
    report("    Model: %s\n", shown(info.model).c_str());
    report("    Serial Number: %s\n", shown(info.serialNumber).c_str());
    report("    Flags: 0x%X\n", low_hex(info.flags));
    report("    Sessions: %d/%d\n", low32(info.ulSessionCount), low32(info.ulMaxSessionCount));
    report("    R/W Sessions: %d/%d\n", low32(info.ulRwSessionCount), low32(info.ulMaxRwSessionCount));
    report("    PIN Length: %d-%d\n", low32(info.ulMinPinLen), low32(info.ulMaxPinLen));
    report("    Public Memory: 0x%X/0x%X\n", low_hex(info.ulFreePublicMemory), low_hex(info.ulTotalPublicMemory));
    report("    Private Memory: 0x%X/0x%X\n", low_hex(info.ulFreePrivateMemory), low_hex(info.ulTotalPrivateMemory));
    report("    Hardware Version: %d.%d\n", info.hardwareVersion.major, info.hardwareVersion.minor);
    report("    Firmware Version: %d.%d\n", info.firmwareVersion.major, info.firmwareVersion.minor);
    report("    Time: %s\n", shown(info.utcTime).c_str());
}

bool has_value(const CK_ATTRIBUTE& attribute)
{
    return attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION && attribute.ulValueLen != 0;
}

using x509_ptr = openssl_ptr<X509>;

x509_ptr decode_cert(const std::vector<unsigned char>& der)
{
    const unsigned char* cursor = der.data();
    return x509_ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

struct name_entry {
    std::string type;  // OpenSSL short name, e.g. "CN"
    std::string text;
};

// The subject's entries from the last to the first, the order in which they are listed.
std::vector<name_entry> reversed_subject(const X509* cert)
{
    std::vector<name_entry> entries;
    const X509_NAME* name = X509_get_subject_name(cert);
    for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const char* type = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
        std::size_t length = static_cast<std::size_t>(ASN1_STRING_length(data));
        entries.push_back({type ? type : "", std::string(bytes, strnlen(bytes, length))});
    }
    return entries;
}

// Fragments are requoted from ' to " by the listing, so apostrophes are escaped too.
std::string escaped(const std::string& text)
{
    return json_escape_text(text.data(), text.size(), true);
}

std::string join(const std::vector<std::string>& items, const char* separator)
{
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty())
            joined += separator;
        joined += item;
    }
    return joined;
}

// The list of one certificate: its value, its subject entries, then the whole subject.
std::vector<std::string> cert_list_items(const std::vector<unsigned char>& value)
{
    std::vector<std::string> items;
    if (value.empty())
        return items;
    const char* bytes = reinterpret_cast<const char*>(value.data());
    items.push_back("'CKA_VALUE=" + base64_encode(bytes, static_cast<int>(value.size())) + "'");
    x509_ptr cert = decode_cert(value);
    if (!cert)
        return items;
    std::vector<std::string> subject;
    for (const auto& entry : reversed_subject(cert.get())) {
        items.push_back("'" + escaped(entry.type) + "=" + escaped(entry.text) + "'");
        subject.push_back(entry.type + ":" + entry.text);
    }
    items.push_back("'CKA_SUBJECT=" + escaped(join(subject, ",")) + "'");
    return items;
}

// Upper-case hex of the certificate's serial number, or "" when it has none.
std::string serial_hex(const X509* cert)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial == nullptr || ASN1_STRING_length(serial) == 0)
        return "";
    openssl_ptr<BIGNUM> number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!number)
        return "";
    openssl_ptr<char> hex(BN_bn2hex(number.get()));
    return hex ? std::string(hex.get()) : "";
}

}  // namespace

void p11_info::module_closer::operator()(void* handle) const
{
    dlclose(handle);
}

p11_info::p11_info(std::string default_module, std::string module_dirs)
    : _default_module(std::move(default_module)), _module_dirs(std::move(module_dirs))
{
}

p11_info::~p11_info()
{
    if (_dl)
        free_so();
}

bool p11_info::load_so(const char* path)
{
    if (_dl)
        return true;
    return load(path) == load_result_t::loaded;
}

p11_info::load_result_t p11_info::load(const char* path)
{
    if (_dl)
        return load_result_t::loaded;
    std::string file = (path != nullptr && *path != '\0') ? path : _default_module;
    std::string real;
    const module_places places{_default_module, _module_dirs};
    if (!module_path_allowed(file, places, real)) {
        if (module_missing_in_place(file, places)) {
            report("no module at %s\n", escape_for_log(file).c_str());
            return load_result_t::missing;
        }
        std::printf("module path not allowed!\n");
        return load_result_t::not_allowed;
    }
    // RTLD_NOW: a symbol the module lacks fails the load here, not the process at its first call.
    module_handle module(dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!module) {
        std::printf("dlopen error !\n");
        return load_result_t::not_a_module;
    }
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module.get(), "C_GetFunctionList"));
    if (get_function_list == nullptr) {
        std::printf("dlsym(C_GetFunctionList) error!\n");
        return load_result_t::not_a_module;
    }
    CK_FUNCTION_LIST_PTR functions = nullptr;
    get_function_list(&functions);
    if (functions == nullptr)
        return load_result_t::not_a_module;

    // From here the object holds the module even if it refuses to initialise, so that a later
    // load on the same object reports success without initialising again.
    _dl = std::move(module);
    _path = real;
    _functions = functions;
    // Another loader in this process (start-up holds the default module) may have initialised the
    // same module instance already: it is then as usable as if this call had done it.
    CK_RV initialized = initialize(_functions, _one_caller);
    if (initialized != CKR_OK && initialized != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        std::printf("load_so error : C_Initialize error!\n");
        return load_result_t::not_initialized;
    }
    _initialized = initialized == CKR_OK;
    report("load so success : function version : %u - %u\n", unsigned{_functions->version.major},
                unsigned{_functions->version.minor});
    return load_result_t::loaded;
}

// The service calls a module from several threads at once (one token each), so it asks for the
// module's own locking; a module that cannot lock is initialised for one caller at a time, and
// `one_caller` tells the dispatcher to send it one call at a time.
CK_RV p11_info::initialize(CK_FUNCTION_LIST_PTR functions, bool& one_caller)
{
    CK_C_INITIALIZE_ARGS threads{};
    threads.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = functions->C_Initialize(&threads);
    one_caller = rv == CKR_CANT_LOCK;
    return one_caller ? functions->C_Initialize(nullptr) : rv;
}

bool p11_info::holds(const std::string& path) const
{
    std::string real;
    return _dl && module_path_allowed(path.empty() ? _default_module : path, {_default_module, _module_dirs}, real) &&
           real == _path;
}

void p11_info::free_so()
{
    if (!_dl)
        return;
    // A module instance is shared by every loader in the process; finalising one that another
    // object initialised would end that object's sessions.
    if (_initialized)
        _functions->C_Finalize(nullptr);
    _initialized = false;
    _functions = nullptr;  // it lives inside the module being unloaded
    _path.clear();
    _dl.reset();
}

void* p11_info::function_address(const char* name) const
{
    return _dl ? list_function(_functions, name) : nullptr;
}

BOOL p11_info::OpenSession(CK_SESSION_HANDLE* Session, CK_SLOT_ID slot, const char* password, access_t access)
{
    CK_RV ignored = CKR_OK;
    return OpenSession(Session, slot, password, ignored, access);
}

BOOL p11_info::OpenSession(CK_SESSION_HANDLE* Session, CK_SLOT_ID slot, const char* password, CK_RV& login_result,
                           access_t access)
{
    if (Session == nullptr) {
        std::printf("OpenSession error : Session == NULL!");
        return 0;
    }
    CK_SESSION_HANDLE TmpSession = CK_INVALID_HANDLE;
    CK_FLAGS flags = CKF_SERIAL_SESSION | (access == access_t::read_write ? CKF_RW_SESSION : 0);
    CK_RV rv = _functions->C_OpenSession(slot, flags, nullptr, nullptr, &TmpSession);
    if (rv != CKR_OK) {
        // A slot without a token, a wrong PIN: the caller answers for them; not errors of the service.
        report("OpenSession error : C_OpenSession error : %d!\n", low32(rv));
        return 0;
    }
    auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(password));
    login_result = _functions->C_Login(TmpSession, CKU_USER, pin, std::strlen(password));
    if (login_result == CKR_OK) {
        report("C_Login success!\n");
        *Session = TmpSession;
        return 1;
    }
    report("OpenSession error : C_Login error!\n");
    _functions->C_CloseSession(TmpSession);
    return 0;
}

BOOL p11_info::CloseSession(CK_SESSION_HANDLE Session)
{
    _functions->C_Logout(Session);
    _functions->C_CloseSession(Session);
    return 1;
}

CK_RV token_slots(CK_FUNCTION_LIST_PTR functions, std::vector<CK_SLOT_ID>& slots)
{
    CK_ULONG count = 0;
    CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK)
        return rv;
    // Never a null list here: that would only ask for the count again.
    slots.assign(std::max<CK_ULONG>(count, 1), 0);
    rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
    slots.resize(rv == CKR_OK ? std::min<std::size_t>(count, slots.size()) : 0);
    return rv;
}

void p11_info::dump_slot(std::vector<unsigned long>& ids)
{
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = token_slots(_functions, slots);
    if (rv != CKR_OK) {
        std::printf("C_GetSlotList error : 0x%X\n", low_hex(rv));
        return;
    }
    report("C_GetSlotList return %d !\n", low32(slots.size()));

    for (CK_SLOT_ID slot : slots) {
        ids.push_back(slot);
        CK_SLOT_INFO slot_info{};
        rv = _functions->C_GetSlotInfo(slot, &slot_info);
        if (rv != CKR_OK) {
            std::printf("C_GetSlotInfo error: 0x%X", low_hex(rv));
            continue;
        }
        print_slot_info(slot, slot_info);
        CK_TOKEN_INFO token_info{};
        rv = _functions->C_GetTokenInfo(slot, &token_info);
        if (rv != CKR_OK) {
            std::printf("Error getting token info: 0x%X\n", low_hex(rv));
            continue;
        }
        print_token_info(slot, token_info);
    }
}

bool p11_info::read_first_cert(CK_SESSION_HANDLE Session, cert_object& found)
{
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_BBOOL on_token = CK_TRUE;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &cert_class, sizeof cert_class},
        {CKA_TOKEN, &on_token, sizeof on_token},
    };
    if (_functions->C_FindObjectsInit(Session, search, 2) != CKR_OK)
        return false;

    CK_OBJECT_HANDLE hObjects[16] = {};
    CK_ULONG ObjCount = 0;
    _functions->C_FindObjects(Session, hObjects, 1, &ObjCount);
    if (ObjCount > 0) {
        CK_ATTRIBUTE pAttrTemp[] = {
            {CKA_CLASS, nullptr, 0}, {CKA_CERTIFICATE_TYPE, nullptr, 0}, {CKA_LABEL, nullptr, 0},
            {CKA_SUBJECT, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0},
        };
        const CK_ULONG count = sizeof pAttrTemp / sizeof pAttrTemp[0];
        _functions->C_GetAttributeValue(Session, hObjects[0], pAttrTemp, count);
        std::vector<std::vector<unsigned char>> buffers(count);
        for (CK_ULONG i = 0; i < count; ++i) {
            if (!has_value(pAttrTemp[i]))
                continue;
            buffers[i].resize(pAttrTemp[i].ulValueLen);
            pAttrTemp[i].pValue = buffers[i].data();
        }
        _functions->C_GetAttributeValue(Session, hObjects[0], pAttrTemp, count);
        for (CK_ULONG i = 0; i < count; ++i) {
            // Only what the module wrote into a buffer of ours counts.
            bool present = pAttrTemp[i].pValue != nullptr && has_value(pAttrTemp[i]);
            buffers[i].resize(present ? std::min<std::size_t>(pAttrTemp[i].ulValueLen, buffers[i].size()) : 0);
        }
        found.label.assign(buffers[2].begin(), buffers[2].end());
        found.value = std::move(buffers[5]);
    }
    _functions->C_FindObjectsFinal(Session);
    return true;
}

std::string p11_info::dump_cert(CK_SESSION_HANDLE Session)
{
    cert_object cert;
    if (!read_first_cert(Session, cert) || cert.label.empty())
        return "{}";
    return "{'CKA_LABEL':'" + escaped(cert.label) + "','LIST':[" + join(cert_list_items(cert.value), ",") + "]}";
}

int p11_info::dump_cert(CK_SESSION_HANDLE Session, std::map<std::string, std::string>& certs)
{
    cert_object cert;
    if (!read_first_cert(Session, cert))
        return 0;
    if (cert.label.empty() || cert.value.empty())
        return static_cast<int>(certs.size());
    x509_ptr decoded = decode_cert(cert.value);
    std::string hex = decoded ? serial_hex(decoded.get()) : "";
    if (!hex.empty()) {
        certs[lowerCase(hex)] = hex;
        report("SN:%s \n", hex.c_str());
    }
    return static_cast<int>(certs.size());
}

std::string p11_info::url_encoding(const char* text, int len)
{
    return json_escape_text(text, len > 0 ? static_cast<size_t>(len) : 0, true);
}
