#ifndef P11_INFO_H
#define P11_INFO_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "pub_settings.h"

typedef int BOOL;

// One loaded PKCS#11 module: loads and initialises it, opens logged-in sessions, reports the
// slots that hold a token and reads the first certificate of a token. Every report goes to
// standard output; a PIN never does. Slot, session and object ids keep the full width of
// CK_ULONG throughout. The class takes no lock: callers keep calls on one object from overlapping.
class p11_info {
public:
    struct module_closer {
        void operator()(void* handle) const;
    };
    using module_handle = std::unique_ptr<void, module_closer>;

    // `default_module`: the module loaded for a null or empty path (setting TOKENBRIDGE_MODULE).
    explicit p11_info(std::string default_module = settings_t().text(setting_id::module));
    virtual ~p11_info();
    p11_info(const p11_info&) = delete;
    p11_info& operator=(const p11_info&) = delete;

    // True when the object holds a module, also after a failed C_Initialize of that module.
    // An object that holds a module never loads another: the path is then ignored.
    bool load_so(const char* path);
    // Finalises the module if this object initialised it, then unloads it.
    void free_so();
    // Address of an exported function of the held module, or null.
    void* find_symbol(const char* name) const;

    // Opens a read-write session on `slot` and logs the normal user in with the NUL-terminated
    // `password`. On success stores the session in *Session and returns 1; otherwise leaves
    // *Session alone, closes what it opened and returns 0. Requires a held module.
    BOOL OpenSession(CK_SESSION_HANDLE* Session, CK_SLOT_ID slot, const char* password);
    // The same; `login_result` receives what C_Login answered, or stays as it is when no login was
    // tried, so that a rejected PIN (CKR_PIN_INCORRECT) can be told apart from other failures.
    BOOL OpenSession(CK_SESSION_HANDLE* Session, CK_SLOT_ID slot, const char* password, CK_RV& login_result);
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

    module_handle _dl;
    CK_SESSION_HANDLE _session = 0;
    CK_FUNCTION_LIST_PTR _functions = nullptr;
    std::string _password;

private:
    struct cert_object {
        std::string label;
        std::vector<unsigned char> value;  // DER; empty when the module gave none
    };
    // Runs the certificate search on the session and reads the first object found into `found`.
    // Returns false when the search could not start; `found` stays empty when nothing was found.
    bool read_first_cert(CK_SESSION_HANDLE Session, cert_object& found);

    std::string _default_module;
    bool _initialized = false;  // our C_Initialize succeeded, so the C_Finalize is ours to make
};

#endif
