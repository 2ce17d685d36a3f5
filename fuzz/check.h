// check.h: how the fuzz targets state a property. A violated property prints
// what was expected and stops the process with a trap, which libFuzzer
// reports as a crash (with the input that caused it) and the replay driver
// as a failed test.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace tavril::fuzz {

[[noreturn]] inline void property_failed(const char *file, int line, const char *condition,
                                         const char *format, ...)
    __attribute__((format(printf, 4, 5)));

[[noreturn]] inline void property_failed(const char *file, int line, const char *condition,
                                         const char *format, ...) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n  ", file, line, condition);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    __builtin_trap();
}

}  // namespace tavril::fuzz

// FUZZ_CHECK(condition, printf-format, args...): the property must hold.
#define FUZZ_CHECK(condition, ...)                                                        \
    do {                                                                                  \
        if (!(condition))                                                                 \
            ::tavril::fuzz::property_failed(__FILE__, __LINE__, #condition, __VA_ARGS__); \
    } while (0)
