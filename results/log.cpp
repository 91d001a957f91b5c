/*
 * Formats the message into a buffer first, so that prefix, text and newline go out in one call.
 */
#include "results/log.h"

#include <cstdarg>
#include <cstdio>

void service_log::line(const char *format, ...) const
{
    if (quiet)
        return;
    // A longer message is cut to 1023 bytes.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "kestrun-results: %s\n", text);
}
