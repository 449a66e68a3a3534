// The entry points that the compiler's ThreadSanitizer instrumentation
// calls at every access it cannot prove private. The instrumented copies
// of the programs are compiled with -fsanitize=thread and linked against
// this library, never against the sanitizer's runtime: each load and store
// of shared data then becomes a point, before it happens, and the story of
// the run learns what it read or wrote. Accesses to the calling thread's
// own stack stay private. Without SYNCHRO_SCHEDULE every entry point only
// does its access (an atomic one for real), so the copies run as the
// programs do.

#include <cstring>

#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

bool instrumented_build = false;  // the program calls the entry points below

// A shared access about to be made: a point first, then the story.
inline bool shared(const void *address)
{
    if (!modelled()) {
        return false;
    }
    const Thread &me = thread(caller());
    auto at = reinterpret_cast<std::uintptr_t>(address);
    return at < me.stack_low || at >= me.stack_high;
}

// CODE is where in the program the access is made (to tell a spin). With
// store buffers, a store waits in the thread's buffer once made.
inline void plain(const void *address, unsigned size, Op op, const void *code)
{
    if (shared(address)) {
        point({op, address, nullptr, size});
        story_access(caller(), op, address, size, false, 0, code);
        if (buffering()) {
            if (op == Op::store) {
                buffer_store(caller(), address, size, code);
            } else {
                buffer_load(caller(), address, size);
            }
        }
    }
}

// The instrumentation's number for a sequentially consistent order.
constexpr int seq_cst = 5;

// An atomic load, store or read-modify-write of ORDER, done for real
// inside. With store buffers, a store of a weaker order than sequentially
// consistent waits in the buffer as a plain one does (on x86 it is a plain
// move); the others, and every read-modify-write, are locked instructions
// or fenced, and drain the buffer first.
template <typename T, typename Action>
T atomic(volatile T *address, Op op, int order, const void *code, Action action)
{
    bool watched = shared(const_cast<T *>(address));
    if (watched) {
        point({op, const_cast<T *>(address), nullptr, sizeof(T)});
    }
    bool buffers = watched && buffering();
    if (buffers && op == Op::store && order != seq_cst) {
        buffer_store(caller(), const_cast<T *>(address), sizeof(T), code);
    } else if (buffers && op != Op::load) {
        drain(caller());
    } else if (buffers) {
        buffer_load(caller(), const_cast<T *>(address), sizeof(T));
    }
    T result = action();
    if (buffers && op == Op::store) {
        buffer_settle(caller());
    }
    if (watched) {
        std::uint64_t seen = 0;
        T value = __atomic_load_n(address, __ATOMIC_SEQ_CST);
        std::memcpy(&seen, &value, sizeof(T));
        story_access(caller(), op, const_cast<T *>(address), sizeof(T), op != Op::load, seen, code);
    }
    if (buffers && op == Op::store && order == seq_cst) {
        record_stored_at_once(caller(), const_cast<T *>(address));
    }
    return result;
}

const Operation operations[] = {
    {.op = Op::load},
    {.op = Op::store},
    {.op = Op::update},
};

}  // namespace

bool instrumented()
{
    return instrumented_build;
}

const Primitive access_primitive = primitive("shared access", operations);

}  // namespace synchro

using namespace synchro;

// The names are the instrumentation's, reserved as they are; the macros
// paste a width into names and types, where parentheses cannot go.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,bugprone-macro-parentheses)
extern "C" {

// Called by every instrumented object's constructor: this build's shared
// accesses are points.
void __tsan_init()
{
    instrumented_build = true;
}
void __tsan_func_entry(void *) {}
void __tsan_func_exit() {}
void __tsan_vptr_read(void **) {}
void __tsan_vptr_update(void **, void *) {}

#define SYNCHRO_PLAIN(size)                                                                                            \
    void __tsan_read##size(void *address)                                                                              \
    {                                                                                                                  \
        plain(address, size, Op::load, __builtin_return_address(0));                                                   \
    }                                                                                                                  \
    void __tsan_write##size(void *address)                                                                             \
    {                                                                                                                  \
        plain(address, size, Op::store, __builtin_return_address(0));                                                  \
    }                                                                                                                  \
    void __tsan_unaligned_read##size(void *address)                                                                    \
    {                                                                                                                  \
        plain(address, size, Op::load, __builtin_return_address(0));                                                   \
    }                                                                                                                  \
    void __tsan_unaligned_write##size(void *address)                                                                   \
    {                                                                                                                  \
        plain(address, size, Op::store, __builtin_return_address(0));                                                  \
    }

SYNCHRO_PLAIN(1)
SYNCHRO_PLAIN(2)
SYNCHRO_PLAIN(4)
SYNCHRO_PLAIN(8)
SYNCHRO_PLAIN(16)

void __tsan_read_range(void *address, unsigned long size)
{
    plain(address, static_cast<unsigned>(size), Op::load, __builtin_return_address(0));
}

void __tsan_write_range(void *address, unsigned long size)
{
    plain(address, static_cast<unsigned>(size), Op::store, __builtin_return_address(0));
}

void *__tsan_memcpy(void *to, const void *from, unsigned long size)
{
    plain(from, static_cast<unsigned>(size), Op::load, __builtin_return_address(0));
    plain(to, static_cast<unsigned>(size), Op::store, __builtin_return_address(0));
    return std::memcpy(to, from, size);
}

void *__tsan_memmove(void *to, const void *from, unsigned long size)
{
    plain(from, static_cast<unsigned>(size), Op::load, __builtin_return_address(0));
    plain(to, static_cast<unsigned>(size), Op::store, __builtin_return_address(0));
    return std::memmove(to, from, size);
}

void *__tsan_memset(void *to, int value, unsigned long size)
{
    plain(to, static_cast<unsigned>(size), Op::store, __builtin_return_address(0));
    return std::memset(to, value, size);
}

// A sequentially consistent fence is the processor's full fence, which
// drains the store buffer; the weaker ones are no instruction on x86.
void __tsan_atomic_thread_fence(int order)
{
    if (order == seq_cst && modelled() && buffering()) {
        drain(caller());
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void __tsan_atomic_signal_fence(int)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Every atomic operation of one width, done with sequential consistency
// whatever order the program asked for: the scheduler runs one access at a
// time, in program order.
#define SYNCHRO_ATOMICS(bits, T)                                                                                       \
    T __tsan_atomic##bits##_load(const volatile T *a, int order)                                                       \
    {                                                                                                                  \
        return atomic(const_cast<volatile T *>(a), Op::load, order, __builtin_return_address(0),                       \
                      [&] { return __atomic_load_n(a, __ATOMIC_SEQ_CST); });                                           \
    }                                                                                                                  \
    void __tsan_atomic##bits##_store(volatile T *a, T v, int order)                                                    \
    {                                                                                                                  \
        atomic(a, Op::store, order, __builtin_return_address(0), [&] {                                                 \
            __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                                                  \
            return v;                                                                                                  \
        });                                                                                                            \
    }                                                                                                                  \
    T __tsan_atomic##bits##_exchange(volatile T *a, T v, int)                                                          \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0),                                             \
                      [&] { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); });                                    \
    }                                                                                                                  \
    T __tsan_atomic##bits##_fetch_add(volatile T *a, T v, int)                                                         \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0),                                             \
                      [&] { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); });                                     \
    }                                                                                                                  \
    T __tsan_atomic##bits##_fetch_sub(volatile T *a, T v, int)                                                         \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0),                                             \
                      [&] { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); });                                     \
    }                                                                                                                  \
    T __tsan_atomic##bits##_fetch_and(volatile T *a, T v, int)                                                         \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0),                                             \
                      [&] { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); });                                     \
    }                                                                                                                  \
    T __tsan_atomic##bits##_fetch_or(volatile T *a, T v, int)                                                          \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0),                                             \
                      [&] { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); });                                      \
    }                                                                                                                  \
    T __tsan_atomic##bits##_fetch_xor(volatile T *a, T v, int)                                                         \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0),                                             \
                      [&] { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); });                                     \
    }                                                                                                                  \
    T __tsan_atomic##bits##_fetch_nand(volatile T *a, T v, int)                                                        \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0),                                             \
                      [&] { return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST); });                                    \
    }                                                                                                                  \
    int __tsan_atomic##bits##_compare_exchange_strong(volatile T *a, T *c, T v, int, int)                              \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0), [&] {                                       \
            return static_cast<T>(__atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));    \
        });                                                                                                            \
    }                                                                                                                  \
    int __tsan_atomic##bits##_compare_exchange_weak(volatile T *a, T *c, T v, int, int)                                \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0), [&] {                                       \
            return static_cast<T>(__atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));    \
        });                                                                                                            \
    }                                                                                                                  \
    T __tsan_atomic##bits##_compare_exchange_val(volatile T *a, T c, T v, int, int)                                    \
    {                                                                                                                  \
        return atomic(a, Op::update, seq_cst, __builtin_return_address(0), [&] {                                       \
            __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                          \
            return c;                                                                                                  \
        });                                                                                                            \
    }

SYNCHRO_ATOMICS(8, unsigned char)
SYNCHRO_ATOMICS(16, unsigned short)
SYNCHRO_ATOMICS(32, unsigned int)
SYNCHRO_ATOMICS(64, unsigned long)

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,bugprone-macro-parentheses)
