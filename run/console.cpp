/*
 * Prints the console report of a run and asks whether to upload it. A table row comes in two
 * parts: print_name_cell starts the line and print_row_rest finishes it, so they must be called in
 * that order with nothing printed between. Output is flushed at each point where the reader may
 * have to wait.
 */
#include "run/console.h"

#include <ctime>

#include "build_config.h"
#include "submit/upload.h"

namespace {

// Tests the first character, so the text must not be null; an empty string is what counts as
// unknown.
const char *or_unknown(const char *text)
{
    return text[0] != '\0' ? text : "unknown";
}

} // namespace

void print_header(std::FILE *out, const system_info &info)
{
    std::fprintf(out, "  kestrun %s - multi-core CPU benchmark\n", KESTRUN_VERSION);
    std::fprintf(out, "  ------------------------------------------------------------------\n");
    std::fprintf(out, "  CPU:       %s\n", info.cpu);
    std::fprintf(out, "  model:     %s\n", or_unknown(info.model));
    std::fprintf(out, "  cores:     %ld physical / %ld threads\n", info.cpu_cores,
                 info.cpu_threads);
    std::fprintf(out, "  memory:    %ld MB\n", info.memory_mb);
    std::fprintf(out, "  caches:    L1 %ld KB / L2 %ld KB / L3 %ld KB\n", info.l1_cache_kb,
                 info.l2_cache_kb, info.l3_cache_kb);
    std::fprintf(out, "  OS:        %s (%s)\n", info.operating_system, architecture_text);
    std::fprintf(out, "  kernel:    %s\n", or_unknown(info.kernel));
    std::fprintf(out, "  compiler:  %s\n", info.compiler);
    std::fprintf(out, "\n");
    // These widths match those in print_name_cell and print_row_rest; the row's time is 7 wide
    // plus its "s", which makes the 8 here. Change them together.
    std::fprintf(out, "  %-24s %12s  %-11s %8s\n", "TEST", "RATE", "UNIT", "TIME");
    print_table_rule(out);
    std::fflush(out);
}

void print_table_rule(std::FILE *out)
{
    std::fprintf(out,
                 "  --------------------------------------------------------------------------\n");
}

void print_suite_title(std::FILE *out, int backend)
{
    std::fprintf(out, backend == 0 ? "  RAW score suite (architecture assembly)\n"
                                   : "  REAL score suite (optimised portable C)\n");
}

void print_name_cell(std::FILE *out, const test_def &t)
{
    std::fprintf(out, "  %-24s", t.name);
    // Without a line break even a line-buffered terminal would hold the name back, so it is
    // flushed by hand.
    std::fflush(out);
}

void print_row_rest(std::FILE *out, const test_def &t, const run_result &m, const run_result &s,
                    int verbose, std::int32_t ncores)
{
    double multi = display_metric(m, t);
    std::fprintf(out, " %12.1f  %-11s %7.2fs\n", multi, t.unit, m.seconds);
    // The empty strings padded to 24 columns indent the two extra lines past the name column. The
    // single-core result s is used here alone.
    if (verbose)
        std::fprintf(out, "  %-24s   %s\n  %-24s   1-core: %.1f %s   %ld-core: %.1f %s\n", "",
                     t.detail, "", display_metric(s, t), t.unit, static_cast<long>(ncores), multi,
                     t.unit);
    std::fflush(out);
}

void print_total(std::FILE *out, std::uint64_t duration_ms)
{
    std::fprintf(out, "  %-24s %41.2fs\n", "TOTAL DURATION",
                 static_cast<double>(duration_ms) / 1000.0);
    std::fprintf(out, "\n");
    // Out before anything the upload writes to standard error, which may share the same log.
    std::fflush(out);
}

bool decide_upload(int upload_mode, const char *base_url, std::FILE *in, std::FILE *out)
{
    // Mode 1 returns without printing anything, while mode 2 skips the question and goes straight
    // to the closing message.
    if (upload_mode == 1)
        return true;
    if (upload_mode == 0) {
        std::fprintf(out, "  Upload this result to %s? [y/N] ", base_url);
        std::fflush(out);
        // Clearing bit 0x20 folds case, so 'y' (0x79) becomes 'Y' (0x59). The first character
        // alone decides: "yes" is accepted, but a leading space means no.
        char answer[16];
        // One line of at most 15 characters; end of input and read errors mean no.
        if (std::fgets(answer, sizeof answer, in) != nullptr && (answer[0] & ~0x20) == 'Y')
            return true;
    }
    std::fprintf(out, "  Result was not uploaded.\n");
    return false;
}

void print_kept_summary(std::FILE *out, const char *path, const kept_result &kept)
{
    char cpu[1024], model[1024];
    if (!json_string_field(kept.document, "cpu", cpu))
        std::snprintf(cpu, sizeof cpu, "unknown");
    if (!json_string_field(kept.document, "model", model))
        std::snprintf(model, sizeof model, "unknown");
    std::tm utc{};
    // Stays "unknown" if gmtime_r cannot convert the time, so the summary still prints.
    char written[32] = "unknown";
    if (gmtime_r(&kept.modified, &utc) != nullptr)
        std::strftime(written, sizeof written, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::fprintf(out, "  file:      %s\n", path);
    std::fprintf(out, "  CPU:       %s\n", cpu);
    std::fprintf(out, "  model:     %s\n", model);
    std::fprintf(out, "  written:   %s, %d bytes\n", written, kept.length);
    std::fprintf(out, "\n");
    std::fflush(out);
}
