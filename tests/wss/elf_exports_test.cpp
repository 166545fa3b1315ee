#include "elf_exports.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

namespace {

// The smallest shared object with a dynamic symbol table: the header, three sections (none,
// .dynsym, .dynstr), two symbols (the null one and C_GetFunctionList) and their names.
struct tiny_elf {
    Elf64_Ehdr header{};
    Elf64_Shdr sections[3]{};
    Elf64_Sym symbols[2]{};
    char strings[32]{};
};

tiny_elf module_image()
{
    tiny_elf elf;
    std::memcpy(elf.header.e_ident, ELFMAG, SELFMAG);
    elf.header.e_ident[EI_CLASS] = ELFCLASS64;
    elf.header.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.header.e_ident[EI_VERSION] = EV_CURRENT;
    elf.header.e_type = ET_DYN;
    elf.header.e_machine = EM_X86_64;
    elf.header.e_version = EV_CURRENT;
    elf.header.e_ehsize = sizeof(Elf64_Ehdr);
    elf.header.e_shoff = offsetof(tiny_elf, sections);
    elf.header.e_shentsize = sizeof(Elf64_Shdr);
    elf.header.e_shnum = 3;

    Elf64_Shdr& dynsym = elf.sections[1];
    dynsym.sh_type = SHT_DYNSYM;
    dynsym.sh_offset = offsetof(tiny_elf, symbols);
    dynsym.sh_size = sizeof elf.symbols;
    dynsym.sh_entsize = sizeof(Elf64_Sym);
    dynsym.sh_link = 2;
    Elf64_Shdr& dynstr = elf.sections[2];
    dynstr.sh_type = SHT_STRTAB;
    dynstr.sh_offset = offsetof(tiny_elf, strings);
    dynstr.sh_size = sizeof elf.strings;

    std::strcpy(elf.strings + 1, "C_GetFunctionList");
    Elf64_Sym& symbol = elf.symbols[1];
    symbol.st_name = 1;
    symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    symbol.st_other = STV_DEFAULT;
    symbol.st_shndx = 1;
    return elf;
}

std::string bytes_of(const tiny_elf& elf)
{
    return std::string(reinterpret_cast<const char*>(&elf), sizeof elf);
}

bool exports(const std::string& bytes)
{
    return elf_exports_function(memory_elf_reader(bytes), "C_GetFunctionList");
}

TEST(elf_exports, the_tiny_module_exports_its_function_and_nothing_else)
{
    const std::string image = bytes_of(module_image());
    EXPECT_TRUE(exports(image));
    EXPECT_FALSE(elf_exports_function(memory_elf_reader(image), "C_GetFunctionLis"));
    EXPECT_FALSE(elf_exports_function(memory_elf_reader(image), "C_GetFunctionListX"));
    // Bytes after the tables change nothing.
    EXPECT_TRUE(exports(image + std::string(100, '\xff')));
}

// Each case spoils one thing of the tiny module; none may be read past its bounds (the ASan build
// checks that) and none counts as exporting the function.
TEST(elf_exports, malformed_or_foreign_files_export_nothing)
{
    struct case_t {
        const char* name;
        std::function<void(tiny_elf&)> spoil;
    } cases[] = {
        {"no ELF magic", [](tiny_elf& e) { e.header.e_ident[1] = 'X'; }},
        {"32-bit", [](tiny_elf& e) { e.header.e_ident[EI_CLASS] = ELFCLASS32; }},
        {"big-endian", [](tiny_elf& e) { e.header.e_ident[EI_DATA] = ELFDATA2MSB; }},
        {"an executable", [](tiny_elf& e) { e.header.e_type = ET_EXEC; }},
        {"a relocatable object", [](tiny_elf& e) { e.header.e_type = ET_REL; }},
        {"no section headers", [](tiny_elf& e) { e.header.e_shoff = 0; }},
        {"no sections", [](tiny_elf& e) { e.header.e_shnum = 0; }},
        {"section headers past the end", [](tiny_elf& e) { e.header.e_shoff = sizeof(tiny_elf) - 8; }},
        {"section headers at the last offset", [](tiny_elf& e) { e.header.e_shoff = ~Elf64_Off{0}; }},
        {"more sections than the file holds", [](tiny_elf& e) { e.header.e_shnum = 0xffff; }},
        {"odd section header size", [](tiny_elf& e) { e.header.e_shentsize = sizeof(Elf64_Shdr) - 1; }},
        {"no dynamic symbol table", [](tiny_elf& e) { e.sections[1].sh_type = SHT_SYMTAB; }},
        {"symbols past the end", [](tiny_elf& e) { e.sections[1].sh_offset = sizeof(tiny_elf); }},
        {"symbols overflowing the offset", [](tiny_elf& e) { e.sections[1].sh_offset = ~Elf64_Off{0} - 8; }},
        {"a huge symbol table", [](tiny_elf& e) { e.sections[1].sh_size = ~Elf64_Xword{0}; }},
        {"odd symbol size", [](tiny_elf& e) { e.sections[1].sh_entsize = sizeof(Elf64_Sym) + 1; }},
        {"names in a missing section", [](tiny_elf& e) { e.sections[1].sh_link = 3; }},
        {"names in a section that is no string table", [](tiny_elf& e) { e.sections[1].sh_link = 1; }},
        {"names past the end", [](tiny_elf& e) { e.sections[2].sh_offset = sizeof(tiny_elf) - 4; }},
        {"a name past its table", [](tiny_elf& e) { e.symbols[1].st_name = sizeof e.strings; }},
        {"a name far past its table", [](tiny_elf& e) { e.symbols[1].st_name = 0xffffffffu; }},
        {"a name cut by the table's end",
         [](tiny_elf& e) { e.sections[2].sh_size = 1 + std::strlen("C_GetFunctionList"); }},
        {"a name without its end", [](tiny_elf& e) { std::memset(e.strings, 'C', sizeof e.strings); }},
        {"an undefined symbol (imported)", [](tiny_elf& e) { e.symbols[1].st_shndx = SHN_UNDEF; }},
        {"a local symbol", [](tiny_elf& e) { e.symbols[1].st_info = ELF64_ST_INFO(STB_LOCAL, STT_FUNC); }},
        {"a hidden symbol", [](tiny_elf& e) { e.symbols[1].st_other = STV_HIDDEN; }},
        {"a protected symbol", [](tiny_elf& e) { e.symbols[1].st_other = STV_PROTECTED; }},
        {"data, not a function", [](tiny_elf& e) { e.symbols[1].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT); }},
    };
    for (const auto& c : cases) {
        tiny_elf elf = module_image();
        c.spoil(elf);
        EXPECT_FALSE(exports(bytes_of(elf))) << c.name;
    }
    const std::string image = bytes_of(module_image());
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, sizeof(Elf64_Ehdr) - 1, offsetof(tiny_elf, strings) + 5})
        EXPECT_FALSE(exports(image.substr(0, cut))) << "cut at " << cut;
}

TEST(elf_exports, weak_and_indirect_functions_count)
{
    for (unsigned char info : {ELF64_ST_INFO(STB_WEAK, STT_FUNC), ELF64_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC)}) {
        tiny_elf elf = module_image();
        elf.symbols[1].st_info = info;
        EXPECT_TRUE(exports(bytes_of(elf))) << int{info};
    }
}

TEST(elf_exports, real_files_are_read_from_disk)
{
    struct case_t {
        const char* path;
        bool exports;
    } cases[] = {
        {TB_FAULT_MODULE, true},
        {"/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so", true},
        {TB_FAULT_MODULE_NOLIST, false},
        {"/usr/lib/x86_64-linux-gnu/libasan.so.8", false},  // a library whose constructors can end the process
        {"/usr/lib/x86_64-linux-gnu/libp11-kit.so.0.3.0", true},  // it does export one
        {"/usr/lib/x86_64-linux-gnu/libp11-kit.so.0", false},      // a link: only resolved paths are read
        {"/etc/passwd", false},
        {"/nonexistent/libnone.so", false},
        {"/usr/lib", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_exports_function(c.path, "C_GetFunctionList"), c.exports) << c.path;
}

}  // namespace
