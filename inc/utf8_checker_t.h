#ifndef UTF8_CHECKER_T_H
#define UTF8_CHECKER_T_H

#include <cstddef>

// Checks UTF-8 piece by piece: a character may be split across pieces. Overlong forms,
// surrogates and code points past U+10FFFF are refused, as RFC 3629 requires. The one home of
// these rules: the JSON writer's json_utf8_sequence_length judges by this checker too.
class utf8_checker_t {
public:
    // False once the bytes so far cannot begin a valid text; it stays false.
    bool feed(const char* bytes, size_t size);
    // No character is left unfinished.
    bool complete() const { return _needed == 0 && _valid; }
    void reset() { *this = utf8_checker_t(); }

    // A whole text at once.
    static bool valid(const char* bytes, size_t size)
    {
        utf8_checker_t checker;
        return checker.feed(bytes, size) && checker.complete();
    }

private:
    bool _valid = true;
    unsigned _needed = 0;        // continuation bytes still to come
    unsigned char _low = 0x80;   // range of the next continuation byte
    unsigned char _high = 0xBF;
};

#endif
