// Symbol names for the addresses of a crash record: the memory map names the program file and
// the offset, the file's ELF symbol tables name the function. Runs in a healthy process.

#include "CrashHandler.h"

#include <QFile>

#include <cstring>
#include <cxxabi.h>
#include <cstdlib>
#include <elf.h>
#include <sys/stat.h>

namespace {

// Resolves a code address to a function name in steps that each give up with an empty string.
// symbolForAddress() finds the mapping that held the address, checks that the file on disk has the
// same inode, and maps it into memory. lookUpSymbol() then turns the file offset into a virtual
// address and searches the symbol tables, and demangled() makes the name readable. Reads of ELF
// structures go through readAt(), which checks them against the file size.
struct Mapping
{
    quint64 start = 0;
    quint64 end = 0;
    quint64 offset = 0;
    quint64 inode = 0;
    QString path;
};

bool findMapping(const QByteArray &maps, quint64 address, Mapping *found)
{
    for (const QByteArray &line : maps.split('\n')) {
        // start-end perms offset dev inode path
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Anonymous memory and entries such as [stack] or [vdso] have no file to search.
        if (fields.size() < 6 || !fields.at(5).startsWith('/'))
            continue;
        const int dash = fields.at(0).indexOf('-');
        if (dash <= 0)
            continue;
        bool ok1 = false, ok2 = false, ok3 = false, ok4 = false;
        Mapping m;
        m.start = fields.at(0).left(dash).toULongLong(&ok1, 16);
        m.end = fields.at(0).mid(dash + 1).toULongLong(&ok2, 16);
        m.offset = fields.at(2).toULongLong(&ok3, 16);
        m.inode = fields.at(4).toULongLong(&ok4, 10);
        // The end is exclusive: 1000-2000 holds 1fff but not 2000.
        if (!(ok1 && ok2 && ok3 && ok4) || address < m.start || address >= m.end)
            continue;
        // A path with blanks was split; join it again.
        QByteArray path = fields.at(5);
        for (int i = 6; i < fields.size(); ++i)
            path += ' ' + fields.at(i);
        // The path no longer leads to the file that was running. Mappings do not overlap, so no
        // later line could match.
        if (path.endsWith(" (deleted)"))
            return false;
        m.path = QFile::decodeName(path);
        *found = m;
        return true;
    }
    return false;
}

template <typename T>
bool readAt(const uchar *data, quint64 size, quint64 offset, T *out)
{
    // Compares by subtraction because offset + sizeof(T) could wrap around. With size 100 and
    // offset 90, 10 bytes remain, so a 24-byte struct is refused. The memcpy below also allows
    // unaligned offsets.
    if (offset > size || size - offset < sizeof(T))
        return false;
    memcpy(out, data + offset, sizeof(T));
    return true;
}

QString demangled(const char *name)
{
    int status = 0;
    // The result is allocated with malloc and must be freed here. Names that are not mangled, such
    // as main, give an error status and are returned unchanged.
    char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && text) {
        const QString result = QString::fromUtf8(text);
        free(text);
        return result;
    }
    free(text);
    return QString::fromUtf8(name);
}

// The function symbol holding the virtual address, from .symtab or else .dynsym.
QString lookUpSymbol(const uchar *data, quint64 size, quint64 fileOffset)
{
    Elf64_Ehdr eh;
    // The loops below step by the size of these structs, so a file with other entry sizes, or a
    // 32-bit one, is refused.
    if (!readAt(data, size, 0, &eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0
        || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)
        || eh.e_phentsize != sizeof(Elf64_Phdr))
        return QString();

    quint64 vaddr = 0;
    bool placed = false;
    for (int i = 0; i < eh.e_phnum && !placed; ++i) {
        Elf64_Phdr ph;
        if (!readAt(data, size, eh.e_phoff + quint64(i) * sizeof ph, &ph))
            return QString();
        // Symbols are stored by virtual address, not by file offset. With p_offset 0x1000 and
        // p_vaddr 0x2000, file offset 0x1234 becomes 0x2234. The first comparison keeps the
        // subtraction from wrapping.
        if (ph.p_type == PT_LOAD && fileOffset >= ph.p_offset && fileOffset - ph.p_offset < ph.p_memsz) {
            vaddr = fileOffset - ph.p_offset + ph.p_vaddr;
            placed = true;
        }
    }
    if (!placed)
        return QString();

    // .symtab also lists local functions but is missing from stripped files; .dynsym is then what
    // remains.
    for (Elf64_Word wanted : {Elf64_Word(SHT_SYMTAB), Elf64_Word(SHT_DYNSYM)}) {
        for (int i = 0; i < eh.e_shnum; ++i) {
            Elf64_Shdr sh;
            if (!readAt(data, size, eh.e_shoff + quint64(i) * sizeof sh, &sh))
                return QString();
            if (sh.sh_type != wanted || sh.sh_entsize != sizeof(Elf64_Sym))
                continue;
            Elf64_Shdr strings;
            // For a symbol table, sh_link is the section index of its string table.
            if (!readAt(data, size, eh.e_shoff + quint64(sh.sh_link) * sizeof strings, &strings))
                continue;
            const Elf64_Sym *best = nullptr;
            Elf64_Sym bestSym;
            const quint64 count = sh.sh_size / sizeof(Elf64_Sym);
            for (quint64 k = 0; k < count; ++k) {
                Elf64_Sym sym;
                if (!readAt(data, size, sh.sh_offset + k * sizeof sym, &sym))
                    break;
                // Dropping symbols that start after vaddr also keeps the next subtraction from
                // wrapping.
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value > vaddr)
                    continue;
                // A symbol of size 0 counts as one byte, so it matches only at its exact start.
                const bool inside = vaddr - sym.st_value < (sym.st_size ? sym.st_size : 1);
                // Of several names for one address, a global one beats a local alias.
                const bool better = !best || sym.st_value > bestSym.st_value
                                    || (sym.st_value == bestSym.st_value
                                        && ELF64_ST_BIND(bestSym.st_info) == STB_LOCAL
                                        && ELF64_ST_BIND(sym.st_info) != STB_LOCAL);
                if (inside && better) {
                    bestSym = sym;
                    best = &bestSym;
                }
            }
            // st_name is an offset into the string table, so both it and the table's extent are
            // checked before a pointer is formed.
            if (!best || best->st_name >= strings.sh_size || strings.sh_offset > size
                || strings.sh_size > size - strings.sh_offset)
                continue;
            const char *name = reinterpret_cast<const char *>(data + strings.sh_offset + best->st_name);
            const quint64 room = strings.sh_size - best->st_name;
            // demangled() reads up to a zero byte, which must lie inside the string table.
            if (!memchr(name, 0, room))
                continue;
            return demangled(name);
        }
    }
    return QString();
}

} // namespace

QString symbolForAddress(const QByteArray &maps, quint64 address, bool exact)
{
    // A return address may already belong to the next function when the call was the last
    // instruction. For a 5-byte call at 0x1000 it is 0x1005, and 0x1004 still lies inside the
    // call. Address 0 is kept so that it does not wrap.
    const quint64 lookup = exact || address == 0 ? address : address - 1;
    Mapping m;
    if (!findMapping(maps, lookup, &m))
        return QString();
    // A file replaced since the crash no longer describes the crashed code.
    struct stat st;
    if (stat(QFile::encodeName(m.path).constData(), &st) != 0 || quint64(st.st_ino) != m.inode)
        return QString();
    QFile file(m.path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const quint64 size = quint64(file.size());
    const uchar *data = file.map(0, qint64(size));
    if (!data)
        return QString();
    // Turns the address into a file offset: start 0x7000, offset 0x1000 and lookup 0x7234 give
    // 0x1234. The name is a string of its own, so it outlives the unmapping.
    const QString name = lookUpSymbol(data, size, lookup - m.start + m.offset);
    file.unmap(const_cast<uchar *>(data));
    return name;
}
