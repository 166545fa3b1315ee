// Feeds bytes to the reader of a library's dynamic symbols as if they were a file on disk: whatever
// the bytes, it reads only inside them (the sanitizers check that), and bytes added after the
// file's end never take an export away: every table is found by offset from the start, so what was
// read before reads the same (a table cut short by the end may only come to fit).

#include "elf_exports.h"

#include "fuzz_check.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string file(reinterpret_cast<const char*>(data), size);
    const bool exports = elf_exports_function(memory_elf_reader(file), "C_GetFunctionList");
    const std::string longer = file + std::string(64, '\0');
    FUZZ_CHECK(!exports || elf_exports_function(memory_elf_reader(longer), "C_GetFunctionList"));
    return 0;
}
