// 64-bit directory offsets: a 32-bit readdir fails with EOVERFLOW on file systems whose
// offsets or inode numbers do not fit 32 bits (seen under qemu-ppc on a 64-bit host).
#define _FILE_OFFSET_BITS 64

#include "sysinfo/background.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "sysinfo/sysinfo_internal.h"

namespace {

constexpr int sample_count = 10;
constexpr double warning_average_percent = 10.0;
constexpr std::int64_t nanoseconds_per_second = 1000000000;

std::int64_t nanoseconds(const timespec &t)
{
    return static_cast<std::int64_t>(t.tv_sec) * nanoseconds_per_second + t.tv_nsec;
}

} // namespace

// A sample must span a whole second of ticks, so an early return is followed by a wait for the
// rest of the second, measured on the monotonic clock: a signal interrupts nanosleep, and a
// kernel without the 32-bit time calls refuses it (ENOSYS). poll, whose timeout is a plain count
// of milliseconds, then waits instead. Without a clock the rest cannot be known: one whole second
// of waiting is all that is left to do.
void sleep_one_second()
{
    timespec start;
    if (g_sysinfo_clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        timespec second = {1, 0};
        if (g_sysinfo_nanosleep(&second, nullptr) != 0 && errno != EINTR)
            g_sysinfo_poll(nullptr, 0, 1000);
        return;
    }
    bool nanosleep_refused = false;
    for (;;) {
        timespec now;
        if (g_sysinfo_clock_gettime(CLOCK_MONOTONIC, &now) != 0)
            return;
        std::int64_t elapsed = nanoseconds(now) - nanoseconds(start);
        if (elapsed < 0)
            elapsed = 0;
        std::int64_t left = nanoseconds_per_second - elapsed;
        if (left <= 0)
            return;
        if (!nanosleep_refused) {
            timespec rest = {static_cast<time_t>(left / nanoseconds_per_second),
                             static_cast<long>(left % nanoseconds_per_second)};
            if (g_sysinfo_nanosleep(&rest, nullptr) == 0 || errno == EINTR)
                continue;
            nanosleep_refused = true;
        }
        int left_ms = static_cast<int>((left + 999999) / 1000000);
        // Neither call waits: give up rather than spin.
        if (g_sysinfo_poll(nullptr, 0, left_ms) < 0 && errno != EINTR)
            return;
    }
}

int scan_cpu_snapshot(std::FILE *file, cpu_snapshot *snapshot)
{
    unsigned long long user = 0, nice = 0, system = 0, idle = 0;
    unsigned long long iowait = 0, irq = 0, softirq = 0, steal = 0;
    int converted = std::fscanf(file, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice,
                                &system, &idle, &iowait, &irq, &softirq, &steal);
    if (converted < 4)
        return 0;
    snapshot->idle = idle + iowait;
    snapshot->total = user + nice + system + irq + softirq + steal + idle + iowait;
    return 1;
}

int take_cpu_snapshot(cpu_snapshot *snapshot)
{
    std::FILE *file = sysinfo_fopen("/proc/stat", "r");
    if (!file)
        return 0;
    int taken = scan_cpu_snapshot(file, snapshot);
    std::fclose(file);
    return taken;
}

bool is_process_name(const char *name)
{
    if (name[0] == '\0')
        return false;
    for (const char *c = name; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

void check_background_activity(const system_info *info, system_environment *environment)
{
    check_background_activity(stdout, info, environment);
}

void check_background_activity(std::FILE *out, const system_info *info,
                               system_environment *environment)
{
    std::fprintf(out, "\n  checking background system activity for %d seconds", sample_count);
    std::fflush(out);

    cpu_snapshot previous;
    if (!take_cpu_snapshot(&previous)) {
        std::fprintf(out, "... unavailable\n");
        return;
    }

    double sum = 0.0;
    double peak = 0.0;
    int samples = 0;
    for (int i = 0; i < sample_count; ++i) {
        sleep_one_second();
        cpu_snapshot current;
        // A failed or stalled reading is skipped; the next valid one measures from `previous`.
        if (take_cpu_snapshot(&current) && current.total > previous.total) {
            std::uint64_t total_ticks = current.total - previous.total;
            std::uint64_t idle_ticks = current.idle - previous.idle;
            std::uint64_t busy_ticks = total_ticks > idle_ticks ? total_ticks - idle_ticks : 0;
            double percent =
                static_cast<double>(busy_ticks) * 100.0 / static_cast<double>(total_ticks);
            sum += percent;
            if (percent > peak)
                peak = percent;
            ++samples;
            previous = current;
        }
        std::fprintf(out, ".");
        std::fflush(out);
    }

    if (std::FILE *file = sysinfo_fopen("/proc/meminfo", "r")) {
        long available_kb = 0;
        if (scan_first_number(file, "MemAvailable: %ld kB", &available_kb))
            environment->available_memory_mb = available_kb / 1024;
        std::fclose(file);
    }

    if (DIR *directory = sysinfo_opendir("/proc")) {
        long processes = 0;
        while (const dirent *entry = readdir(directory))
            if (is_process_name(entry->d_name))
                ++processes;
        closedir(directory);
        environment->process_count = processes;
    }

    if (samples > 0) {
        environment->sample_seconds = samples;
        environment->background_cpu_average_percent = sum / samples;
        environment->background_cpu_peak_percent = peak;
    }

    std::fprintf(out, " done\n");
    if (samples == 0)
        return;
    double average = environment->background_cpu_average_percent;
    std::fprintf(out, "  background CPU: %.1f%% average / %.1f%% peak\n", average, peak);
    if (environment->available_memory_mb >= 0)
        std::fprintf(out, "  available memory: %ld MB of %ld MB\n",
                     environment->available_memory_mb, info->memory_mb);
    if (environment->process_count >= 0)
        std::fprintf(out, "  processes: %ld\n", environment->process_count);
    if (average >= warning_average_percent)
        std::fprintf(out, "  warning: background CPU activity may reduce benchmark scores\n");
}
