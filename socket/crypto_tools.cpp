#include "crypto_tools.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <iconv.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace {

// Window bits 15 plus 16: zlib writes and accepts the gzip wrapper only.
constexpr int gzip_window_bits = 15 + 16;
constexpr int gzip_memory_level = 8;

constexpr int sha1_size = 20;

bool is_base64_symbol(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Number of '=' at the end of a well-formed Base64 text, or -1 when the text is not one.
int base64_padding(const char* text, size_t size)
{
    if (size % 4 != 0)
        return -1;
    size_t symbols = 0;
    while (symbols < size && is_base64_symbol(text[symbols]))
        ++symbols;
    size_t padding = size - symbols;
    if (padding > 2 || std::any_of(text + symbols, text + size, [](char c) { return c != '='; }))
        return -1;
    return static_cast<int>(padding);
}

// Length of the digest written to `out`, 0 on failure.
unsigned int digest(const EVP_MD* type, const void* data, size_t size, unsigned char* out)
{
    unsigned int length = 0;
    if (EVP_Digest(data, size, out, &length, type, nullptr) != 1)
        return 0;
    return length;
}

struct iconv_closer {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using iconv_handle = std::unique_ptr<void, iconv_closer>;

// Converts `size` bytes between two iconv encodings; empty for input that is invalid,
// cut inside a character, or not representable in the target encoding.
std::string convert(const char* to, const char* from, const char* data, size_t size)
{
    iconv_t raw = iconv_open(to, from);
    if (raw == reinterpret_cast<iconv_t>(-1))
        return {};
    iconv_handle cd(raw);

    // Among GBK, UTF-8 and UTF-32 no character grows by more than a factor of four.
    std::string out(size * 4 + 4, '\0');
    char* in = const_cast<char*>(data);
    size_t in_left = size;
    char* dst = &out[0];
    size_t dst_left = out.size();
    const size_t failed = static_cast<size_t>(-1);
    if (iconv(cd.get(), &in, &in_left, &dst, &dst_left) == failed)
        return {};
    if (iconv(cd.get(), nullptr, nullptr, &dst, &dst_left) == failed)
        return {};
    out.resize(out.size() - dst_left);
    return out;
}

}  // namespace

std::string base64_encode(const char* in, int inlen)
{
    if (in == nullptr || inlen <= 0)
        return {};
    // Whole groups of 3 per chunk, so the chunks join into one unbroken text.
    constexpr int chunk = 3 * 1024;
    unsigned char text[chunk / 3 * 4 + 1];
    std::string result;
    result.reserve((static_cast<size_t>(inlen) + 2) / 3 * 4);
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    for (int done = 0; done < inlen;) {
        int size = std::min(chunk, inlen - done);
        int length = EVP_EncodeBlock(text, bytes + done, size);
        result.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
        done += size;
    }
    return result;
}

int base64_decode(const char* str, char* out, int outlen)
{
    if (str == nullptr || out == nullptr || outlen < 0)
        return -1;
    size_t size = std::strlen(str);
    if (size == 0)
        return 0;
    int padding = base64_padding(str, size);
    if (padding < 0 || size > static_cast<size_t>(INT_MAX))
        return -1;

    // EVP_DecodeBlock writes whole groups of 3, padding included, so decode aside and
    // copy what the caller has room for.
    std::vector<unsigned char> decoded(size / 4 * 3);
    int length = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(str), static_cast<int>(size));
    int result = -1;
    if (length >= padding) {
        result = std::min(length - padding, outlen);
        std::memcpy(out, decoded.data(), static_cast<size_t>(result));
    }
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return result;
}

char* sha1_encode(const char* in, int inlen, char* out, int outlen)
{
    if (out == nullptr || outlen < sha1_size || inlen < 0 || (in == nullptr && inlen > 0))
        return nullptr;
    if (digest(EVP_sha1(), in, static_cast<size_t>(inlen), reinterpret_cast<unsigned char*>(out)) == 0)
        return nullptr;
    return out;
}

int sha1_decode(const char*, char*, int)
{
    return 0;
}

size_t crypto_api_t::get_md5(std::string in, std::string& out)
{
    static const char hex[] = "0123456789abcdef";
    unsigned char md[EVP_MAX_MD_SIZE];
    out.clear();
    unsigned int length = digest(EVP_md5(), in.data(), in.size(), md);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0f];
    }
    return out.size();
}

int gzCompress(const char* src, int srcLen, char* dest, int destLen)
{
    if (src == nullptr || srcLen <= 0 || dest == nullptr || destLen <= 0)
        return -1;
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip_window_bits, gzip_memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;
    std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&stream, deflateEnd);

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src));
    stream.avail_in = static_cast<uInt>(srcLen);
    stream.next_out = reinterpret_cast<Bytef*>(dest);
    stream.avail_out = static_cast<uInt>(destLen);
    // All input and all output space are given at once, so anything short of the
    // stream's end means the output did not fit: a cut gzip stream is no result.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        return -1;
    return static_cast<int>(stream.total_out);
}

int gzDecompress(const char* src, int srcLen, char* dst, int dstLen)
{
    if (src == nullptr || srcLen <= 0 || dst == nullptr || dstLen <= 0)
        return -1;
    z_stream stream{};
    if (inflateInit2(&stream, gzip_window_bits) != Z_OK)
        return -1;
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src));
    stream.avail_in = static_cast<uInt>(srcLen);
    stream.next_out = reinterpret_cast<Bytef*>(dst);
    stream.avail_out = static_cast<uInt>(dstLen);
    if (inflate(&stream, Z_FINISH) != Z_STREAM_END)
        return -1;
    return static_cast<int>(stream.total_out);
}

std::string changeCase(const std::string& value, bool lowerCase)
{
    std::string result = value;
    for (char& c : result) {
        if (lowerCase && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!lowerCase && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::string lowerCase(std::string value)
{
    return changeCase(value, true);
}

std::string upperCase(std::string value)
{
    return changeCase(value, false);
}

size_t split(tstring s, tstring delim, std::vector<tstring>& ret)
{
    ret.clear();
    size_t start = 0;
    for (size_t found = s.find_first_of(delim); found != tstring::npos; found = s.find_first_of(delim, start)) {
        ret.push_back(s.substr(start, found - start));
        start = found + 1;
    }
    ret.push_back(s.substr(start));
    return ret.size();
}

tstring& trim(tstring& s)
{
    s.erase(0, s.find_first_not_of(L' '));
    size_t last = s.find_last_not_of(L' ');
    s.erase(last == tstring::npos ? 0 : last + 1);
    return s;
}

std::string GbkToUtf8(const std::string& strGbk)
{
    return convert("UTF-8", "GBK", strGbk.data(), strGbk.size());
}

std::string Utf8ToGbk(const std::string& strUtf8)
{
    return convert("GBK", "UTF-8", strUtf8.data(), strUtf8.size());
}

std::wstring GbkToUnicode(const std::string& strGbk)
{
    std::string bytes = convert("WCHAR_T", "GBK", strGbk.data(), strGbk.size());
    std::wstring result(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(&result[0], bytes.data(), result.size() * sizeof(wchar_t));
    return result;
}

std::string UnicodeToGbk(const std::wstring& strUnicode)
{
    return convert("GBK", "WCHAR_T", reinterpret_cast<const char*>(strUnicode.data()),
                            strUnicode.size() * sizeof(wchar_t));
}
