/*
 * Renders a run as one line of JSON into a buffer of fixed size. The machine and environment
 * members come first, then the two test arrays through append_result_tests, then the closing
 * brackets. Every step writes at buffer + length, and length moves on only when a piece fitted
 * whole, so the first piece that does not fit ends the rendering with -1. No white space may be
 * added between members, because the reader of kept files accepts none.
 */
#include "submit/result_document.h"

#include <cstdio>

#include "build_config.h"
#include "harness/catalogue.h"

void json_escape(const char *source, char *destination, std::size_t capacity)
{
    // There is no room even for the NUL, so destination stays untouched.
    if (capacity == 0)
        return;
    std::size_t j = 0;
    // The room check runs before every byte, the first included, so that capacities below two
    // still leave space for the terminating NUL.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(source); *p; ++p) {
        if (j + 1 >= capacity)
            break;
        char escaped = 0;
        switch (*p) {
        case '"':
            escaped = '"';
            break;
        case '\\':
            escaped = '\\';
            break;
        case '\n':
            escaped = 'n';
            break;
        case '\r':
            escaped = 'r';
            break;
        case '\t':
            escaped = 't';
            break;
        default:
            break;
        }
        if (escaped) {
            // An escape needs two bytes besides the NUL and is written whole or not at all: with
            // capacity 3 and j at 1, the text ends here rather than with a lone backslash.
            if (j + 2 >= capacity)
                break;
            destination[j++] = '\\';
            destination[j++] = escaped;
        } else if (*p >= 0x20) {
            // The bytes are unsigned, so those from 0x80 up pass this test and UTF-8 text is
            // copied. As signed values they would be negative and dropped.
            destination[j++] = static_cast<char>(*p);
        }
    }
    destination[j] = '\0';
}

// After formatting `written` characters at *length: advances *length only if the whole text
// and its NUL fitted.
static bool advance_if_whole(std::size_t *length, std::size_t capacity, int written)
{
    // snprintf returns the length it wanted without the NUL, so with 10 bytes left a result of 9
    // fits and 10 was cut. *length must not exceed capacity, or the subtraction would wrap to a
    // huge number.
    if (written < 0 || static_cast<std::size_t>(written) >= capacity - *length)
        return false;
    *length += static_cast<std::size_t>(written);
    return true;
}

// ids, tests and both result arrays are read with the same index, so each result array needs
// test_count entries in catalogue order.
bool append_result_tests(char *buffer, std::size_t *length, const run_result *multicore,
                         const run_result *singlecore, std::size_t capacity)
{
    for (int i = 0; i < test_count; ++i) {
        if (*length >= capacity)
            return false;
        const test_def &t = tests[i];
        const run_result &m = multicore[i];
        const run_result &s = singlecore[i];
        // 17 significant digits let a reader recover exactly the same double. The checksum is a
        // string because many JSON readers store numbers as doubles, which lose integers above
        // 2^53. Catalogue texts go in without escaping, so they must not contain quotes,
        // backslashes or control characters.
        int written = std::snprintf(
            buffer + *length, capacity - *length,
            "%s{\"id\":\"%s\",\"name\":\"%s\",\"detail\":\"%s\",\"unit\":\"%s\","
            "\"start_iterations\":%llu,\"work_per_iteration\":%.17g,"
            "\"multicore\":{\"display_metric\":%.17g,\"rate\":%.17g,\"seconds\":%.17g,"
            "\"iterations\":%llu,\"threads\":%d,\"checksum\":\"%llu\"},"
            "\"singlecore\":{\"display_metric\":%.17g,\"rate\":%.17g,\"seconds\":%.17g,"
            "\"iterations\":%llu,\"threads\":%d,\"checksum\":\"%llu\"}}",
            i == 0 ? "" : ",", ids[i], t.name, t.detail, t.unit,
            static_cast<unsigned long long>(t.start_iterations), t.work_per_iteration,
            display_metric(m, t), m.rate, m.seconds, static_cast<unsigned long long>(m.iterations),
            static_cast<int>(m.threads), static_cast<unsigned long long>(m.checksum),
            display_metric(s, t), s.rate, s.seconds, static_cast<unsigned long long>(s.iterations),
            static_cast<int>(s.threads), static_cast<unsigned long long>(s.checksum));
        // The cut text of a failed object may remain after *length, so only the bytes before
        // *length count.
        if (!advance_if_whole(length, capacity, written))
            return false;
    }
    return true;
}

int render_result_document(const system_info *info, const run_result *raw_multicore,
                           const run_result *raw_singlecore, const run_result *real_multicore,
                           const run_result *real_singlecore, std::uint64_t duration_ms,
                           const system_environment *environment, char *buffer,
                           std::size_t capacity)
{
    // Escaped forms: twice the longest field plus the NUL, so no text is ever cut.
    char cpu[512], model[512], operating_system[512], compiler[256], kernel[256];
    // These texts describe the machine and may hold quotes or backslashes, which would end a JSON
    // string early if they were printed as they are.
    json_escape(info->cpu, cpu, sizeof cpu);
    json_escape(info->model, model, sizeof model);
    json_escape(info->operating_system, operating_system, sizeof operating_system);
    json_escape(info->compiler, compiler, sizeof compiler);
    json_escape(info->kernel, kernel, sizeof kernel);

    std::size_t length = 0;
    if (capacity == 0)
        return -1;
    int written = std::snprintf(
        buffer, capacity,
        "{\"cpu\":\"%s\",\"model\":\"%s\",\"cpu_cores\":%ld,\"cpu_threads\":%ld,"
        "\"architecture\":\"%s\",\"l1_cache_kb\":%ld,\"l2_cache_kb\":%ld,\"l3_cache_kb\":%ld,"
        "\"memory_mb\":%ld,\"operating_system\":\"%s\",\"compiler\":\"%s\","
        "\"velmora_version\":\"%s\",\"workload_suite\":\"%s\",\"duration_ms\":%llu,"
        "\"score_details\":{\"minimum_test_seconds\":%.17g,\"repeats\":%d,"
        "\"system_environment\":{\"kernel\":\"%s\",\"sample_seconds\":%d,"
        "\"background_cpu_average_percent\":%.17g,\"background_cpu_peak_percent\":%.17g,"
        "\"available_memory_mb\":%ld,\"process_count\":%ld},\"raw_tests\":[",
        cpu, model, info->cpu_cores, info->cpu_threads, architecture_text, info->l1_cache_kb,
        info->l2_cache_kb, info->l3_cache_kb, info->memory_mb, operating_system, compiler,
        KESTRUN_VERSION, workload_suite_name, static_cast<unsigned long long>(duration_ms),
        minimum_test_seconds, repeats, kernel, environment->sample_seconds,
        environment->background_cpu_average_percent, environment->background_cpu_peak_percent,
        environment->available_memory_mb, environment->process_count);
    if (!advance_if_whole(&length, capacity, written))
        return -1;
    if (!append_result_tests(buffer, &length, raw_multicore, raw_singlecore, capacity))
        return -1;
    // The comma before the first test is left out by append_result_tests, so this piece can end
    // with the opening bracket.
    written = std::snprintf(buffer + length, capacity - length, "],\"real_tests\":[");
    if (!advance_if_whole(&length, capacity, written))
        return -1;
    if (!append_result_tests(buffer, &length, real_multicore, real_singlecore, capacity))
        return -1;
    // The closing text needs three bytes and its NUL, plus the one spare byte the bound keeps.
    if (length + 4 >= capacity)
        return -1;
    std::snprintf(buffer + length, capacity - length, "]}}");
    // The three bytes close the test array, score_details and the document. The check above allows
    // a length of at most capacity - 5, so the result is at most capacity - 2, or 131070 bytes for
    // the standard buffer, which load_kept_result can read back.
    return static_cast<int>(length + 3);
}

int build_result_document(const system_info *info, const run_result *raw_multicore,
                          const run_result *raw_singlecore, const run_result *real_multicore,
                          const run_result *real_singlecore, std::uint64_t duration_ms,
                          const system_environment *environment, char *buffer)
{
    return render_result_document(info, raw_multicore, raw_singlecore, real_multicore,
                                  real_singlecore, duration_ms, environment, buffer,
                                  result_document_capacity);
}
