/*
 * Decides whether an ELF shared object exports a function of a given name without loading it.
 * elf_exports_function reads through an elf_reader_t callback: the header, then the whole section
 * header table, then each dynamic symbol section with the string table it links to, and it answers
 * false on any short read or malformed field. file_exports_function feeds it from an open file,
 * with bounds checked against the file's size; memory_elf_reader feeds it from a string. Only
 * objects of the running process's own class and byte order are accepted.
 */
#include "elf_exports.h"

#include <elf.h>
#include <endian.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using header_t = ElfW(Ehdr);
using section_t = ElfW(Shdr);
using symbol_t = ElfW(Sym);

#if __BYTE_ORDER == __LITTLE_ENDIAN
constexpr unsigned char native_data = ELFDATA2LSB;
#else
constexpr unsigned char native_data = ELFDATA2MSB;
#endif
constexpr unsigned char native_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// A symbol or string table larger than this is no module's: refused rather than read.
constexpr std::uint64_t table_limit = 64u << 20;

// Short reads fail; the bytes are copied with memcpy, which needs no alignment.
template <typename T>
bool read_struct(const elf_reader_t& read, std::uint64_t offset, T& out)
{
    std::string bytes;
    if (!read(offset, sizeof out, bytes) || bytes.size() != sizeof out)
        return false;
    std::memcpy(&out, bytes.data(), sizeof out);
    return true;
}

// A shared object of the service's own class and byte order, with section headers it can read.
bool usable_header(const header_t& header)
{
    const unsigned char* ident = header.e_ident;
    return std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == native_class &&
           ident[EI_DATA] == native_data && ident[EI_VERSION] == EV_CURRENT && header.e_type == ET_DYN &&
           header.e_shoff != 0 && header.e_shnum != 0 && header.e_shentsize == sizeof(section_t);
}

bool read_sections(const elf_reader_t& read, const header_t& header, std::vector<section_t>& sections)
{
    std::string bytes;
    // At most 65535 headers times the entry size, so the 64-bit product cannot overflow.
    std::uint64_t size = std::uint64_t{header.e_shnum} * sizeof(section_t);
    if (!read(header.e_shoff, size, bytes) || bytes.size() != size)
        return false;
    sections.resize(header.e_shnum);
    std::memcpy(sections.data(), bytes.data(), size);
    return true;
}

bool read_table(const elf_reader_t& read, const section_t& section, std::string& table)
{
    if (section.sh_size > table_limit)
        return false;
    return read(section.sh_offset, section.sh_size, table) && table.size() == section.sh_size;
}

// The name at `offset` of a string table, which must end inside the table.
bool name_is(const std::string& strings, std::uint64_t offset, const char* name)
{
    if (offset >= strings.size())
        return false;
    std::size_t end = strings.find('\0', offset);
    return end != std::string::npos && strings.compare(offset, end - offset, name) == 0;
}

// The info and other bytes are laid out alike in both classes.
bool callable_from_outside(const symbol_t& symbol)
{
    unsigned type = ELF64_ST_TYPE(symbol.st_info);
    unsigned binding = ELF64_ST_BIND(symbol.st_info);
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && (binding == STB_GLOBAL || binding == STB_WEAK) &&
           ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT && symbol.st_shndx != SHN_UNDEF;
}

// Steps by whole entries and ignores a trailing partial one; the first match ends the walk.
bool table_defines(const std::string& symbols, const std::string& strings, const char* name)
{
    for (std::size_t at = 0; at + sizeof(symbol_t) <= symbols.size(); at += sizeof(symbol_t)) {
        symbol_t symbol;
        std::memcpy(&symbol, symbols.data() + at, sizeof symbol);
        if (callable_from_outside(symbol) && name_is(strings, symbol.st_name, name))
            return true;
    }
    return false;
}

bool section_defines(const elf_reader_t& read, const std::vector<section_t>& sections, const section_t& dynsym,
                     const char* name)
{
    // sh_entsize must match the stride used to walk the table, and sh_link must index an in-range
    // string table section.
    if (dynsym.sh_entsize != sizeof(symbol_t) || dynsym.sh_link >= sections.size())
        return false;
    const section_t& strtab = sections[dynsym.sh_link];
    if (strtab.sh_type != SHT_STRTAB)
        return false;
    std::string symbols, strings;
    return read_table(read, dynsym, symbols) && read_table(read, strtab, strings) &&
           table_defines(symbols, strings, name);
}

// A descriptor closed when the scope ends.
struct file_descriptor {
    int fd;
    ~file_descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Fills `out` to the size it already has; EINTR is retried, and end of file before that size
// fails.
bool pread_whole(int fd, std::uint64_t offset, std::string& out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = pread(fd, &out[done], out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Written as a subtraction so that offset + size cannot wrap: total 100, offset 90 and size 20
// fails, since 20 > 10.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total)
{
    return offset <= total && size <= total - offset;
}

}  // namespace

bool elf_exports_function(const elf_reader_t& read, const char* name)
{
    header_t header;
    std::vector<section_t> sections;
    if (!read_struct(read, 0, header) || !usable_header(header) || !read_sections(read, header, sections))
        return false;
    for (const section_t& section : sections)
        if (section.sh_type == SHT_DYNSYM && section_defines(read, sections, section, name))
            return true;
    return false;
}

bool file_exports_function(const std::string& path, const char* name)
{
    // O_NONBLOCK: a FIFO put in the file's place must not hold the service.
    file_descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat info {};
    // O_NOFOLLOW makes a symbolic link in the last place fail to open, and anything other than a
    // regular file is refused after fstat.
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Each read is bounded by the file's size at open and by off_t's range before pread is asked.
    const std::uint64_t total = static_cast<std::uint64_t>(info.st_size);
    elf_reader_t read = [&](std::uint64_t offset, std::uint64_t size, std::string& out) {
        if (!fits(offset, size, total) || size > std::numeric_limits<off_t>::max())
            return false;
        out.assign(static_cast<std::size_t>(size), '\0');
        return pread_whole(file.fd, offset, out);
    };
    return elf_exports_function(read, name);
}

elf_reader_t memory_elf_reader(const std::string& bytes)
{
    // The reader keeps a reference to `bytes`, so that string must outlive every use of the
    // returned reader.
    return [&bytes](std::uint64_t offset, std::uint64_t size, std::string& out) {
        if (!fits(offset, size, bytes.size()))
            return false;
        out.assign(bytes, static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        return true;
    };
}
