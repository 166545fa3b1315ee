#ifndef P11_FIELDS_H
#define P11_FIELDS_H

// The module's record fields as replies and reports show them: one helper per kind of field.

#include <cstddef>
#include <string>

#include "pkcs11.h"

// "%d" numbers of the records: the low 32 bits, signed. Ids are never cut this way.
int low32(CK_ULONG value);

// A CK_ULONG of a reply (a record field, a length) as JSON number text: its full unsigned value,
// except the all-ones value (CK_UNAVAILABLE_INFORMATION), which pages have always read as -1.
std::string ulong_number(CK_ULONG value);

// A blank-padded field of a record, up to its width or an earlier NUL, blanks kept.
std::string padded_field(const unsigned char* field, std::size_t width);

template <std::size_t N>
std::string padded_field(const unsigned char (&field)[N])
{
    return padded_field(field, N);
}

// Comma-separated decimal ids (unsigned, as wide as CK_ULONG); only the first `count` of
// `capacity` exist.
std::string id_list(const CK_ULONG* ids, CK_ULONG count, std::size_t capacity);

// Base64 of the first `reported` bytes of `buffer`, never more than `size`.
std::string binary_result(const unsigned char* buffer, std::size_t size, CK_ULONG reported);

#endif
