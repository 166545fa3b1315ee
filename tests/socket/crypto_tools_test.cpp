#include "crypto_tools.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Every byte value, zeros included, in a pattern that does not repeat every 3 bytes.
std::string binary_bytes(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return data;
}

std::string encode(const std::string& data)
{
    return base64_encode(data.data(), static_cast<int>(data.size()));
}

// Decodes into a buffer of `room` bytes prefilled with '#', so untouched bytes show.
struct decoded {
    int result;
    std::string buffer;
};

decoded decode(const std::string& text, int room)
{
    decoded d{0, std::string(static_cast<size_t>(room), '#')};
    d.result = base64_decode(text.c_str(), &d.buffer[0], room);
    return d;
}

TEST(base64, encodes_rfc4648_vectors_on_one_line)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\0\0\0"s, "AAAA"},
        {"\xff\xfe\x00"s, "//4A"},
    };
    for (const auto& [data, text] : cases)
        EXPECT_EQ(encode(data), text) << text;

    std::string long_text = encode(binary_bytes(100));
    EXPECT_EQ(long_text.size(), 136u);
    EXPECT_EQ(long_text.find_first_of("\r\n"), std::string::npos);
}

TEST(base64, rejects_null_or_negative_input_with_empty_text)
{
    EXPECT_EQ(base64_encode(nullptr, 5), "");
    EXPECT_EQ(base64_encode("abc", -1), "");
}

TEST(base64, binary_round_trips_including_zero_bytes)
{
    // 10000 bytes cross the encoder's internal chunking several times.
    for (size_t size : {1u, 2u, 3u, 4u, 256u, 3072u, 3073u, 10000u}) {
        std::string data = binary_bytes(size);
        std::string text = encode(data);
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4) << size;
        decoded d = decode(text, static_cast<int>(size));
        ASSERT_EQ(d.result, static_cast<int>(size)) << size;
        EXPECT_EQ(d.buffer, data) << size;
    }
}

TEST(base64, decode_keeps_only_what_fits)
{
    decoded roomy = decode("YWJj", 10);
    EXPECT_EQ(roomy.result, 3);
    EXPECT_EQ(roomy.buffer, "abc#######");

    decoded tight = decode("YWJj", 2);
    EXPECT_EQ(tight.result, 2);
    EXPECT_EQ(tight.buffer, "ab");

    EXPECT_EQ(decode("", 4).result, 0);
}

TEST(base64, malformed_text_fails_and_leaves_output_untouched)
{
    const std::string cases[] = {
        "YWJ",          // not whole groups of four
        "YWJjZ",        // one symbol past a group
        "YW=j",         // padding inside the text
        "Y===",         // too much padding
        "YWJj====",     // a group of padding only
        "=YWJ",         // padding first
        "YWJj\n",       // line break
        "YW Jj",        // space
        "YWJj-A==",     // URL-safe alphabet
        "YWJ_",         // URL-safe alphabet
        "YWJ\xff",      // byte outside ASCII
        "\xc3\xa9\xc3\xa9",  // two-byte characters
    };
    for (const auto& text : cases) {
        decoded d = decode(text, 8);
        EXPECT_EQ(d.result, -1) << text;
        EXPECT_EQ(d.buffer, "########") << text;
    }
}

TEST(base64, decode_rejects_bad_arguments)
{
    char out[4];
    EXPECT_EQ(base64_decode(nullptr, out, 4), -1);
    EXPECT_EQ(base64_decode("YWJj", nullptr, 4), -1);
    EXPECT_EQ(base64_decode("YWJj", out, -1), -1);
}

TEST(sha1, websocket_accept_value_of_rfc6455_sample)
{
    std::string key = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char digest[20];
    ASSERT_EQ(sha1_encode(key.data(), static_cast<int>(key.size()), digest, sizeof digest), digest);
    EXPECT_EQ(base64_encode(digest, sizeof digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(sha1, short_output_buffer_is_refused_untouched)
{
    char out[20];
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(sha1_encode("abc", 3, out, 19), nullptr);
    EXPECT_EQ(std::string(out, sizeof out), std::string(20, '#'));
    EXPECT_EQ(sha1_encode(nullptr, 3, out, 20), nullptr);
    EXPECT_EQ(sha1_encode("abc", -1, out, 20), nullptr);
}

TEST(md5, lower_case_hex_of_the_bytes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a\0b"s, "70350f6027bce3713f6b76473084309b"},  // not cut at the zero byte
    };
    crypto_api_t api;
    for (const auto& [in, hex] : cases) {
        std::string out = "stale";
        EXPECT_EQ(api.get_md5(in, out), 32u);
        EXPECT_EQ(out, hex);
    }
}

std::string gzip(const std::string& data, int room)
{
    std::string out(static_cast<size_t>(room), '\0');
    int length = gzCompress(data.data(), static_cast<int>(data.size()), &out[0], room);
    return length < 0 ? "<failed>" : out.substr(0, static_cast<size_t>(length));
}

int gunzip(const std::string& stream, std::string& out, int room)
{
    out.assign(static_cast<size_t>(room), '\0');
    int length = gzDecompress(stream.data(), static_cast<int>(stream.size()), &out[0], room);
    if (length >= 0)
        out.resize(static_cast<size_t>(length));
    return length;
}

TEST(gzip, round_trip_restores_the_input)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "{\"method\":\"C_Login\",\"params\":{}}";
    for (const std::string& data : {text, binary_bytes(5000)}) {
        std::string stream = gzip(data, static_cast<int>(data.size()) + 256);
        ASSERT_GE(stream.size(), 18u);
        EXPECT_EQ(stream.substr(0, 2), "\x1f\x8b"s);  // gzip magic, not a zlib header

        std::string restored;
        EXPECT_EQ(gunzip(stream, restored, static_cast<int>(data.size())), static_cast<int>(data.size()));
        EXPECT_EQ(restored, data);
    }
}

TEST(gzip, decompresses_a_stream_from_another_producer)
{
    // gzip of "hello, gzip\n" as written by a standard gzip tool.
    const std::string stream =
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\xe0"
        "\x02\x00\x86\x1f\x82\xa4\x0c\x00\x00\x00"s;
    std::string out;
    EXPECT_EQ(gunzip(stream, out, 64), 12);
    EXPECT_EQ(out, "hello, gzip\n");
}

TEST(gzip, compress_refuses_empty_input_and_short_output)
{
    char out[64];
    EXPECT_EQ(gzCompress(nullptr, 10, out, sizeof out), -1);
    EXPECT_EQ(gzCompress("abc", 0, out, sizeof out), -1);
    EXPECT_EQ(gzCompress("abc", 3, nullptr, 64), -1);
    // A cut stream would look like a valid length; it must not.
    std::string data = binary_bytes(5000);
    EXPECT_EQ(gzip(data, 100), "<failed>");
    EXPECT_EQ(gzip("abc", 10), "<failed>");  // even the gzip header and trailer do not fit
}

TEST(gzip, decompress_refuses_what_is_not_one_whole_gzip_stream)
{
    const std::string data = "token bridge token bridge token bridge";
    std::string zlib_stream(128, '\0');
    uLongf zlib_size = zlib_stream.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&zlib_stream[0]), &zlib_size,
                        reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_DEFAULT_COMPRESSION),
              Z_OK);
    zlib_stream.resize(zlib_size);
    std::string stream = gzip(data, 256);
    std::string corrupt = stream;
    corrupt[corrupt.size() - 5] ^= 0x55;  // damages the CRC-32 of the trailer

    const std::pair<const char*, std::string> cases[] = {
        {"zlib wrapper", zlib_stream},
        {"truncated", stream.substr(0, stream.size() - 4)},
        {"bad checksum", corrupt},
        {"not compressed", data},
    };
    std::string out;
    for (const auto& [name, input] : cases)
        EXPECT_EQ(gunzip(input, out, 256), -1) << name;
    EXPECT_EQ(gunzip(stream, out, static_cast<int>(data.size()) - 1), -1) << "output too small";
    EXPECT_EQ(gunzip(stream, out, static_cast<int>(data.size())), static_cast<int>(data.size()));
}

TEST(text_helpers, case_helpers_change_ascii_letters_only)
{
    const std::string utf8 = "\xc3\x84\xc3\xa4";  // "Ää": bytes with the high bit set
    EXPECT_EQ(lowerCase("C_Login"), "c_login");
    EXPECT_EQ(upperCase("c_login"), "C_LOGIN");
    EXPECT_EQ(lowerCase("AZ@[`{az09"), "az@[`{az09");
    EXPECT_EQ(upperCase("az@[`{AZ09"), "AZ@[`{AZ09");
    EXPECT_EQ(lowerCase("A" + utf8), "a" + utf8);
    EXPECT_EQ(upperCase("a" + utf8), "A" + utf8);

    std::string value = "MiXeD";
    EXPECT_EQ(changeCase(value, true), "mixed");
    EXPECT_EQ(value, "MiXeD");
}

TEST(text_helpers, split_keeps_empty_pieces)
{
    struct split_case {
        std::wstring s, delim;
        std::vector<std::wstring> pieces;
    };
    const split_case cases[] = {
        {L"a,,b,", L",", {L"a", L"", L"b", L""}},
        {L"", L",", {L""}},
        {L"abc", L",", {L"abc"}},
        {L"a;b,c", L",;", {L"a", L"b", L"c"}},
        {L",", L",", {L"", L""}},
        {L"a b", L"", {L"a b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> ret = {L"stale"};
        EXPECT_EQ(split(c.s, c.delim, ret), c.pieces.size());
        EXPECT_EQ(ret, c.pieces);
    }
}

TEST(text_helpers, trim_removes_outer_spaces_only)
{
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"  a b  ", L"a b"},
        {L"a", L"a"},
        {L"   ", L""},
        {L"", L""},
        {L"\t a \n", L"\t a \n"},
        {L" \ta\t ", L"\ta\t"},
    };
    for (auto [s, expected] : cases) {
        EXPECT_EQ(&trim(s), &s);
        EXPECT_EQ(s, expected);
    }
}

TEST(gbk, chinese_text_round_trips)
{
    const std::string gbk = "ok \xd6\xd0\xce\xc4";                  // "ok 中文"
    const std::string utf8 = "ok \xe4\xb8\xad\xe6\x96\x87";
    const std::wstring wide = L"ok \u4e2d\u6587";

    EXPECT_EQ(GbkToUtf8(gbk), utf8);
    EXPECT_EQ(Utf8ToGbk(utf8), gbk);
    EXPECT_EQ(GbkToUnicode(gbk), wide);
    EXPECT_EQ(UnicodeToGbk(wide), gbk);
    EXPECT_EQ(GbkToUtf8(""), "");
}

TEST(gbk, invalid_or_unrepresentable_text_gives_empty_result)
{
    EXPECT_EQ(GbkToUtf8("ab\xd6"), "") << "cut inside a character";
    EXPECT_EQ(GbkToUtf8("\xff\xff"), "") << "no such GBK byte";
    EXPECT_EQ(GbkToUnicode("\xd6"), L"") << "cut inside a character";
    EXPECT_EQ(Utf8ToGbk("\xc3\x28"), "") << "broken UTF-8";
    EXPECT_EQ(Utf8ToGbk("\xf0\x9f\x98\x80"), "") << "emoji outside GBK";
    EXPECT_EQ(UnicodeToGbk(std::wstring(1, static_cast<wchar_t>(0x110000))), "") << "not a code point";
}

}  // namespace
