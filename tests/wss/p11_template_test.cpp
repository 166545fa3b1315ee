/*
 * Checks how p11_template_t turns a JSON template under pTemplate, or another named key, into a
 * CK_ATTRIBUTE array, and which attribute types holds_attributes treats as nested templates. The
 * Templates fixture parses JSON text into a tree it owns and hands out ws_params_t views of it,
 * which each test passes to the p11_template_t constructor. A nested template is built into an
 * inner template kept in the outer one's inner list, and the outer attribute points at that array.
 * Other value shapes, templates nested twice and over-long lists are expected to throw
 * param_error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_tools.h"
#include "json.h"
#include "p11_mechanism.h"

namespace {

// An array-flagged vendor type that is none of the named templates, so holds_attributes can only
// count it by the CKF_ARRAY_ATTRIBUTE bit; the same vendor number without the bit is expected
// false below.
constexpr CK_ULONG vendor_array_type = CKF_ARRAY_ATTRIBUTE | CKA_VENDOR_DEFINED | 1;

// Copies exactly ulValueLen bytes, so zero bytes inside a value are kept and can be compared.
std::string text_of(const CK_ATTRIBUTE& attribute)
{
    return std::string(static_cast<const char*>(attribute.pValue), attribute.ulValueLen);
}

// 24 bytes laid out as one CK_ATTRIBUTE naming a made-up address, as an attacking page sends them.
std::string forged_attribute_base64()
{
    CK_ATTRIBUTE forged{CKA_VALUE, reinterpret_cast<void*>(0x4141414141414141), 64};
    // Encodes the struct's raw bytes, pointer included, so the tests can send them as a pValue
    // string and check that they are never taken as an attribute array.
    return base64_encode(reinterpret_cast<const char*>(&forged), sizeof forged);
}

class Templates : public ::testing::Test {
protected:
    // Each call frees the previous tree first, so a ws_params_t from an earlier call must not be
    // used after the next one.
    ws_params_t parse(const std::string& text)
    {
        _tree.free_all();
        EXPECT_EQ(_tree.set_text(text.c_str()), JSON_OK) << text;
        // The params only point at _tree, which the fixture keeps alive for the whole test.
        return ws_params_t(&_tree);
    }
    json_scoped_value _tree;
};

TEST(HoldsAttributes, EveryArrayTypeButAllowedMechanisms)
{
    // CKA_ALLOWED_MECHANISMS carries CKF_ARRAY_ATTRIBUTE in the PKCS#11 headers yet holds
    // mechanism numbers, so it is the array type that must be answered false.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        bool holds;
    } cases[] = {
        {CKA_WRAP_TEMPLATE, true},         {CKA_UNWRAP_TEMPLATE, true},
        {CKA_DERIVE_TEMPLATE, true},       {vendor_array_type, true},
        {CKA_ALLOWED_MECHANISMS, false},   {CKA_LABEL, false},
        {CKA_VALUE, false},                {CKA_VENDOR_DEFINED | 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(holds_attributes(c.type), c.holds) << c.type;
}

// The inner attributes live in the template's own memory; the outer value is their array.
TEST_F(Templates, NestedTemplateIsBuiltFromJsonObjects)
{
    p11_template_t built(parse(R"({"pTemplate":[{"type":3,"pValue":"b3V0ZXI="},{"type":1073742353,"pValue":[)"
                               R"({"type":0,"pValue":"BAAAAAAAAAA="},{"type":3,"pValue":"aW5uZXI="},{"type":2}]}]})"));
    // Only the two outer attributes count; the three nested ones live in built.inner.
    ASSERT_EQ(built.count(), 2u);
    EXPECT_EQ(text_of(built.data()[0]), "outer");

    const CK_ATTRIBUTE& wrap = built.data()[1];
    EXPECT_EQ(wrap.type, CKA_WRAP_TEMPLATE);
    // A template's length is the byte size of its attribute array, here three entries.
    ASSERT_EQ(wrap.ulValueLen, 3 * sizeof(CK_ATTRIBUTE));
    const auto* inner = static_cast<const CK_ATTRIBUTE*>(wrap.pValue);
    ASSERT_EQ(built.inner.size(), 1u);
    // The outer pointer points into the inner template's storage, so it stays valid only while
    // built lives.
    EXPECT_EQ(inner, built.inner[0]->data());
    EXPECT_EQ(inner[0].type, CKA_CLASS);
    // The CKA_CLASS value arrives as its eight decoded bytes; text_of keeps the zeros.
    EXPECT_EQ(text_of(inner[0]), std::string("\x04\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(inner[1].type, CKA_LABEL);
    EXPECT_EQ(text_of(inner[1]), "inner");
    EXPECT_EQ(inner[2].type, CKA_PRIVATE);
    EXPECT_EQ(inner[2].ulValueLen, 0u);
    // An entry without pValue gets length zero but still a non-null pointer.
    EXPECT_NE(inner[2].pValue, nullptr);
}

TEST_F(Templates, EmptyNestedTemplateStillHasAnAddress)
{
    // pTemplate is a lone object here, not an array, and is taken as a one-entry template.
    p11_template_t built(parse(R"({"pTemplate":{"type":1073742355,"pValue":[]}})"));
    ASSERT_EQ(built.count(), 1u);
    EXPECT_EQ(built.data()[0].ulValueLen, 0u);
    EXPECT_NE(built.data()[0].pValue, nullptr);
}

// CKA_ALLOWED_MECHANISMS holds plain numbers, so its bytes reach the module as sent.
TEST_F(Templates, AllowedMechanismsStayBytes)
{
    p11_template_t built(parse(R"({"pTemplate":[{"type":1073743360,"pValue":"QAAAAAAAAABBAAAAAAAAAA=="}]})"));
    ASSERT_EQ(built.count(), 1u);
    CK_MECHANISM_TYPE mechanisms[2] = {};
    ASSERT_EQ(built.data()[0].ulValueLen, sizeof mechanisms);
    // memcpy reads the bytes without assuming that pValue is aligned for CK_MECHANISM_TYPE.
    std::memcpy(mechanisms, built.data()[0].pValue, sizeof mechanisms);
    EXPECT_EQ(mechanisms[0], CKM_SHA256_RSA_PKCS);
    EXPECT_EQ(mechanisms[1], CKM_SHA384_RSA_PKCS);
}

TEST_F(Templates, TemplateValuesInAnyOtherFormAreRefused)
{
    const std::string forged = forged_attribute_base64();
    // Cases cover a template type given a string, an empty string, no pValue or a single object; a
    // template inside a template, as an array or as a forged string; an array of non-objects; an
    // array inside a nested entry; and an array given to a plain attribute.
    const struct {
        std::string templ;
        const char* error;
    } cases[] = {
        {R"({"type":1073742353,"pValue":")" + forged + "\"}", "must be an array of {type, pValue} objects"},
        {R"({"type":1073742354,"pValue":""})", "must be an array of {type, pValue} objects"},
        {R"({"type":1073742355})", "must be an array of {type, pValue} objects"},
        {R"({"type":1073742353,"pValue":{"type":3,"pValue":"YQ=="}})", "must be an array of {type, pValue} objects"},
        {R"({"type":3221225473,"pValue":")" + forged + "\"}", "must be an array of {type, pValue} objects"},
        {R"({"type":1073742353,"pValue":[{"type":1073742354,"pValue":[]}]})", "is a template inside a template"},
        {R"({"type":1073742353,"pValue":[{"type":1073742353,"pValue":")" + forged + "\"}]}",
         "is a template inside a template"},
        {R"({"type":1073742353,"pValue":["YQ=="]})", "pValue must hold objects"},
        {R"({"type":1073742353,"pValue":[{"type":3,"pValue":[]}]})", "pValue must be a string"},
        {R"({"type":3,"pValue":[{"type":3,"pValue":"YQ=="}]})", "pValue must be a string"},
    };
    for (const auto& c : cases) {
        // Every case is tried under both keys, so the second constructor argument decides which
        // key is read, and both must refuse alike.
        for (const char* key : {"pTemplate", "pPrivateKeyTemplate"}) {
            ws_params_t params = parse(std::string("{\"") + key + "\":[" + c.templ + "]}");
            try {
                p11_template_t built(params, key);
                ADD_FAILURE() << "accepted: " << c.templ;
            } catch (const param_error& error) {
                // A substring match, so the message may carry added context such as the key.
                EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            }
        }
    }
}

TEST_F(Templates, NestedTemplateHasTheSameLengthLimit)
{
    std::string many;
    // i runs to max_template_attributes inclusive, giving one entry more than the limit.
    for (size_t i = 0; i <= max_template_attributes; ++i)
        many += std::string(many.empty() ? "" : ",") + R"({"type":3,"pValue":"YQ=="})";
    ws_params_t params = parse(R"({"pTemplate":{"type":1073742353,"pValue":[)" + many + "]}}");
    // The limit applies inside the nested array too, although the outer template holds just one
    // attribute.
    EXPECT_THROW(p11_template_t built(params), param_error);
}

}  // namespace
