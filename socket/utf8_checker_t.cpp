#include "utf8_checker_t.h"

namespace {

// The lead bytes of multi-byte characters (RFC 3629, section 4) and the range of the byte
// after each; every later byte of a character is 0x80 to 0xBF.
struct utf8_lead_t {
    unsigned char first;
    unsigned char last;
    unsigned needed;
    unsigned char low;
    unsigned char high;
};

const utf8_lead_t utf8_leads[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF},  // 0xC0 and 0xC1 would only start overlong forms
    {0xE0, 0xE0, 2, 0xA0, 0xBF},  // no overlong three-byte forms
    {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F},  // no surrogates
    {0xEE, 0xEF, 2, 0x80, 0xBF},
    {0xF0, 0xF0, 3, 0x90, 0xBF},  // no overlong four-byte forms
    {0xF1, 0xF3, 3, 0x80, 0xBF},
    {0xF4, 0xF4, 3, 0x80, 0x8F},  // nothing past U+10FFFF
};

const utf8_lead_t* lead_of(unsigned char c)
{
    for (const utf8_lead_t& lead : utf8_leads) {
        if (c >= lead.first && c <= lead.last)
            return &lead;
    }
    return nullptr;
}

} // namespace

bool utf8_checker_t::feed(const char* bytes, size_t size)
{
    for (size_t i = 0; i < size && _valid; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (_needed > 0) {
            _valid = c >= _low && c <= _high;
            _low = 0x80;
            _high = 0xBF;
            --_needed;
            continue;
        }
        if (c < 0x80)
            continue;
        const utf8_lead_t* lead = lead_of(c);
        _valid = lead != nullptr;
        if (lead != nullptr) {
            _needed = lead->needed;
            _low = lead->low;
            _high = lead->high;
        }
    }
    return _valid;
}
