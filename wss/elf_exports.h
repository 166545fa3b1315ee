#ifndef ELF_EXPORTS_H
#define ELF_EXPORTS_H

#include <cstdint>
#include <functional>
#include <string>

// Whether a shared library exports a function, read from its file without loading it: loading runs
// the library's constructors, which is exactly what must not happen to a file that is no module.
//
// The file is untrusted input. Every offset, size and index it holds is checked against the file
// before use; anything out of place (another ELF class or byte order than the service's own, not a
// shared object, a table that does not fit, a name without its end) answers false.

// Gives `size` bytes at `offset` of the file in `out`, or false when the file holds fewer (checked
// before anything is allocated, so a size the file claims cannot make the reader allocate it).
using elf_reader_t = std::function<bool(std::uint64_t offset, std::uint64_t size, std::string& out)>;

// Whether the dynamic symbol table (.dynsym) defines `name` as a function others may call:
// global or weak, default visibility, defined in the library.
bool elf_exports_function(const elf_reader_t& read, const char* name);

// The same for the regular file at `path`, read with pread; false when it cannot be opened. `path`
// must be resolved already: a symbolic link is not followed.
bool file_exports_function(const std::string& path, const char* name);

// A reader over bytes in memory (tests, fuzzing); `bytes` must outlive it.
elf_reader_t memory_elf_reader(const std::string& bytes);

#endif
