#ifndef P11_INFO_H
#define P11_INFO_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "openssl_owners.h"
#include "pkcs11.h"
#include "pub_settings.h"

typedef int BOOL;

// One loaded PKCS#11 module: loads and initialises it, opens logged-in sessions, reports the
// slots that hold a token and reads the first certificate of a token. Every report goes to
// standard output; a PIN never does. Slot, session and object ids keep the full width of
// CK_ULONG throughout. The class takes no lock: a load or an unload must not overlap any other use
// of the object; calls through a held module may overlap unless it was initialised for one caller.
class p11_info {
public:
    struct module_closer {
        void operator()(void* handle) const;
    };
    using module_handle = std::unique_ptr<void, module_closer>;

    // `default_module`: the module loaded for a null or empty path (setting TOKENBRIDGE_MODULE);
    // `module_dirs`: where modules may come from (setting TOKENBRIDGE_MODULE_DIRS, module_path_allowed).
    explicit p11_info(std::string default_module = settings_t().text(setting_id::module),
                      std::string module_dirs = settings_t().text(setting_id::module_dirs));
    virtual ~p11_info();
    p11_info(const p11_info&) = delete;
    p11_info& operator=(const p11_info&) = delete;

    enum class load_result_t {
        loaded,           // the module is held and usable (also when it was held already)
        missing,          // no file at the path, which is a module place (module_missing_in_place)
        not_allowed,      // the path is missing or not a safe place for a module (module_path_allowed)
        not_a_module,     // the file could not be loaded or yields no function list
        not_initialized,  // held, but its C_Initialize failed
    };
    // Loads the module at `path` (the default module for a null or empty path) when the object
    // holds none. An object that holds a module never loads another: the path is then ignored.
    load_result_t load(const char* path);
    // Whether `path` (the default module when empty) names the held module.
    bool holds(const std::string& path) const;
    // True when the object holds a module, also after a failed C_Initialize of that module.
    bool load_so(const char* path);
    // Finalises the module if this object initialised it, then unloads it.
    void free_so();
    // C_Initialize with the module's own locking (OS locking), as every load makes it; a module
    // that cannot lock is initialised for one caller at a time and `one_caller` says so.
    static CK_RV initialize(CK_FUNCTION_LIST_PTR functions, bool& one_caller);
    // Address of a function of the held module, taken from its function list (never from its
    // exports), or null when the list lacks it.
    void* function_address(const char* name) const;

    // What a session may do: reading is all the certificate commands need, and all that a
    // write-protected token allows.
    enum class access_t { read_only, read_write };
    // Opens a session on `slot` and logs the normal user in with the NUL-terminated `password`.
    // On success stores the session in *Session and returns 1; otherwise leaves *Session alone,
    // closes what it opened and returns 0. Requires a held module.
    BOOL OpenSession(CK_SESSION_HANDLE* Session, CK_SLOT_ID slot, const char* password,
                     access_t access = access_t::read_write);
    // The same; `login_result` receives what C_Login answered, or stays as it is when no login was
    // tried, so that a rejected PIN (CKR_PIN_INCORRECT) can be told apart from other failures.
    BOOL OpenSession(CK_SESSION_HANDLE* Session, CK_SLOT_ID slot, const char* password, CK_RV& login_result,
                     access_t access = access_t::read_write);
    // Logs out and closes the session; returns 1 whatever the module answers.
    BOOL CloseSession(CK_SESSION_HANDLE Session);
    // Appends the id of every slot holding a token to `ids` and prints a report of each.
    void dump_slot(std::vector<unsigned long>& ids);

    // The first certificate object on the session's token, as a single-quoted JSON fragment
    // ({'CKA_LABEL':'...','LIST':[...]}, or {} when there is none). Every inserted text is escaped
    // so that the fragment is valid JSON once its single quotes are turned into double quotes.
    std::string dump_cert(CK_SESSION_HANDLE Session);
    // Adds the serial number of the first certificate on the session's token to `certs`
    // (lower-case hex -> upper-case hex). Returns certs.size(), or 0 when the search failed to start.
    int dump_cert(CK_SESSION_HANDLE Session, std::map<std::string, std::string>& certs);
    // Escapes `len` bytes of `text` for a JSON string that is later requoted from ' to ":
    // " and \ get a backslash, ' and control bytes become \u00XX escapes, other bytes are copied.
    static std::string url_encoding(const char* text, int len);

    // Token provisioning and checks, on a session the caller opened and logged in. Files are read
    // from the working directory: "PubKey.pub" (RSA public key, DER SubjectPublicKeyInfo),
    // "PriKey.pri" (RSA private key, DER PKCS #1), "data.txt" (at most 1024 bytes). Objects are
    // token objects labelled "PubKey", "PriKey", "Data", "P11PubKey" and "P11PriKey"; an import or a
    // generation replaces the object of its label. All return 1 on success, 0 at the first failed step.
    BOOL ImportPubKey(CK_SESSION_HANDLE Session);
    BOOL ImportPriKey(CK_SESSION_HANDLE Session);
    BOOL ImportData(CK_SESSION_HANDLE Session);
    // A key pair of `bits` bits (1024 unless asked otherwise).
    BOOL P11GernateRSA(CK_SESSION_HANDLE Session, CK_ULONG bits = 1024);
    // Sets the existing "Data" object's value to "hello china"; creates nothing.
    BOOL TestWriteData(CK_SESSION_HANDLE Session);
    // Prints the "Data" object's value (up to 1024 bytes).
    BOOL TestReadData(CK_SESSION_HANDLE Session);

    // RSA PKCS #1 v1.5 with the token's "PubKey" / "PriKey". Output lengths are in/out: room, then
    // the length written.
    BOOL TestP11RSAEncrypt(CK_SESSION_HANDLE Session, const CK_BYTE* DeBuf, CK_ULONG DeBufLen, CK_BYTE_PTR EnBuf,
                           CK_ULONG_PTR EnBufLen);
    BOOL TestP11RSADecrypt(CK_SESSION_HANDLE Session, const CK_BYTE* EnBuf, CK_ULONG EnBufLen, CK_BYTE_PTR DeBuf,
                           CK_ULONG_PTR DeBufLen);
    BOOL TestP11RSASign(CK_SESSION_HANDLE Session, const CK_BYTE* DeBuf, CK_ULONG DeBufLen, CK_BYTE_PTR EnBuf,
                        CK_ULONG_PTR EnBufLen);
    BOOL TestP11RSAVerify(CK_SESSION_HANDLE Session, const CK_BYTE* EnBuf, CK_ULONG EnBufLen, const CK_BYTE* DeBuf,
                          CK_ULONG DeBufLen);

    // The same operations in OpenSSL with the keys of "PubKey.pub" and "PriKey.pri". Signatures are
    // PKCS #1 v1.5 over a 36-byte MD5+SHA-1 value, without a DigestInfo.
    static BOOL TestOpenSSLRSAEncrypt(const CK_BYTE* DeBuf, CK_ULONG DeBufLen, CK_BYTE_PTR EnBuf, CK_ULONG_PTR EnBufLen);
    static BOOL TestOpenSSLRSADecrypt(const CK_BYTE* EnBuf, CK_ULONG EnBufLen, CK_BYTE_PTR DeBuf, CK_ULONG_PTR DeBufLen);
    static BOOL TestOpenSSLRSASign(const CK_BYTE* DeBuf, CK_ULONG DeBufLen, CK_BYTE_PTR EnBuf, CK_ULONG_PTR EnBufLen);
    static BOOL TestOpenSSLRSAVerify(const CK_BYTE* EnBuf, CK_ULONG EnBufLen, const CK_BYTE* DeBuf, CK_ULONG DeBufLen);

    using rsa_key = openssl_ptr<EVP_PKEY>;
    // The token's "PubKey" as an OpenSSL key, or null.
    rsa_key GetRSAPubKey(CK_SESSION_HANDLE Session);

    // Reads a whole file. With no buffer, or too little room in *FileLength, stores the file's size
    // in *FileLength and fails, so that the caller can make room and call again.
    static BOOL _ReadFile(const char* FilePath, unsigned char* FileContent, CK_ULONG* FileLength);

    module_handle _dl;
    std::string _path;  // real path of the held module
    CK_FUNCTION_LIST_PTR _functions = nullptr;
    // The module answered CKR_CANT_LOCK to OS locking and was initialised for one caller at a time.
    bool _one_caller = false;

private:
    struct cert_object {
        std::string label;
        std::vector<unsigned char> value;  // DER; empty when the module gave none
    };
    // Runs the certificate search on the session and reads the first object found into `found`.
    // Returns false when the search could not start; `found` stays empty when nothing was found.
    bool read_first_cert(CK_SESSION_HANDLE Session, cert_object& found);
    // The first object that matches `search`, with the search ended; false when none was found.
    bool find_one(CK_SESSION_HANDLE Session, CK_ATTRIBUTE* search, CK_ULONG count, CK_OBJECT_HANDLE& found);
    // The token object of that class and label.
    bool find_labelled(CK_SESSION_HANDLE Session, CK_OBJECT_CLASS object_class, const char* label,
                       CK_OBJECT_HANDLE& found);
    // Destroys the object that matches `search`, if any, then creates one from `object`.
    BOOL replace_object(CK_SESSION_HANDLE Session, CK_ATTRIBUTE* search, CK_ULONG search_count,
                        CK_ATTRIBUTE* object, CK_ULONG object_count);
    // Finds the object labelled `label` and runs `init` on it with RSA PKCS #1 v1.5.
    bool init_with_labelled_key(CK_SESSION_HANDLE Session, const char* label, CK_C_EncryptInit init);

    std::string _default_module;
    std::string _module_dirs;
    bool _initialized = false;  // our C_Initialize succeeded, so the C_Finalize is ours to make
};

// The slots that hold a token, by the two calls PKCS#11 prescribes (the count, then the list);
// the module's answer to the second, or to a failed first.
CK_RV token_slots(CK_FUNCTION_LIST_PTR functions, std::vector<CK_SLOT_ID>& slots);

#endif
