// pthread_once: kept in the model alone. The first caller runs the routine;
// the others wait in the model while it runs, then return. The recorder
// tools/timeline runs a program under makes calls of its own, which pass
// through.

#include <dlfcn.h>

#include <cstring>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

// Whether OBJECT belongs to the recorder that tools/timeline runs the
// program under (uftrace's libmcount, which makes a pthread_once of its own
// in every thread): its calls are not the program's, and a drawn run must
// be the run tools/schedule makes.
bool recorders(const void *object)
{
    Dl_info info{};
    if (dladdr(object, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    const char *file = std::strrchr(info.dli_fname, '/');
    return std::strncmp(file != nullptr ? file + 1 : info.dli_fname, "libmcount", 9) == 0;
}

bool once_may_go_on(int /*t*/, const Pending &next, bool /*expired*/)
{
    const Object *o = find_object(next.object);
    return o == nullptr || o->value != 1;
}

const Operation operations[] = {
    {.op = Op::once, .may_go_on = once_may_go_on},
};

}  // namespace

const Primitive once_primitive = primitive("once", operations);

}  // namespace synchro

using namespace synchro;

extern "C" {

int pthread_once(pthread_once_t *control, void (*routine)())
{
    static auto *next = real<int(pthread_once_t *, void (*)())>("pthread_once");
    if (!modelled() || recorders(control)) {
        return next(control, routine);
    }
    note_site(__builtin_return_address(0));
    point({Op::once, control});
    Object &o = object(control, Kind::once);
    if (o.value == 0) {
        // The first caller runs the routine; the others wait in the model
        // (their point cannot go on while it runs), then return.
        o.value = 1;
        refresh_object(control);
        routine();
        o.value = 2;
        refresh_object(control);
        next(control, [] {});  // done for the C library too, after the run
    }
    return 0;
}

}  // extern "C"
