#ifndef P11_MECHANISM_H
#define P11_MECHANISM_H

// The buffers handed to the module, and the structured parameters pages send: a mechanism and a
// template.

#include <memory>
#include <utility>
#include <vector>

#include "json.h"
#include "ws_params.h"

// A zero-filled byte buffer that always has an address: a zero count never comes with a null
// pointer, which some modules refuse and others take for a length query.
class p11_buffer_t {
public:
    explicit p11_buffer_t(size_t size) : _bytes(size + 1), _size(size) {}
    explicit p11_buffer_t(std::vector<unsigned char> bytes) : _bytes(std::move(bytes)), _size(_bytes.size())
    {
        _bytes.push_back(0);
    }

    CK_BYTE_PTR data() { return _bytes.data(); }
    const CK_BYTE* data() const { return _bytes.data(); }
    CK_ULONG size() const { return _size; }

private:
    std::vector<unsigned char> _bytes;
    size_t _size;
};

// Longest mechanism parameter a page may announce in "ulParameterLen": no request text holds more.
constexpr size_t max_mechanism_parameter = json_text_buffer_size;

// Most attributes one template may carry.
constexpr size_t max_template_attributes = 64;

// "mechanism", "ulParameterLen" and "pParameter" of a request. The parameter buffer holds three
// times the announced length, zero-filled, so the module never reads past it.
//
// A page can only send bytes, so any address in a parameter would be one it made up, and the module
// would follow it inside this process. A parameter therefore reaches the module only for the
// mechanisms of an allow-list (`mechanism_form_t` rows): those whose parameter is plain data, passed
// as sent, and those whose parameter the service builds itself from a by-value form. That form is
// either bytes (OAEP: the structure, then its label) or, for a structure that holds pointers (ECDH1
// derive), an object with the structure's fields in "pParameter"; the pointers of a built structure
// point into `held`. Any other mechanism or form given a parameter is refused with param_error; a
// mechanism without one is always passed.
struct p11_mechanism_t {
    explicit p11_mechanism_t(const ws_params_t& params);
    p11_mechanism_t(const p11_mechanism_t&) = delete;
    p11_mechanism_t& operator=(const p11_mechanism_t&) = delete;

    CK_MECHANISM mechanism{};
    std::vector<unsigned char> parameter;
    // Data a built parameter points into; kept as long as the mechanism.
    std::vector<std::vector<unsigned char>> held;
};

// Builds the module's parameter of `built` from the page's by-value form: the first `announced`
// bytes of built.parameter. Sets built.mechanism.pParameter and ulParameterLen; raises param_error
// when the form is not acceptable.
using mechanism_builder_t = void (*)(p11_mechanism_t& built, size_t announced);
// Builds the module's parameter of `built` from the page's object of the structure's fields. Sets
// built.mechanism.pParameter and ulParameterLen; raises param_error for a missing or bad field.
using fields_builder_t = void (*)(const ws_params_t& fields, p11_mechanism_t& built);

// One row of the allow-list: a range of mechanism types and the one form their parameter takes.
struct mechanism_form_t {
    CK_MECHANISM_TYPE first;
    CK_MECHANISM_TYPE last;
    mechanism_builder_t build;           // bytes; null: plain data, passed as sent
    fields_builder_t build_from_fields;  // set: an object of fields, and never bytes
};

// The row for a mechanism type, or null when it may take no parameter.
const mechanism_form_t* find_mechanism_form(CK_MECHANISM_TYPE type);

// Whether an attribute's value is itself an array of CK_ATTRIBUTE, whose pValue members are
// addresses (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE): every type flagged
// CKF_ARRAY_ATTRIBUTE except CKA_ALLOWED_MECHANISMS, an array of plain numbers.
bool holds_attributes(CK_ATTRIBUTE_TYPE type);

// A template: "pTemplate" (or another member) holding one {"type", "pValue"} object, or an array
// of up to max_template_attributes of them. The attribute values are owned here.
//
// Values are the page's Base64 bytes, except for the types of holds_attributes: bytes there would
// be addresses the module follows, so such a value must be a JSON array of {"type", "pValue"}
// objects, from which an inner template is built here and pointed at. Inner templates hold bytes
// only: a template type inside one is refused (param_error), as is any other form of its value.
struct p11_template_t {
    explicit p11_template_t(const ws_params_t& params, const char* key = "pTemplate");
    p11_template_t(const p11_template_t&) = delete;
    p11_template_t& operator=(const p11_template_t&) = delete;

    CK_ATTRIBUTE_PTR data() { return attributes.data(); }
    CK_ULONG count() const { return attributes.size(); }

    bool present = false;
    std::vector<CK_ATTRIBUTE> attributes;
    std::vector<p11_buffer_t> values;
    std::vector<std::unique_ptr<p11_template_t>> inner;

private:
    // The attributes of `items`; `nested`: they are the value of an outer attribute.
    p11_template_t(const std::vector<ws_params_t>& items, bool nested);
    void add(const ws_params_t& item, bool nested);
};

#endif
