#include "ws_params.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "crypto_tools.h"
#include "json.h"

namespace {

bool is_text_node(const json_value* node)
{
    return node->type == JSON_NUMBER || node->type == JSON_STRING;
}

const char* fault_text(json_string_fault fault)
{
    return fault == json_string_fault::lone_surrogate ? " holds a lone surrogate" : " holds an invalid escape";
}

}  // namespace

bool parse_ulong_text(const std::string& text, CK_ULONG& value)
{
    const char* digits = text.c_str();
    bool negative = *digits == '-';
    if (negative)
        ++digits;
    if (*digits < '0' || *digits > '9')
        return false;
    for (const char* p = digits; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return false;
    errno = 0;
    unsigned long long magnitude = std::strtoull(digits, nullptr, 10);
    if (errno == ERANGE || magnitude > ULONG_MAX)
        return false;
    if (!negative) {
        value = static_cast<CK_ULONG>(magnitude);
        return true;
    }
    if (magnitude > 0x80000000ULL)
        return false;
    value = static_cast<uint32_t>(-static_cast<int64_t>(magnitude));
    return true;
}

std::string param_text(json_value* node, const char* key)
{
    if (node->type != JSON_STRING)
        return node->type == JSON_NUMBER ? node->get_text() : "";
    std::string bytes;
    json_string_fault fault = json_decode_string(node->get_text(), bytes);
    if (fault != json_string_fault::none)
        throw param_error(key + std::string(fault_text(fault)));
    if (bytes.find('\0') != std::string::npos)
        throw param_error(key + std::string(" holds a NUL character"));
    return bytes;
}

json_value* ws_params_t::value_of(const char* key) const
{
    if (_object == nullptr)
        return nullptr;
    json_value* value = _object->find_first_val(key);
    if (value == nullptr || value->type == JSON_NULL)
        return nullptr;
    return value;
}

CK_ULONG ws_params_t::ulong(const char* key) const
{
    json_value* value = value_of(key);
    if (value == nullptr)
        return 0;
    CK_ULONG number = 0;
    if (!is_text_node(value) || !parse_ulong_text(param_text(value, key), number))
        throw param_error(std::string(key) + " must be an unsigned integer");
    return number;
}

size_t ws_params_t::length(const char* key, size_t max) const
{
    json_value* value = value_of(key);
    if (value == nullptr)
        return 0;
    std::string text = param_text(value, key);
    CK_ULONG number = 0;
    if (!parse_ulong_text(text, number))
        throw param_error(std::string(key) + " must be an integer");
    if (text[0] == '-')
        return 0;
    if (number > max)
        throw param_error(std::string(key) + " is larger than " + std::to_string(max));
    return number;
}

std::string ws_params_t::text(const char* key) const
{
    json_value* value = value_of(key);
    if (value == nullptr)
        return "";
    if (value->type != JSON_STRING)
        throw param_error(std::string(key) + " must be a string");
    return param_text(value, key);
}

std::string ws_params_t::text_or_empty(const char* key) const
{
    json_value* value = value_of(key);
    return value != nullptr && value->type == JSON_STRING ? param_text(value, key) : "";
}

std::vector<unsigned char> ws_params_t::bytes(const char* key, size_t* text_size) const
{
    std::string encoded = text(key);
    if (text_size != nullptr)
        *text_size = encoded.size();
    if (encoded.empty())
        return {};
    std::vector<unsigned char> decoded(encoded.size() * 3);
    int count = base64_decode(encoded.c_str(), reinterpret_cast<char*>(decoded.data()), static_cast<int>(decoded.size()));
    if (count < 0)
        throw param_error(std::string(key) + " is not Base64");
    decoded.resize(count);
    return decoded;
}

bool ws_params_t::is_object(const char* key) const
{
    json_value* value = value_of(key);
    return value != nullptr && value->type == JSON_OBJECT;
}

bool ws_params_t::is_array(const char* key) const
{
    json_value* value = value_of(key);
    return value != nullptr && value->type == JSON_ARRAY;
}

ws_params_t ws_params_t::object(const char* key, bool* present) const
{
    json_value* value = value_of(key);
    *present = value != nullptr;
    if (value != nullptr && value->type != JSON_OBJECT)
        throw param_error(std::string(key) + " must be an object");
    return ws_params_t(value);
}

std::vector<ws_params_t> ws_params_t::objects(const char* key, size_t max, bool* present, bool* is_array) const
{
    json_value* value = value_of(key);
    *present = value != nullptr;
    *is_array = value != nullptr && value->type == JSON_ARRAY;
    if (value == nullptr)
        return {};
    if (!*is_array)
        return {object(key, present)};
    std::vector<ws_params_t> items;
    for (json_value* item = value->child; item != nullptr; item = item->next) {
        if (item->type != JSON_OBJECT)
            throw param_error(std::string(key) + " must hold objects");
        if (items.size() == max)
            throw param_error(std::string(key) + " holds more than " + std::to_string(max) + " items");
        items.emplace_back(item);
    }
    return items;
}
