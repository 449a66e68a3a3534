// Writing to standard output is an operation other threads see: the order
// of two threads' lines is the schedule's. Each write is a point.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

// Each write to standard output by a modelled thread is a point; CODE is
// where the program called to write.
void output_point(const FILE *stream, const void *code)
{
    if (stream == stdout && modelled()) {
        note_site(code);
        point({Op::output, stdout});
    }
}

// What the write just made wrote, COUNT bytes or a negative count for a
// failure, for the record.
long output_done(const FILE *stream, long count)
{
    if (stream == stdout && modelled()) {
        record_output(caller(), count);
    }
    return count;
}

const Operation operations[] = {
    {.op = Op::output},
};

}  // namespace

const Primitive output_primitive = primitive("output", operations);

}  // namespace synchro

using namespace synchro;

extern "C" {

// vprintf and putchar are also inline functions of the C library's header
// when optimising; these define the library's symbols under other names.
int synchro_vprintf(const char *format, va_list arguments) __asm__("vprintf");
int synchro_putchar(int c) __asm__("putchar");

}  // extern "C"

namespace {

int vprintf_from(const void *code, const char *format, va_list arguments)
{
    static auto *next = real<int(const char *, va_list)>("vprintf");
    output_point(stdout, code);
    return static_cast<int>(output_done(stdout, next(format, arguments)));
}

int vfprintf_from(const void *code, FILE *stream, const char *format, va_list arguments)
{
    static auto *next = real<int(FILE *, const char *, va_list)>("vfprintf");
    output_point(stream, code);
    return static_cast<int>(output_done(stream, next(stream, format, arguments)));
}

}  // namespace

extern "C" {

int synchro_vprintf(const char *format, va_list arguments)
{
    return vprintf_from(__builtin_return_address(0), format, arguments);
}

int printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int written = vprintf_from(__builtin_return_address(0), format, arguments);
    va_end(arguments);
    return written;
}

int vfprintf(FILE *stream, const char *format, va_list arguments)
{
    return vfprintf_from(__builtin_return_address(0), stream, format, arguments);
}

int fprintf(FILE *stream, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int written = vfprintf_from(__builtin_return_address(0), stream, format, arguments);
    va_end(arguments);
    return written;
}

int puts(const char *text)
{
    static auto *next = real<int(const char *)>("puts");
    output_point(stdout, __builtin_return_address(0));
    int done = next(text);
    output_done(stdout, done >= 0 ? static_cast<long>(std::strlen(text)) + 1 : -1);
    return done;
}

int synchro_putchar(int c)
{
    static auto *next = real<int(int)>("putchar");
    output_point(stdout, __builtin_return_address(0));
    int done = next(c);
    output_done(stdout, done != EOF ? 1 : -1);
    return done;
}

int fputs(const char *text, FILE *stream)
{
    static auto *next = real<int(const char *, FILE *)>("fputs");
    output_point(stream, __builtin_return_address(0));
    int done = next(text, stream);
    output_done(stream, done >= 0 ? static_cast<long>(std::strlen(text)) : -1);
    return done;
}

int fputc(int c, FILE *stream)
{
    static auto *next = real<int(int, FILE *)>("fputc");
    output_point(stream, __builtin_return_address(0));
    int done = next(c, stream);
    output_done(stream, done != EOF ? 1 : -1);
    return done;
}

int putc(int c, FILE *stream)
{
    static auto *next = real<int(int, FILE *)>("putc");
    output_point(stream, __builtin_return_address(0));
    int done = next(c, stream);
    output_done(stream, done != EOF ? 1 : -1);
    return done;
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    static auto *next = real<size_t(const void *, size_t, size_t, FILE *)>("fwrite");
    output_point(stream, __builtin_return_address(0));
    size_t done = next(data, size, count, stream);
    output_done(stream, static_cast<long>(done * size));
    return done;
}

}  // extern "C"
