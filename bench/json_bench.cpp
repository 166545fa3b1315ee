// Parse and write back the texts the service handles: a signing request and its reply
// (a few hundred bytes each) and a 40 KB object-creation request. Each text is run
// through the library's document parser and writer, through the json_value members
// the dispatcher uses, and through nlohmann/json, so that the ratio can be followed.

#include "json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Base64-alphabet text of the length that `bytes` binary bytes encode to; the content
// is pseudo-random and fixed, so every run measures the same texts.
std::string base64_of(size_t bytes, uint32_t seed)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t chars = (bytes + 2) / 3 * 4;
    size_t padding = (3 - bytes % 3) % 3;
    for (size_t i = 0; i < chars - padding; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out += alphabet[seed >> 26];
    }
    return out + std::string(padding, '=');
}

std::string sign_request()
{
    return R"({"method":"C_Sign","params":{"hSession":1,"pData":")" + base64_of(176, 1) + R"("}})";
}

std::string sign_reply()
{
    return R"({"result":0,"pSignature":")" + base64_of(256, 2) + R"(","ulSignatureLen":256})";
}

// A certificate object with a long value and a template of many small attributes,
// about 40 KB: within the 40959 characters that set_text parses.
std::string create_object_request()
{
    std::string text = R"({"method":"C_CreateObject","params":{"hSession":1,"pTemplate":[)";
    text += R"({"type":17,"value":")" + base64_of(18200, 3) + R"("})";
    for (uint32_t i = 0; i < 160; ++i)
        text += R"(,{"type":)" + std::to_string(256 + i) + R"(,"value":")" + base64_of(40, i) + R"(","sensitive":false})";
    return text + "]}}";
}

const std::string& text_of(int which)
{
    static const std::string texts[] = {sign_request(), sign_reply(), create_object_request()};
    return texts[which];
}

const char* const text_names[] = {"sign_request", "sign_reply", "create_object_40k"};

void library_document(benchmark::State& state, int which)
{
    const std::string& text = text_of(which);
    std::string input = text;
    for (auto _ : state) {
        json_t* root = nullptr;
        char* out = nullptr;
        if (json_parse_document(&root, input.data()) != JSON_OK || json_tree_to_string(root, &out) != JSON_OK) {
            state.SkipWithError("the library refused the text");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
        json_free_value(&root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

// The dispatcher's road: set_text (literal form), format, free_all.
void library_json_value(benchmark::State& state, int which)
{
    const std::string& text = text_of(which);
    for (auto _ : state) {
        json_value value;
        if (value.set_text(text.c_str()) != JSON_OK) {
            state.SkipWithError("set_text refused the text");
            break;
        }
        std::string out = value.format();
        benchmark::DoNotOptimize(out);
        value.free_all();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

void nlohmann_json(benchmark::State& state, int which)
{
    const std::string& text = text_of(which);
    for (auto _ : state) {
        std::string out = nlohmann::json::parse(text).dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

// Every implementation must give back what it read, or its figures mean nothing.
bool round_trips(int which)
{
    std::string input = text_of(which);
    json_t* root = nullptr;
    char* out = nullptr;
    bool same = json_parse_document(&root, input.data()) == JSON_OK && json_tree_to_string(root, &out) == JSON_OK &&
                text_of(which) == out;
    std::free(out);
    if (root)
        json_free_value(&root);
    json_value value;
    same = same && value.set_text(input.c_str()) == JSON_OK && value.format() == text_of(which);
    value.free_all();
    // nlohmann::json keeps members sorted by name, so its text is compared as a value.
    auto reference = nlohmann::json::parse(text_of(which));
    return same && nlohmann::json::parse(reference.dump()) == reference;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int which = 0; which < 3; ++which) {
        if (!round_trips(which)) {
            std::fprintf(stderr, "%s does not round-trip\n", text_names[which]);
            return 1;
        }
        std::string name = text_names[which];
        benchmark::RegisterBenchmark(("library_document/" + name).c_str(), library_document, which);
        benchmark::RegisterBenchmark(("library_json_value/" + name).c_str(), library_json_value, which);
        benchmark::RegisterBenchmark(("nlohmann/" + name).c_str(), nlohmann_json, which);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
