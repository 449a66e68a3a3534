// The program's own names for its threads and objects, read from the
// executable's symbol table (which the programs keep), so that a report
// says "cons waits on condition plein" and "increment 2 loaded i".

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "scheduler.hpp"

namespace synchro {

namespace {

struct Symbol {
    const char *name = nullptr;
    std::uintptr_t offset = 0;  // where the address lies in it
    std::uintptr_t size = 0;
};

// The program's file, mapped, and where it was loaded.
const unsigned char *image = nullptr;
std::uintptr_t base = 0;

// Maps the program's file, once; false where it cannot be read.
bool map_program()
{
    if (image != nullptr) {
        return true;
    }
    // The thread's own entry: the process's has no program once its first
    // thread has ended.
    int fd = open("/proc/thread-self/exe", O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        return false;
    }
    auto size = static_cast<size_t>(st.st_size);
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) {
        return false;
    }
    image = static_cast<const unsigned char *>(mapped);
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            *static_cast<std::uintptr_t *>(data) = info->dlpi_addr;
            return 1;  // the first object is the program itself
        },
        &base);
    return true;
}

// The first symbol of the program's symbol table that KEEPS (given the
// symbol and its name) takes, and its name; nullptr for none.
template <typename Keeps>
const Elf64_Sym *first_symbol(Keeps keeps, const char *&name)
{
    if (!map_program()) {
        return nullptr;
    }
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(image);
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(image + header->e_shoff);
    for (int k = 0; k < header->e_shnum; k++) {
        if (sections[k].sh_type != SHT_SYMTAB) {
            continue;
        }
        const auto *symbols = reinterpret_cast<const Elf64_Sym *>(image + sections[k].sh_offset);
        const char *names = reinterpret_cast<const char *>(image + sections[sections[k].sh_link].sh_offset);
        size_t count = sections[k].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 0; s < count; s++) {
            if (keeps(symbols[s], names + symbols[s].st_name)) {
                name = names + symbols[s].st_name;
                return &symbols[s];
            }
        }
    }
    return nullptr;
}

// The program's symbol (a function or a variable, static ones included)
// that holds ADDRESS; no name when there is none.
Symbol symbol_at(const void *address)
{
    if (!map_program()) {
        return {};
    }
    auto wanted = reinterpret_cast<std::uintptr_t>(address) - base;
    auto size_of = [](const Elf64_Sym &symbol) { return symbol.st_size > 0 ? symbol.st_size : 1; };
    const char *name = nullptr;
    const Elf64_Sym *found = first_symbol(
        [&](const Elf64_Sym &symbol, const char *) {
            int type = ELF64_ST_TYPE(symbol.st_info);
            return (type == STT_FUNC || type == STT_OBJECT) && symbol.st_value <= wanted &&
                   wanted < symbol.st_value + size_of(symbol);
        },
        name);
    if (found == nullptr) {
        return {};
    }
    return {name, wanted - found->st_value, size_of(*found)};
}

// The plain name in a C++ symbol of a function or variable at namespace
// scope ("_ZL4prodPv" is prod, "_ZL5libre" is libre), others demangled by
// the C++ library where the program has it ("_ZN4shop4takeEv" is
// shop::take), without their parameters; C names as they are. Written into
// INTO, which has ROOM bytes.
void plain_name(const char *symbol, char *into, size_t room)
{
    const char *at = symbol;
    if (std::strncmp(at, "_Z", 2) == 0) {
        at += 2;
        at += *at == 'L' ? 1 : 0;
        char *end = nullptr;
        long length = std::strtol(at, &end, 10);
        if (end != at && length > 0 && static_cast<size_t>(length) <= std::strlen(end)) {
            std::snprintf(into, room, "%.*s", static_cast<int>(length), end);
            return;
        }
        using Demangle = char *(const char *, char *, size_t *, int *);
        auto *demangle = reinterpret_cast<Demangle *>(dlsym(RTLD_DEFAULT, "__cxa_demangle"));
        int status = -1;
        char *readable = demangle != nullptr ? demangle(symbol, nullptr, nullptr, &status) : nullptr;
        if (readable != nullptr && status == 0) {
            std::snprintf(into, room, "%.*s", static_cast<int>(std::strcspn(readable, "(")), readable);
            std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): the C++ library's, made with malloc
            return;
        }
        std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    std::snprintf(into, room, "%s", symbol);
}

// A member of a structure, from the program's debugging information: not
// read here yet, so always false.
bool member_name(const Symbol &, const void *, char *, size_t, const char *)
{
    return false;
}

}  // namespace

void thread_name(int t, char *into, size_t room)
{
    if (t == 0) {
        std::snprintf(into, room, "main");
        return;
    }
    Symbol body = symbol_at(reinterpret_cast<const void *>(thread(t).body));
    int same = 0;
    int mine = 0;
    for (int k = 1; k < threads_used(); k++) {
        if (thread(k).body == thread(t).body) {
            same++;
            mine = k == t ? same : mine;
        }
    }
    char name[64];
    plain_name(body.name != nullptr ? body.name : "thread", name, sizeof name);
    if (body.name == nullptr) {
        std::snprintf(into, room, "thread %d", t);
    } else if (same > 1) {
        std::snprintf(into, room, "%s %d", name, mine);
    } else {
        std::snprintf(into, room, "%s", name);
    }
}

void object_name(const void *address, char *into, size_t room, size_t element)
{
    Symbol symbol = symbol_at(address);
    if (symbol.name == nullptr) {
        std::snprintf(into, room, "%p", address);
        return;
    }
    char name[80];
    plain_name(symbol.name, name, sizeof name);
    if (symbol.offset == 0 && (element == 0 || symbol.size <= element)) {
        std::snprintf(into, room, "%s", name);
    } else if (element > 0 && symbol.size % element == 0 && symbol.offset % element == 0) {
        // One of an array of such objects: its index.
        std::snprintf(into, room, "%s[%lu]", name, static_cast<unsigned long>(symbol.offset / element));
    } else if (member_name(symbol, address, into, room, name)) {
        return;
    } else {
        std::snprintf(into, room, "%s+%lu", name, static_cast<unsigned long>(symbol.offset));
    }
}

const char *symbol_at_code(const void *code)
{
    return symbol_at(code).name;
}

bool any_function(bool (*match)(const char *name))
{
    const char *name = nullptr;
    return first_symbol([&](const Elf64_Sym &symbol,
                            const char *its) { return ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && match(its); },
                        name) != nullptr;
}

const char *function_at(const void *code, char *into, size_t room)
{
    Symbol symbol = symbol_at(code);
    if (symbol.name == nullptr) {
        return nullptr;
    }
    plain_name(symbol.name, into, room);
    return into;
}

}  // namespace synchro
