// How the scheduler takes a call over from the C library: the library's
// own function, found once, and the first lines of every call it takes
// over, which hand the call on untouched for a thread it does not model
// (all of them without SYNCHRO_SCHEDULE).
#pragma once

#include <dlfcn.h>

namespace synchro {

// The next definition of NAME after the scheduler's: the C library's. With
// VERSION, that version of it (the condition calls have an older one).
template <typename Function>
Function *real(const char *name, const char *version = nullptr)
{
    void *found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        found = dlsym(RTLD_NEXT, name);
    }
    return reinterpret_cast<Function *>(found);
}

}  // namespace synchro

// Opens a call the scheduler takes over: `next` is the C library's CALL,
// and a thread the scheduler does not model is handed to it with ARGS; for
// one it models, where in the program the call was made is noted.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define PASS_UNLESS_MODELLED(call, ...) PASS_UNLESS_MODELLED_VERSION(call, nullptr, __VA_ARGS__)
#define PASS_UNLESS_MODELLED_VERSION(call, version, ...)                                                               \
    static auto *const next = ::synchro::real<decltype(call)>(#call, version);                                         \
    if (!::synchro::modelled()) {                                                                                      \
        return next(__VA_ARGS__);                                                                                      \
    }                                                                                                                  \
    ::synchro::note_site(__builtin_return_address(0));
// NOLINTEND(cppcoreguidelines-macro-usage)
