#ifndef WS_PARAMS_H
#define WS_PARAMS_H

#include <stdexcept>
#include <string>
#include <vector>

#include "pkcs11.h"

struct json_value;

// A parameter of the wrong type, out of range or not decodable. The dispatcher turns it into an
// error reply; nothing has been called in the module when it is raised.
class param_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the members of a request's "params" object (or of a nested template object).
// An absent member, or one holding null, reads as 0 or "" so that pages may leave parameters out.
class ws_params_t {
public:
    explicit ws_params_t(json_value* object) : _object(object) {}

    // Ids, handles, types and mechanisms: a JSON number or a string of decimal digits, up to the
    // full width of CK_ULONG. A negative 32-bit number names the unsigned 32-bit value with the same
    // bits, which is how pages that learned ids as signed numbers send them back.
    CK_ULONG ulong(const char* key) const;

    // A count the service allocates for: negative counts as 0, more than `max` is refused.
    size_t length(const char* key, size_t max) const;

    // The bytes a JSON string stands for, its escapes decoded (json_decode_string). A lone
    // surrogate or a NUL character (which would cut the text where the module reads it) is refused.
    std::string text(const char* key) const;

    // As text(), but a member that is not a string reads as "", for the commands that always took it so.
    std::string text_or_empty(const char* key) const;

    // Base64 text decoded to bytes. `text_size` receives the length of the Base64 text, which
    // sizes the output buffer of some calls.
    std::vector<unsigned char> bytes(const char* key, size_t* text_size = nullptr) const;

    // Whether the member is there (and not null).
    bool has(const char* key) const { return value_of(key) != nullptr; }

    // Whether the member holds an object, an array.
    bool is_object(const char* key) const;
    bool is_array(const char* key) const;

    // A nested object, wrapped; `present` tells whether the member exists at all.
    ws_params_t object(const char* key, bool* present) const;

    // A member holding one object, or an array of at most `max` objects: the objects in order.
    // `is_array` tells which form the page used.
    std::vector<ws_params_t> objects(const char* key, size_t max, bool* present, bool* is_array) const;

private:
    json_value* value_of(const char* key) const;

    json_value* _object;
};

// The text of a value: the bytes a string stands for, as text() reads them; a number as written;
// "" for any other kind. `key` names the member in the error.
std::string param_text(json_value* node, const char* key);

// Parses the digits of an integer parameter; exposed for the unit tests of the number forms.
bool parse_ulong_text(const std::string& text, CK_ULONG& value);

#endif
