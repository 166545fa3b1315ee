#include "p11_fields.h"

#include <cstring>

#include "crypto_tools.h"
#include "ws_reply.h"

int low32(CK_ULONG value)
{
    return result_number(value);
}

std::string ulong_number(CK_ULONG value)
{
    return value == CK_UNAVAILABLE_INFORMATION ? "-1" : std::to_string(value);
}

std::string padded_field(const unsigned char* field, std::size_t width)
{
    const void* nul = std::memchr(field, 0, width);
    const std::size_t size = nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field) : width;
    return std::string(reinterpret_cast<const char*>(field), size);
}

std::string id_list(const CK_ULONG* ids, CK_ULONG count, std::size_t capacity)
{
    std::string list;
    for (std::size_t i = 0; i < count && i < capacity; ++i) {
        if (!list.empty())
            list += ',';
        list += std::to_string(ids[i]);
    }
    return list;
}

std::string binary_result(const unsigned char* buffer, std::size_t size, CK_ULONG reported)
{
    const std::size_t count = reported < size ? reported : size;
    if (count == 0)
        return "";
    return base64_encode(reinterpret_cast<const char*>(buffer), static_cast<int>(count));
}
