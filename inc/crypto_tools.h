#ifndef CRYPTO_TOOLS_H
#define CRYPTO_TOOLS_H

// Stateless codec, digest and text helpers; every function is reentrant and may be
// called from any thread. None of them logs: failures show only in the results.

#include <cstddef>
#include <string>
#include <vector>

typedef std::wstring tstring;

// Base64 (RFC 4648 alphabet, '=' padding) on a single line, however long the input.
// An empty input, or a null/negative one, gives an empty string.
std::string base64_encode(const char* in, int inlen);

// Decodes the zero-terminated text `str` into `out`. The text must be well-formed
// Base64 as base64_encode writes it: only alphabet characters, a length that is a
// multiple of 4, at most two '=' and only at the end; no line breaks or spaces.
// Writes at most `outlen` bytes (the rest of the decoded data is dropped) and returns
// the count written. Returns 0 for an empty text and -1 for malformed text or bad
// arguments, in which case `out` is left untouched.
int base64_decode(const char* str, char* out, int outlen);

// Writes the 20-byte SHA-1 digest of `inlen` bytes of `in` into `out` and returns `out`.
// Returns nullptr and writes nothing when `outlen` is below 20 or the arguments are bad.
char* sha1_encode(const char* in, int inlen, char* out, int outlen);

// Placeholder kept for interface symmetry: a digest cannot be decoded. Returns 0.
int sha1_decode(const char* str, char* out, int outlen);

class crypto_api_t {
public:
    // Sets `out` to the MD5 digest of `in` as 32 lower-case hexadecimal digits and
    // returns out.size() (32); on an internal failure `out` is cleared and 0 returned.
    size_t get_md5(std::string in, std::string& out);
};

// Compresses `srcLen` bytes into one gzip stream (RFC 1952) in `dest`. Returns the
// compressed length, or -1 when the arguments are bad, zlib fails, or the whole
// stream does not fit in `destLen` bytes.
int gzCompress(const char* src, int srcLen, char* dest, int destLen);

// Decompresses one gzip stream into `dst`. Returns the decompressed length, or -1 for
// a stream that is not gzip (zlib-wrapped or raw deflate), corrupt, truncated, or
// larger than `dstLen` bytes.
int gzDecompress(const char* src, int srcLen, char* dst, int dstLen);

// Copies of `value` with the ASCII letters lower- or upper-cased; other bytes, including
// every byte of a multi-byte character, are kept as they are.
std::string changeCase(const std::string& value, bool lowerCase);
std::string lowerCase(std::string value);
std::string upperCase(std::string value);

// Splits `s` at every character that appears in `delim`, keeping empty pieces:
// "a,,b," at "," gives "a", "", "b", "". An empty `s` gives one empty piece.
// Clears `ret` first and returns the number of pieces.
size_t split(tstring s, tstring delim, std::vector<tstring>& ret);

// Removes the leading and trailing U+0020 spaces of `s` in place (tabs and line breaks
// stay) and returns `s`.
tstring& trim(tstring& s);

// Real character-set conversions between GBK and UTF-8 or wide text (UTF-32, the
// platform's wchar_t), done with iconv. Input that is not valid in the source
// encoding, ends inside a character, or holds a character the target cannot
// represent gives an empty result; an empty input gives an empty result too.
std::string GbkToUtf8(const std::string& strGbk);
std::string Utf8ToGbk(const std::string& strUtf8);
std::wstring GbkToUnicode(const std::string& strGbk);
std::string UnicodeToGbk(const std::wstring& strUnicode);

#endif
