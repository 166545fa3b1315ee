#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "json.h"
#include "ws_trace.h"

namespace {

// Each case names itself for the test's output and gives the raw request with the exact text
// mask_secrets must return for it.
struct mask_case {
    const char* name;
    const char* request;
    const char* traced;
};

class MaskSecrets : public ::testing::TestWithParam<mask_case> {};

TEST_P(MaskSecrets, HidesEverySecretValueAndKeepsTheRest)
{
    EXPECT_EQ(mask_secrets(GetParam().request), GetParam().traced);
}

// Only labels are matched, so a secret name used as a value, or text that is not JSON, stays
// unchanged. A number, array or object value is replaced whole by a double-quoted "***", even
// inside a single-quoted request, and an unterminated value is masked up to the end of the text.
const mask_case mask_cases[] = {
    {"login_pin", R"({"method":"C_Login","params":{"hSession":1,"pPin":"123456"}})",
     R"({"method":"C_Login","params":{"hSession":1,"pPin":"***"}})"},
    {"set_pin_both", R"({"params":{"pOldPin":"1111","ulOldLen":4,"pNewPin":"2222"}})",
     R"({"params":{"pOldPin":"***","ulOldLen":4,"pNewPin":"***"}})"},
    {"password_of_a_command", R"({"method":"ZEL_Sign","params":{"password":"secret","sn":"01"}})",
     R"({"method":"ZEL_Sign","params":{"password":"***","sn":"01"}})"},
    {"single_quotes", R"({'method':'C_Login','params':{'pPin':'9876'}})",
     R"({'method':'C_Login','params':{'pPin':"***"}})"},
    {"escaped_quote_inside_the_pin", R"({"pPin":"12\"34","x":1})", R"({"pPin":"***","x":1})"},
    {"apostrophe_inside_a_standard_pin", R"({"pPin":"ab'cdef","x":"'"})", R"({"pPin":"***","x":"'"})"},
    {"escapes_inside_the_pin", R"({"pPin":"\\\"\u0027\ud83d\ude00'","x":1})", R"({"pPin":"***","x":1})"},
    {"number_pin", R"({"pPin": 123456 ,"x":1})", R"({"pPin": "***" ,"x":1})"},
    {"name_that_begins_with_a_secret", R"({"pPinX":"4321","pPin":"1"})", R"({"pPinX":"***","pPin":"***"})"},
    {"blanks_around_the_colon", "{\"pPin\" :\n \"1234\"}", "{\"pPin\" :\n \"***\"}"},
    {"unterminated_secret", R"({"pPin":"1234)", R"({"pPin":"***")"},
    {"secret_name_as_a_value_only", R"({"method":"pPin","x":"1234"})", R"({"method":"pPin","x":"1234"})"},
    {"not_json_at_all", "hello", "hello"},
    {"array_value_whole", R"({"pPin":[1,"1234",{"a":"]"}],"x":1})", R"({"pPin":"***","x":1})"},
    {"object_value_whole", R"({"password":{"v":"s}3"},"x":1})", R"({"password":"***","x":1})"},
    {"unclosed_array_value", R"({"pPin":[1,"1234")", R"({"pPin":"***")"},
};

// The case name becomes the test's suffix, so each name must be unique and usable as an
// identifier.
INSTANTIATE_TEST_SUITE_P(Requests, MaskSecrets, ::testing::ValuesIn(mask_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// rfind from position 0 only matches at the start of the label, so this is a prefix test: "pPinX"
// counts as a secret, as the name_that_begins_with_a_secret case expects.
bool is_secret_label(const json_t* label)
{
    for (const char* secret : {"password", "pPin", "pOldPin", "pNewPin"})
        if (std::string(label->text).rfind(secret, 0) == 0)
            return true;
    return false;
}

// Every member label of the tree, at any depth, in document order.
void collect_labels(json_t* node, std::vector<json_t*>& labels)
{
    // Only the children of an object are labels. Array elements are descended into but not
    // collected, so labels inside arrays nested in objects are still found.
    for (json_t* child = node->child; child != nullptr; child = child->next) {
        if (node->type == JSON_OBJECT)
            labels.push_back(child);
        collect_labels(child, labels);
    }
}

// A node with children contributes only through them, so a secret object or array yields every
// scalar text beneath it in depth-first order.
std::vector<std::string> leaf_texts(json_t* node)
{
    std::vector<std::string> texts;
    if (node->text != nullptr && node->child == nullptr)
        texts.push_back(node->text);
    for (json_t* child = node->child; child != nullptr; child = child->next)
        for (auto& text : leaf_texts(child))
            texts.push_back(text);
    return texts;
}

// The next search starts one past the last match, so overlapping occurrences count: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// What the parser takes for a secret is masked: parsed again, every secret member holds "***",
// and no secret text of the original (one that occurs once) is left in the trace.
void expect_mask_agrees_with_parser(const std::string& request)
{
    const std::string traced = mask_secrets(request);
    json_scoped_value original;
    // When the original does not parse, only the masked text is checked below.
    if (original.set_json(request.c_str()) == JSON_OK) {
        std::vector<json_t*> labels;
        collect_labels(&original, labels);
        for (json_t* label : labels) {
            if (!is_secret_label(label))
                continue;
            for (const std::string& secret : leaf_texts(label->child)) {
                // Texts of one or two characters, or texts that also occur elsewhere in the
                // request, may rightly stay in the trace. For example, a PIN "1" is also found
                // inside other text. Only longer texts that occur exactly once must be gone.
                if (secret.size() < 3 || occurrences(request, secret) != 1)
                    continue;
                EXPECT_EQ(traced.find(secret), std::string::npos) << request << "\n" << traced;
            }
        }
    }
    json_scoped_value masked;
    // A trace that does not parse, such as the masked form of an unterminated secret, is accepted
    // without further checks.
    if (masked.set_json(traced.c_str()) != JSON_OK)
        return;
    std::vector<json_t*> labels;
    collect_labels(&masked, labels);
    for (json_t* label : labels) {
        if (!is_secret_label(label))
            continue;
        // Exactly one leaf "***" proves that an array or object value was replaced as a whole, not
        // element by element.
        EXPECT_EQ(leaf_texts(label->child), std::vector<std::string>{"***"}) << request << "\n" << traced;
    }
}

std::string read_text(const std::filesystem::path& path)
{
    // Binary mode hands the seed's bytes to the parser exactly as they are on disk.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The seed with the first occurrence of member `name` renamed to pPin, in either quote style.
std::string with_secret_member(const std::string& seed, const std::string& name)
{
    // Double quotes are tried first, so a name that occurs in both quote styles is renamed where
    // it is double-quoted.
    for (const char quote : {'"', '\''}) {
        const std::string quoted = quote + name + quote;
        const size_t at = seed.find(quoted);
        if (at != std::string::npos)
            return seed.substr(0, at) + quote + "pPin" + quote + seed.substr(at + quoted.size());
    }
    // With no match, the seed comes back unchanged and is simply checked a second time.
    return seed;
}

// The fuzz seeds, as they are and with each of their members in turn made a secret.
TEST(MaskSecrets, AgreesWithTheParserOnTheFuzzSeeds)
{
    size_t seeds = 0;
    // TB_SOURCE_DIR is a string literal pasted in front of the corpus folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TB_SOURCE_DIR "/fuzz/corpus")) {
        if (!entry.is_regular_file())
            continue;
        ++seeds;
        const std::string seed = read_text(entry.path());
        expect_mask_agrees_with_parser(seed);
        json_scoped_value tree;
        if (tree.set_json(seed.c_str()) != JSON_OK)
            continue;
        std::vector<json_t*> labels;
        collect_labels(&tree, labels);
        // Each label of the parsed seed, one at a time, gives a variant in which that member is
        // secret, so that every kind of value is exercised as a secret.
        for (json_t* label : labels)
            expect_mask_agrees_with_parser(with_secret_member(seed, label->text));
    }
    // Stops a missing or misplaced corpus folder from letting the test pass with nothing checked.
    EXPECT_GT(seeds, 5u);
}

struct trace_case {
    const char* name;
    std::string request;
    ws_reply_t reply;
    std::string traced;
};

// Prints a case as its name only, rather than dumping the 50000-character request when a case
// fails.
void PrintTo(const trace_case& c, std::ostream* os)
{
    *os << c.name;
}

class RequestTrace : public ::testing::TestWithParam<trace_case> {};

TEST_P(RequestTrace, InputLineThenTheReplysOwnLine)
{
    EXPECT_EQ(request_trace("127.0.0.1:4242", GetParam().request, GetParam().reply), GetParam().traced);
}

// Longer than the cut applied to the input line, so the last trace case can show where the cut
// falls.
const std::string long_request = "{\"x\":\"" + std::string(50000, 'a') + "\"}";

const trace_case trace_cases[] = {
    {"output", R"({"method":"C_GetInfo"})", {R"({"result":0})", reply_trace_t::output},
     "input : 127.0.0.1:4242 : {\"method\":\"C_GetInfo\"}\noutput: {\"result\":0}\n\n"},
    {"return_of_a_certificate_command", R"({"method":"ZEL_Sign","params":{"password":"12"}})",
     {R"({"result":-2})", reply_trace_t::ret},
     "input : 127.0.0.1:4242 : {\"method\":\"ZEL_Sign\",\"params\":{\"password\":\"***\"}}\nreturn : {\"result\":-2}\n\n"},
    {"not_json_has_no_reply_line", "not json", {"{\"result\": -1}", reply_trace_t::none},
     "input : 127.0.0.1:4242 : not json\n"},
    {"long_request_cut_to_the_parsers_buffer", long_request, {"{}", reply_trace_t::output},
     "input : " + ("127.0.0.1:4242 : " + long_request).substr(0, 40959) + "\noutput: {}\n\n"},
};

INSTANTIATE_TEST_SUITE_P(Requests, RequestTrace, ::testing::ValuesIn(trace_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TraceEscape, ControlCharactersStayInTheirLine)
{
    EXPECT_EQ(trace_escape("{\"method\":\"x\n2026-01-01 : L_ERROR : forged\r\t\x1b[2J\x7f\"} caf\xC3\xA9"),
              "{\"method\":\"x\\u000a2026-01-01 : L_ERROR : forged\\u000d\\u0009\\u001b[2J\\u007f\"} caf\xC3\xA9");
}

// A C1 CSI clears the terminal in some; a right-to-left override shows "exe.txt" as "txt.exe".
TEST(TraceEscape, NeitherC1ControlsNorBidirectionalOverridesReachTheTraceRaw)
{
    const std::string request = "{\"method\":\"loadPKCS11\",\"params\":{\"path\":\"/x\xC2\x9B" "2J\xE2\x80\xAEos.\xE2\x81\xA6\"}}";
    const ws_reply_t reply{"{\"result\":-1,\"error\":\"p11 file:/x\xC2\x9B" "2J\xE2\x80\xAE load error !\"}",
                           reply_trace_t::output};
    EXPECT_EQ(request_trace("127.0.0.1:4242", request, reply),
              "input : 127.0.0.1:4242 : {\"method\":\"loadPKCS11\",\"params\":{\"path\":\"/x\\u009b2J\\u202eos.\\u2066\"}}\n"
              "output: {\"result\":-1,\"error\":\"p11 file:/x\\u009b2J\\u202e load error !\"}\n\n");
}

}  // namespace
