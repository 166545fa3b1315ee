/*
 * Maps web-service requests onto a PKCS #11 module's object, key and random functions, and formats
 * each outcome as a reply string. Every handler casts the given function address to the matching
 * CK_C_ pointer type and reads hSession and the other handles from params. Templates are built by
 * p11_template_t, and a request that lacks one gets a CKR_GENERAL_ERROR reply without the module
 * being called. Attribute reads use the two-call pattern: first ask for lengths, then lend buffers
 * the service owns, then read again and encode only those buffers. The first parameter is ignored
 * by every handler.
 */
#include "p11_mechanism.h"
#include "p11_shapes.h"
#include "ws_reply.h"

#include "crypto_tools.h"

#include <algorithm>

namespace {

// Capacity of the handle buffer passed to one C_FindObjects call. The module reports at most this
// many handles per call, and under PKCS #11 a later call on the same search continues from where
// this one stopped.
constexpr size_t max_found_handles = 1024;

// The result code for a request that lacks a required template. It goes through result_number
// exactly as a module result would.
int general_error()
{
    return result_number(CKR_GENERAL_ERROR);
}

}  // namespace

// Creates one object from pTemplate. Without a template the reply carries handle 0 and the module
// is never called.
std::string run_create_object(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d ,'phObject' : '%d'}", general_error(), 0);
    CK_OBJECT_HANDLE object = 0;
    // If the module fails without writing the handle, the reply still reports the initial 0 next
    // to the failing result.
    CK_RV rv = reinterpret_cast<CK_C_CreateObject>(address)(session, templ.data(), templ.count(), &object);
    return reply_text("{'result': %d ,'phObject' : '%lu'}", result_number(rv), object);
}

std::string run_destroy_object(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    CK_RV rv = reinterpret_cast<CK_C_DestroyObject>(address)(session, object);
    return reply_text("{'result': %d }", result_number(rv));
}

// Copies hObject, applying pTemplate's attributes to the copy; the new handle is returned as
// phNewObject.
std::string run_copy_object(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d ,'phObject' : '%d'}", general_error(), 0);
    CK_OBJECT_HANDLE copy = 0;
    CK_RV rv = reinterpret_cast<CK_C_CopyObject>(address)(session, object, templ.data(), templ.count(), &copy);
    return reply_text("{'result': %d ,'phNewObject' : '%lu'}", result_number(rv), copy);
}

// Opens a search on the session. It must come before run_find_objects on the same session, which
// reads from the search state the module keeps.
std::string run_find_objects_init(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d ,'msg':'no pTemplate!'}", general_error());
    CK_RV rv = reinterpret_cast<CK_C_FindObjectsInit>(address)(session, templ.data(), templ.count());
    return reply_text("{'result': %d }", result_number(rv));
}

// Returns the next batch of handles from the search that run_find_objects_init opened on this
// session.
std::string run_find_objects(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    std::vector<CK_OBJECT_HANDLE> handles(max_found_handles);
    CK_ULONG count = 0;
    // The module writes at most max_found_handles handles and sets count to how many it wrote.
    CK_RV rv = reinterpret_cast<CK_C_FindObjects>(address)(session, handles.data(), max_found_handles, &count);
    // On failure the reply has no handle list at all, not even an empty one.
    if (rv != CKR_OK)
        return reply_text("{'result': %d }", result_number(rv));
    // id_list receives both the reported count and the buffer capacity.
    return reply_text("{'result': %d , 'phObject' : [ %s] }", result_number(rv),
                      id_list(handles.data(), count, max_found_handles).c_str());
}

namespace {

// Builds an error reply with result -1 rather than a module code. For example, 70000 gives
// "attribute value of 70000 bytes is too large for a reply!".
std::string too_large(CK_ULONG length)
{
    return error_reply(-1, "attribute value of " + std::to_string(length) + " bytes is too large for a reply!");
}

// The module sets ulValueLen to CK_UNAVAILABLE_INFORMATION for an attribute it cannot report. Such
// an attribute gets no buffer, and its reply entry shows -1.
bool readable(const CK_ATTRIBUTE& attribute)
{
    return attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION;
}

// The standard lets a module answer these for some attributes and still report the others.
bool per_attribute_failure(CK_RV rv)
{
    return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL;
}

// The service's own memory the module writes one attribute into: its value, or for a template
// attribute (holds_attributes) the inner CK_ATTRIBUTE array and one buffer per inner value. Only
// these buffers are read back, whatever addresses the module leaves in the attributes.
struct lent_value_t {
    // Buffer for a plain attribute's value; it stays empty for template attributes and for
    // attributes that were never lent memory.
    p11_buffer_t value{0};
    // Inner attribute array that the module fills with types and lengths, and later with values.
    std::vector<CK_ATTRIBUTE> inner;
    // Holds one buffer per entry of inner, always at the same index, even for an unreadable inner
    // entry that gets a zero-length buffer.
    std::vector<p11_buffer_t> inner_values;
};

// Bundles the getter, session and object so that lend_inner can make its own nested query on the
// same object.
struct attribute_source_t {
    CK_C_GetAttributeValue get;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE object;
};

// The inner attributes of a template attribute whose length the module has told: it is asked for
// their types and lengths (every inner pValue null), then each gets a buffer of that length. What
// that query answers is left to the read that follows to report.
std::string lend_inner(const attribute_source_t& source, CK_ATTRIBUTE& attribute, lent_value_t& lent)
{
    // Rounds the byte length up to whole attributes. Where CK_ATTRIBUTE is 24 bytes, 72 bytes give
    // 3 entries and 73 bytes give 4.
    size_t count = (attribute.ulValueLen + sizeof(CK_ATTRIBUTE) - 1) / sizeof(CK_ATTRIBUTE);
    if (count > max_template_attributes)
        return too_large(attribute.ulValueLen);
    lent.inner.reserve(count + 1);  // an address even for an empty template
    lent.inner.assign(count, CK_ATTRIBUTE{});
    CK_ATTRIBUTE query{attribute.type, lent.inner.data(), count * sizeof(CK_ATTRIBUTE)};
    source.get(source.session, source.object, &query, 1);
    size_t total = 0;
    lent.inner_values.reserve(count);
    // Sums only the readable inner lengths and refuses once the running total passes
    // max_binary_reply.
    for (CK_ATTRIBUTE& inner : lent.inner) {
        bool wanted = readable(inner);
        total += wanted ? inner.ulValueLen : 0;
        if (total > max_binary_reply)
            return too_large(total);
        // Unreadable entries still get a zero-length buffer and a null pValue, so that
        // inner_values stays index-aligned with inner.
        lent.inner_values.emplace_back(wanted ? inner.ulValueLen : 0);
        inner.pValue = wanted ? lent.inner_values.back().data() : nullptr;
    }
    // The outer attribute now points at the inner array and claims its full size, so the second
    // read can fill in every inner value.
    attribute.pValue = lent.inner.data();
    attribute.ulValueLen = count * sizeof(CK_ATTRIBUTE);
    return "";
}

// Lends `attribute`, whose length the module has just told, the memory for its value; an error
// reply when that would not fit a reply, else "".
std::string lend(const attribute_source_t& source, CK_ATTRIBUTE& attribute, lent_value_t& lent)
{
    if (holds_attributes(attribute.type))
        return lend_inner(source, attribute, lent);
    // A plain value longer than a reply can carry is refused before any buffer is allocated.
    if (attribute.ulValueLen > max_binary_reply)
        return too_large(attribute.ulValueLen);
    lent.value = p11_buffer_t(attribute.ulValueLen);
    attribute.pValue = lent.value.data();
    return "";
}

std::string entry_text(const CK_ATTRIBUTE& attribute, const std::string& value);

// A value as a reply gives it: Base64 of what the module wrote into the lent buffer, or for a
// template attribute an array of inner entries ([] when nothing was read).
std::string value_text(const CK_ATTRIBUTE& attribute, const lent_value_t& lent)
{
    // binary_result gets both the buffer size and the length the module reported after the second
    // read.
    if (!holds_attributes(attribute.type))
        return "\"" + binary_result(lent.value.data(), lent.value.size(), attribute.ulValueLen) + "\"";
    // An outer attribute that is unavailable after the second read yields []. Otherwise the count
    // is capped by lent.inner, so indexing never runs past what was lent; with 24-byte attributes,
    // a reported 72 bytes gives 3. If nothing was lent, lent.inner is empty and the count is 0.
    size_t count = readable(attribute) ? std::min(lent.inner.size(), attribute.ulValueLen / sizeof(CK_ATTRIBUTE)) : 0;
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& inner = lent.inner[i];
        const p11_buffer_t& bytes = lent.inner_values[i];
        // An unreadable inner value is encoded as an empty string, and entry_text gives it length
        // -1.
        std::string encoded = readable(inner) ? binary_result(bytes.data(), bytes.size(), inner.ulValueLen) : "";
        list += (list.empty() ? "" : ",") + entry_text(inner, "\"" + encoded + "\"");
    }
    return "[" + list + "]";
}

// {"type": N, "pValue": value, "ulValueLen": length or -1}, written with double quotes already: it
// is filled in after the format's quotes are turned.
std::string entry_text(const CK_ATTRIBUTE& attribute, const std::string& value)
{
    std::string length = readable(attribute) ? std::to_string(attribute.ulValueLen) : "-1";
    return "{\"type\":" + std::to_string(attribute.type) + ",\"pValue\":" + value + ",\"ulValueLen\":" + length + "}";
}

// "pTemplate": [{"type": N}, ...]: every length first, then every value that has one.
std::string get_attribute_list(CK_C_GetAttributeValue get_attribute, const ws_params_t& params)
{
    // The session and object are read once and shared by both reads and by any nested query in
    // lend_inner.
    attribute_source_t source{get_attribute, params.ulong("hSession"), params.ulong("hObject")};
    bool present = false, is_array = false;
    // The list of requested attributes is capped at max_template_attributes items.
    std::vector<ws_params_t> items = params.objects("pTemplate", max_template_attributes, &present, &is_array);
    std::vector<CK_ATTRIBUTE> attributes;
    // The extra slot makes the array address non-null even for an empty pTemplate.
    attributes.reserve(items.size() + 1);
    for (const ws_params_t& item : items)
        attributes.push_back({item.ulong("type"), nullptr, 0});

    // First call: every pValue is null, so the module writes only lengths, or
    // CK_UNAVAILABLE_INFORMATION.
    CK_RV rv = get_attribute(source.session, source.object, attributes.data(), attributes.size());
    std::vector<lent_value_t> lent(attributes.size());
    // Any other failure skips both lending and the second call. The reply then carries the first
    // call's result, with lengths as the module left them.
    bool read_again = rv == CKR_OK || per_attribute_failure(rv);
    for (size_t i = 0; read_again && i < attributes.size(); ++i) {
        // An attribute unavailable in the first call keeps a null pValue, so the second call
        // reports it again rather than writing anything.
        if (!readable(attributes[i]))
            continue;
        // A single oversized attribute aborts the whole reply with too_large's error; no partial
        // list is sent.
        std::string refused = lend(source, attributes[i], lent[i]);
        if (!refused.empty())
            return refused;
    }
    if (read_again)
        rv = get_attribute(source.session, source.object, attributes.data(), attributes.size());

    std::string list;
    // Entries appear in request order, one for each requested attribute, whether or not it was
    // read.
    for (size_t i = 0; i < attributes.size(); ++i)
        list += (list.empty() ? "" : ",") + entry_text(attributes[i], value_text(attributes[i], lent[i]));
    return reply_text("{'result': %d ,'pTemplate' : [%s]}", result_number(rv), list.c_str());
}

}  // namespace

std::string run_get_attribute_value(const p11_function_t&, void* address, const ws_params_t& params)
{
    auto get_attribute = reinterpret_cast<CK_C_GetAttributeValue>(address);
    // An array pTemplate selects the list form; otherwise a single attribute is read, with its
    // type taken from "type".
    if (params.is_array("pTemplate"))
        return get_attribute_list(get_attribute, params);

    attribute_source_t source{get_attribute, params.ulong("hSession"), params.ulong("hObject")};
    CK_ATTRIBUTE attribute{params.ulong("type"), nullptr, 0};
    // First call: pValue is null, so the module returns only the length.
    CK_RV rv = get_attribute(source.session, source.object, &attribute, 1);
    lent_value_t lent;
    // Memory is lent and a second read made only when the length query succeeded and returned a
    // usable length. Otherwise value_text encodes an empty lent value.
    if (rv == CKR_OK && readable(attribute)) {
        std::string refused = lend(source, attribute, lent);
        if (!refused.empty())
            return refused;
        rv = get_attribute(source.session, source.object, &attribute, 1);
    }
    // The single form replies with a pTemplate object that holds only pValue.
    return reply_text("{'result': %d ,'pTemplate' : {'pValue' : %s}}", result_number(rv),
                      value_text(attribute, lent).c_str());
}

// Writes pTemplate's attributes onto hObject; without a template the module is not called.
std::string run_set_attribute_value(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    CK_OBJECT_HANDLE object = params.ulong("hObject");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d }", general_error());
    CK_RV rv = reinterpret_cast<CK_C_SetAttributeValue>(address)(session, object, templ.data(), templ.count());
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_generate_key(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    // The mechanism is parsed before the template check, but it is passed to the module only when
    // a template is present.
    p11_mechanism_t mechanism(params);
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d }", general_error());
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = reinterpret_cast<CK_C_GenerateKey>(address)(session, &mechanism.mechanism, templ.data(), templ.count(), &key);
    return reply_text("{'result': %d , 'phKey' : %lu}", result_number(rv), key);
}

// Both templates are required. When either is missing, rv stays CKR_GENERAL_ERROR and the reply
// keeps its usual shape, with both handles 0.
std::string run_generate_key_pair(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_mechanism_t mechanism(params);
    p11_template_t public_template(params, "pPublicKeyTemplate");
    p11_template_t private_template(params, "pPrivateKeyTemplate");
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    CK_RV rv = CKR_GENERAL_ERROR;
    if (public_template.present && private_template.present)
        rv = reinterpret_cast<CK_C_GenerateKeyPair>(address)(session, &mechanism.mechanism, public_template.data(),
                                                             public_template.count(), private_template.data(),
                                                             private_template.count(), &public_key, &private_key);
    return reply_text("{'result': %d , 'phPublicKey' : %lu, 'phPrivateKey' : %lu}", result_number(rv), public_key,
                      private_key);
}

// Derives a key from hBaseKey with the request's mechanism; without a template the reply carries
// key 0.
std::string run_derive_key(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    p11_mechanism_t mechanism(params);
    CK_OBJECT_HANDLE base_key = params.ulong("hBaseKey");
    p11_template_t templ(params);
    if (!templ.present)
        return reply_text("{'result': %d , 'phKey' : %d}", general_error(), 0);
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = reinterpret_cast<CK_C_DeriveKey>(address)(session, &mechanism.mechanism, base_key, templ.data(),
                                                         templ.count(), &key);
    return reply_text("{'result': %d , 'phKey' : %lu}", result_number(rv), key);
}

std::string run_seed_random(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    // An absent or empty pSeed reaches the module as a zero-length seed.
    p11_buffer_t seed(params.bytes("pSeed"));
    CK_RV rv = reinterpret_cast<CK_C_SeedRandom>(address)(session, seed.data(), seed.size());
    return reply_text("{'result': %d }", result_number(rv));
}

std::string run_generate_random(const p11_function_t&, void* address, const ws_params_t& params)
{
    CK_SESSION_HANDLE session = params.ulong("hSession");
    // The requested length is capped at max_binary_reply, so the buffer and the reply stay
    // bounded.
    size_t length = params.length("ulRandomLen", max_binary_reply);
    p11_buffer_t random(length);
    CK_RV rv = reinterpret_cast<CK_C_GenerateRandom>(address)(session, random.data(), length);
    // The buffer is encoded whatever rv is, with length as the reported size.
    std::string encoded = binary_result(random.data(), random.size(), length);
    return reply_text("{'result': %d ,'RandomData' : '%s'}", result_number(rv), encoded.c_str());
}
