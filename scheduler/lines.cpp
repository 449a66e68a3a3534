// Where in the program's source a step was made: the file and line of a
// code address, from the program's debug information, read by elfutils'
// libdw. A call made inside a function of the system's headers that was
// inlined (std::mutex::lock in a lock_guard) is placed where the program's
// own code made it, following the inlined calls outwards. The library is
// loaded the first time the record places a step, so that a run that keeps
// no steps never loads it; without it, or without debug information, a step is
// placed by its function's name alone.

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scheduler.hpp"

namespace synchro {

namespace {

// The calls of libdw this file makes, found once.
struct Dw {
    decltype(&dwfl_begin) begin;
    decltype(&dwfl_linux_proc_report) report;
    decltype(&dwfl_report_end) report_end;
    decltype(&dwfl_addrmodule) module_at;
    decltype(&dwfl_module_getsrc) source_of;
    decltype(&dwfl_lineinfo) line_of;
    decltype(&dwfl_module_addrdie) unit_at;
    decltype(&dwarf_getscopes) scopes_at;
    decltype(&dwarf_getscopes_die) scopes_of;
    decltype(&dwarf_tag) tag_of;
    decltype(&dwarf_attr_integrate) attribute;
    decltype(&dwarf_formudata) number_of;
    decltype(&dwarf_getsrcfiles) files_of;
    decltype(&dwarf_filesrc) file_name;
    Dwfl_Callbacks callbacks;
    Dwfl *session;
};

template <typename Function>
bool found(void *library, const char *name, Function &into)
{
    into = reinterpret_cast<Function>(dlsym(library, name));
    return into != nullptr;
}

// 0 not tried, 1 ready, -1 not to be had.
int state = 0;

// The modules of this process, reported once; nullptr where libdw cannot
// be had.
Dw *dw()
{
    static Dw made{};
    if (state != 0) {
        return state > 0 ? &made : nullptr;
    }
    state = -1;
    void *library = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    decltype(&dwfl_linux_proc_find_elf) find_elf = nullptr;
    decltype(&dwfl_standard_find_debuginfo) find_debuginfo = nullptr;
    if (!found(library, "dwfl_begin", made.begin) || !found(library, "dwfl_linux_proc_report", made.report) ||
        !found(library, "dwfl_report_end", made.report_end) || !found(library, "dwfl_addrmodule", made.module_at) ||
        !found(library, "dwfl_module_getsrc", made.source_of) || !found(library, "dwfl_lineinfo", made.line_of) ||
        !found(library, "dwfl_module_addrdie", made.unit_at) || !found(library, "dwarf_getscopes", made.scopes_at) ||
        !found(library, "dwarf_getscopes_die", made.scopes_of) || !found(library, "dwarf_tag", made.tag_of) ||
        !found(library, "dwarf_attr_integrate", made.attribute) || !found(library, "dwarf_formudata", made.number_of) ||
        !found(library, "dwarf_getsrcfiles", made.files_of) || !found(library, "dwarf_filesrc", made.file_name) ||
        !found(library, "dwfl_linux_proc_find_elf", find_elf) ||
        !found(library, "dwfl_standard_find_debuginfo", find_debuginfo)) {
        return nullptr;
    }
    made.callbacks.find_elf = find_elf;
    made.callbacks.find_debuginfo = find_debuginfo;
    made.session = made.begin(&made.callbacks);
    // The modules are read from the calling thread's own entry in /proc:
    // once the process's first thread has ended (main left by
    // pthread_exit), the process's entry shows no memory at all.
    if (made.session == nullptr || made.report(made.session, static_cast<pid_t>(syscall(SYS_gettid))) != 0 ||
        made.report_end(made.session, nullptr, nullptr) != 0) {
        return nullptr;
    }
    state = 1;
    return &made;
}

// A file of the system's (a header of the C++ library, of the C library),
// not the program's own.
bool of_system(const char *file)
{
    return std::strncmp(file, "/usr/", 5) == 0;
}

// A source line's place: its file's whole name, and its number.
struct Place {
    char file[256];
    long line;
};

void put(Place &into, const char *file, long line)
{
    std::snprintf(into.file, sizeof into.file, "%s", file);
    into.line = line;
}

// Where the innermost of the inlined calls at ADDRESS (in UNIT, its
// module's own address) made from the program's own code was made, if one
// was.
bool call_site_at(Dw &lib, Dwarf_Die *unit, Dwarf_Addr address, Place &into)
{
    // The innermost scope at ADDRESS, then every scope that holds that
    // one as the code was made (not as the inlined function was written).
    Dwarf_Die *innermost = nullptr;
    Dwarf_Die *scopes = nullptr;
    int count = lib.scopes_at(unit, address, &innermost) > 0 ? lib.scopes_of(&innermost[0], &scopes) : 0;
    free(innermost);  // NOLINT(cppcoreguidelines-no-malloc): libdw's, made with malloc
    Dwarf_Files *files = nullptr;
    std::size_t file_count = 0;
    bool placed = false;
    if (count > 0 && lib.files_of(unit, &files, &file_count) == 0) {
        // Innermost first: the first call made from a file of the program's.
        for (int k = 0; k < count && !placed; k++) {
            Dwarf_Attribute line_attribute;
            Dwarf_Attribute file_attribute;
            Dwarf_Word line = 0;
            Dwarf_Word file = 0;
            if (lib.tag_of(&scopes[k]) != DW_TAG_inlined_subroutine ||
                lib.attribute(&scopes[k], DW_AT_call_line, &line_attribute) == nullptr ||
                lib.attribute(&scopes[k], DW_AT_call_file, &file_attribute) == nullptr ||
                lib.number_of(&line_attribute, &line) != 0 || lib.number_of(&file_attribute, &file) != 0 ||
                file >= file_count) {
                continue;
            }
            const char *name = lib.file_name(files, file, nullptr, nullptr);
            if (name != nullptr && !of_system(name)) {
                put(into, name, static_cast<long>(line));
                placed = true;
            }
        }
    }
    free(scopes);  // NOLINT(cppcoreguidelines-no-malloc): libdw's, made with malloc
    return placed;
}

// The file and line of ADDRESS.
bool line_at(const void *address, Place &into)
{
    Dw *lib = dw();
    if (lib == nullptr) {
        return false;
    }
    auto at = reinterpret_cast<Dwarf_Addr>(address);
    Dwfl_Module *module = lib->module_at(lib->session, at);
    Dwfl_Line *line = module == nullptr ? nullptr : lib->source_of(module, at);

    int number = 0;
    const char *file = line == nullptr ? nullptr : lib->line_of(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (file == nullptr || number <= 0) {
        return false;
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die *unit = of_system(file) ? lib->unit_at(module, at, &bias) : nullptr;
    if (unit == nullptr || !call_site_at(*lib, unit, at - bias, into)) {
        put(into, file, number);
    }
    return true;
}

// The program's own code: where the first object the loader lists (the
// program itself) has its segments.
bool in_program(const void *code)
{
    static std::uintptr_t low = 0;
    static std::uintptr_t high = 0;
    if (high == 0) {
        struct Range {
            std::uintptr_t low = UINTPTR_MAX;
            std::uintptr_t high = 0;
        } range;
        dl_iterate_phdr(
            [](struct dl_phdr_info *info, size_t, void *data) {
                auto *into = static_cast<Range *>(data);
                for (int k = 0; k < info->dlpi_phnum; k++) {
                    const auto &segment = info->dlpi_phdr[k];
                    if (segment.p_type == PT_LOAD) {
                        into->low = std::min<std::uintptr_t>(into->low, info->dlpi_addr + segment.p_vaddr);
                        into->high =
                            std::max<std::uintptr_t>(into->high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
                    }
                }
                return 1;  // the first object is the program itself
            },
            &range);
        low = range.low;
        high = range.high;
    }
    auto at = reinterpret_cast<std::uintptr_t>(code);
    return low <= at && at < high;
}

// Whether a call returns to code of the system's rather than the
// program's: in another file than the program (the C++ library's
// std::condition_variable::wait), or in a function of the C++ library's
// headers that was not inlined (std::mutex::lock, without optimisation).
bool of_headers(const char *name)
{
    for (const char *prefix : {"_ZNSt", "_ZNKSt", "_ZSt", "_ZN9__gnu_cxx"}) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    // The gthreads calls are static functions of a header: _ZL20__gthread_...
    return std::strstr(name, "__gthread_") != nullptr;
}

// Whether the program holds any such function (a C program, or C++ whose
// library calls were all inlined, holds none): found once, when first
// needed (or before the explorer's server forks its runs).
int headers_held = -1;

bool system_code(const void *code)
{
    if (!in_program(code)) {
        return true;
    }
    if (headers_held < 0) {
        headers_held = any_function(of_headers) ? 1 : 0;
    }
    const char *name = headers_held > 0 ? symbol_at_code(code) : nullptr;
    return name != nullptr && of_headers(name);
}

// Which call sites are the system's, each found out once: the same few
// recur in every run.
struct Site {
    const void *code;
    bool system;
};
constexpr int sites_kept = 512;
Site sites[sites_kept];

bool system_site(const void *code)
{
    auto start = static_cast<int>((reinterpret_cast<std::uintptr_t>(code) >> 2) % sites_kept);
    for (int k = 0; k < sites_kept; k++) {
        Site &at = sites[(start + k) % sites_kept];
        if (at.code == code) {
            return at.system;
        }
        if (at.code == nullptr) {
            at = {code, system_code(code)};
            return at.system;
        }
    }
    return system_code(code);
}

}  // namespace

void lines_off()
{
    state = state == 0 ? -1 : state;
}

void lines_moved()
{
    // The session reads the modules of the process it was begun in, by
    // its id: a copy of the run begins its own when it needs one. The old
    // one is left as it is, its memory the copy's.
    state = state > 0 ? 0 : state;
}

void start_lines()
{
    in_program(nullptr);
    headers_held = any_function(of_headers) ? 1 : 0;
}

const void *program_site(const void *code)
{
    if (code == nullptr || !system_site(code)) {
        return code;
    }
    // The frames out to the program's own: after this library's and the
    // system's.
    void *frames[16];
    int count = backtrace(frames, 16);
    for (int k = 0; k < count; k++) {
        if (!system_site(frames[k])) {
            return frames[k];
        }
    }
    return code;
}

}  // namespace synchro

namespace synchro {

bool source_place(const void *code, SourcePlace &into)
{
    into = {};
    if (code == nullptr) {
        return false;
    }
    // CODE is where a call returns to: the call itself is just before.
    const void *call = static_cast<const char *>(code) - 1;
    Place line{};
    if (line_at(call, line)) {
        const char *slash = std::strrchr(line.file, '/');
        std::snprintf(into.file, sizeof into.file, "%.127s", slash != nullptr ? slash + 1 : line.file);
        into.line = line.line;
    }
    if (function_at(call, into.function, sizeof into.function) == nullptr) {
        into.function[0] = '\0';
    }
    return into.line > 0 || into.function[0] != '\0';
}

bool source_text(const void *code, int before, char *into, std::size_t room, long *number)
{
    Place place{};
    if (code == nullptr || !line_at(static_cast<const char *>(code) - 1, place) || place.line - before < 1) {
        return false;
    }
    std::FILE *source = std::fopen(place.file, "re");
    if (source == nullptr) {
        return false;
    }
    long wanted = place.line - before;
    long at = 0;
    char text[512];
    bool found = false;
    while (!found && std::fgets(text, sizeof text, source) != nullptr) {
        // A line longer than the buffer is read in pieces: count whole lines.
        if (std::strchr(text, '\n') != nullptr || std::feof(source) != 0) {
            at++;
            found = at == wanted;
        }
    }
    std::fclose(source);
    if (!found) {
        return false;
    }
    text[std::strcspn(text, "\n")] = '\0';
    std::snprintf(into, room, "%s", text);
    *number = wanted;
    return true;
}

}  // namespace synchro
