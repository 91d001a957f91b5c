// Feeds arbitrary request bodies to the results service's document checks: every body is
// accepted with sane fields, or refused as not JSON (400) or as a failed check (422), with a
// reason, and never crashes, hangs or recurses without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "results/intake/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    submission s{};
    const document_check c =
        read_submission(std::string_view(reinterpret_cast<const char *>(data), size), &s);
    if (c.status != 0) {
        if ((c.status != 400 && c.status != 422) || c.reason.empty())
            __builtin_trap();
        return 0;
    }
    if (s.cpu.empty() || s.cpu.size() > 255 || s.compiler.size() > 127 || s.kernel.size() > 127)
        __builtin_trap();
    if (s.cpu_threads < 1 || s.cpu_threads > document_thread_limit)
        __builtin_trap();
    for (const measurement &m : s.results)
        if (m.iterations == 0 || m.threads < 1 || !(m.seconds > 0.0) || !(m.rate > 0.0))
            __builtin_trap();
    for (char c : s.cpu + s.model + s.operating_system + s.compiler + s.kernel)
        if (c == '\0')
            __builtin_trap();
    return 0;
}
