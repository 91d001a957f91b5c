// Feeds one input to every text parser of the machine description and the background check,
// the way their files reach them: as streams, as NUL-terminated texts and as attribute bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sysinfo/sysinfo_internal.h"

namespace {

// A read-only stream over the input; null for empty input (fmemopen refuses size 0).
std::FILE *stream_of(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return nullptr;
    return fmemopen(const_cast<std::uint8_t *>(data), size, "r");
}

void attribute_parsers(const std::uint8_t *data, std::size_t size, std::size_t capacity)
{
    std::vector<char> text(capacity);
    std::size_t length = size < capacity - 1 ? size : capacity - 1;
    std::memcpy(text.data(), data, length);
    clean_property_text(text.data(), length);
    parse_cache_size(text.data());
    char name[256] = "";
    apple_m_name_from_soc(text.data(), name);
    if (std::strlen(name) > 255)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (std::FILE *file = stream_of(data, size)) {
        static system_info info;
        static cpuinfo_scan scan;
        std::memset(&info, 0, sizeof info);
        copy_text(info.cpu, sizeof info.cpu, architecture_text);
        begin_cpuinfo_scan(&scan);
        scan_cpuinfo(file, &info, &scan);
        if (std::strlen(info.cpu) > 255 || std::strlen(scan.hardware_name) > 255 ||
            scan.pair_count > max_core_pairs)
            __builtin_trap();
        std::fclose(file);
    }
    if (std::FILE *file = stream_of(data, size)) {
        char name[256];
        scan_os_release(file, name);
        std::fclose(file);
    }
    for (const char *pattern : {"MemTotal: %ld kB", "MemAvailable: %ld kB"}) {
        if (std::FILE *file = stream_of(data, size)) {
            long value = 0;
            scan_first_number(file, pattern, &value);
            std::fclose(file);
        }
    }
    if (std::FILE *file = stream_of(data, size)) {
        cpu_snapshot snapshot;
        scan_cpu_snapshot(file, &snapshot);
        std::fclose(file);
    }

    // Whole input as one NUL-terminated text: a line of any length, trim and the name search.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    {
        system_info info{};
        copy_text(info.cpu, sizeof info.cpu, architecture_text);
        static cpuinfo_scan scan;
        begin_cpuinfo_scan(&scan);
        cpuinfo_line(text.data(), &info, &scan);
    }
    char name[256] = "";
    apple_m_name_from_soc(text.data(), name);
    parse_cache_size(text.data());
    is_process_name(text.data());
    trim(text.data());

    attribute_parsers(data, size, 32);
    attribute_parsers(data, size, 256);
    attribute_parsers(data, size, 512);
    return 0;
}
