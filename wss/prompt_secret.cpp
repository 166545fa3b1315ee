/*
 * Fills and wipes the fixed PIN buffer: each append copies bytes after the current ones, and one
 * that would overflow wipes all.
 */
#include "prompt_secret.h"

#include <cstring>
#include <openssl/crypto.h>

secret_pin_t::~secret_pin_t()
{
    clear();
}

void secret_pin_t::clear()
{
    OPENSSL_cleanse(_bytes, sizeof(_bytes));
    _size = 0;
}

bool secret_pin_t::append(const void* bytes, std::size_t size)
{
    // Written as a subtraction because _size never exceeds capacity, so it cannot wrap the way
    // _size + size could.
    if (size > capacity - _size) {
        clear();
        return false;
    }
    std::memcpy(_bytes + _size, bytes, size);
    _size += size;
    // The buffer holds capacity + 1 bytes, so this NUL fits even when the PIN is full.
    _bytes[_size] = '\0';
    return true;
}
