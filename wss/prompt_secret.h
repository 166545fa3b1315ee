#ifndef PROMPT_SECRET_H
#define PROMPT_SECRET_H

#include <cstddef>

// A PIN the user typed into the desktop's prompt, held in a fixed buffer of this object alone:
// never copied into a std::string or anywhere else, and wiped (OPENSSL_cleanse) when cleared,
// reset by the next prompt, or destroyed. Not copyable, so no second copy can be left behind.
class secret_pin_t {
public:
    // A PIN is at most one Assuan line; longer answers are refused rather than cut.
    static constexpr std::size_t capacity = 1000;

    secret_pin_t() = default;
    ~secret_pin_t();
    secret_pin_t(const secret_pin_t&) = delete;
    secret_pin_t& operator=(const secret_pin_t&) = delete;

    // The bytes, followed by a NUL that is not counted in size().
    const char* data() const { return _bytes; }
    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    void clear();
    // Adds bytes at the end; false, leaving the PIN cleared, when they would not fit.
    bool append(const void* bytes, std::size_t size);

private:
    char _bytes[capacity + 1] = {};
    std::size_t _size = 0;
};

#endif
