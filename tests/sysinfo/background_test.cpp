/*
 * Runs the background-activity check against a simulated machine, where a ten-second check takes
 * no real time. The fake clock, nanosleep and poll share one set of globals: a fake wait advances
 * g_now_ns, and pass_time then rewrites /proc/stat from the script, so the counters move only as
 * the checked code waits. A test builds its tree, calls reset_machine, sets the failure and signal
 * globals and installs the fakes before it calls the checked function. The last two tests feed the
 * snapshot parser and the process-name check directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sysinfo/background.h"
#include "sysinfo/sysinfo_internal.h"
#include "sysinfo_fixture.h"
#include "tests/support/captured.h"

namespace {

using namespace sysinfo_test;

// A /proc/stat whose aggregate line has the given total and idle ticks, spread over the eight
// counters (and followed by guest time and per-processor lines that must not be read).
std::string stat_text(unsigned long long total, unsigned long long idle)
{
    // Idle time is split over two counters because the check counts iowait as idle too: an idle of
    // 800 is written as 600 idle and 200 iowait.
    unsigned long long iowait = idle / 4;
    // idle must not exceed total, or this unsigned subtraction wraps.
    unsigned long long busy = total - idle;
    unsigned long long user = busy / 2, nice = busy / 8, system = busy / 8;
    // With busy at 0, an irq of 1 would make steal wrap below zero.
    unsigned long long irq = 1 <= busy ? 1 : 0;
    unsigned long long softirq = 0;
    // steal takes whatever the divisions left over, so the eight counters add up to total exactly.
    // stat_text(1400, 800) has 600 busy ticks: 300 user, 75 nice, 75 system, 1 irq and 149 steal.
    unsigned long long steal = busy - user - nice - system - irq - softirq;
    char text[256];
    std::snprintf(text, sizeof text,
                  "cpu  %llu %llu %llu %llu %llu %llu %llu %llu 77 88\n"
                  "cpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345\n",
                  user, nice, system, idle - iowait, iowait, irq, softirq, steal);
    return text;
}

// Script entry that stands for an absent /proc/stat, as opposed to "", which is a file with
// nothing in it. It is compared by content and is not written to the tree.
const char *const missing = "<missing>";

constexpr std::int64_t second_ns = 1000000000;

// The scripted machine: a monotonic clock that only the fake waiting calls move. Every whole
// second that passes moves /proc/stat to the next entry of the script, as the kernel's counters
// would, so a sample taken before its second is over reads the previous entry.
std::vector<std::string> g_script;
// Borrowed from the running test; pass_time changes files through it, so the tree must outlive the
// waits.
const machine_tree *g_tree;
std::int64_t g_now_ns;
// Each wait in turn ends early (EINTR) after the next of these, if it is shorter than the wait.
std::vector<std::int64_t> g_signals_after_ns;
// Index of the next unused signal. A wait uses up one entry even if the signal comes too late to
// interrupt it, while a call refused outright uses none.
std::size_t g_next_signal;
int g_nanosleep_errno; // nonzero: nanosleep refuses with this error, without waiting
int g_poll_errno;      // likewise poll
// Makes the clock call fail with EINVAL, which leaves the caller unable to work out a deadline.
bool g_clock_fails;
int g_nanosleep_calls, g_poll_calls;

// Clears the failure switches, signals and call counts as well as the time, so a test has to make
// its own settings after this call.
void reset_machine(const machine_tree *tree, std::vector<std::string> script)
{
    g_script = std::move(script);
    g_tree = tree;
    g_now_ns = 0;
    g_signals_after_ns.clear();
    g_next_signal = 0;
    g_nanosleep_errno = g_poll_errno = 0;
    g_clock_fails = false;
    g_nanosleep_calls = g_poll_calls = 0;
}

// Applies one script entry for each whole-second boundary crossed, so entry 0 appears when the
// clock reaches 1 s. Two waits of 0.5 s from zero apply it once, during the second; a wait from
// 0.9 s to 2.1 s would apply entries 0 and 1 in order.
void pass_time(std::int64_t ns)
{
    std::int64_t from = g_now_ns / second_ns;
    g_now_ns += ns;
    for (std::int64_t s = from; s < g_now_ns / second_ns; ++s) {
        // Past the end of the script, /proc/stat keeps its last content.
        if (static_cast<std::size_t>(s) >= g_script.size())
            break;
        const std::string &entry = g_script[static_cast<std::size_t>(s)];
        if (entry == missing)
            g_tree->apply(removed("proc/stat"));
        else
            g_tree->apply({"proc/stat", entry});
    }
}

// Waits ns, or less when the next scripted signal comes first.
int scripted_wait(std::int64_t ns)
{
    if (g_next_signal < g_signals_after_ns.size()) {
        std::int64_t signal = g_signals_after_ns[g_next_signal++];
        // A signal due exactly when the wait ends does not interrupt it.
        if (signal < ns) {
            pass_time(signal);
            errno = EINTR;
            return -1;
        }
    }
    pass_time(ns);
    return 0;
}

int scripted_clock(clockid_t clock, timespec *now)
{
    // A wall clock could be set while the wait is running, which would move the deadline.
    EXPECT_EQ(CLOCK_MONOTONIC, clock);
    if (g_clock_fails) {
        errno = EINVAL;
        return -1;
    }
    now->tv_sec = static_cast<time_t>(g_now_ns / second_ns);
    now->tv_nsec = static_cast<long>(g_now_ns % second_ns);
    return 0;
}

// The remainder argument is left unwritten, so after an interruption the time still to wait has to
// come from the clock.
int scripted_nanosleep(const timespec *request, timespec *)
{
    ++g_nanosleep_calls;
    // The real call rejects a nanosecond field outside this range with EINVAL; the fake would just
    // add it in and hide the mistake.
    EXPECT_TRUE(request->tv_nsec >= 0 && request->tv_nsec < second_ns);
    if (g_nanosleep_errno) {
        errno = g_nanosleep_errno;
        return -1;
    }
    return scripted_wait(request->tv_sec * second_ns + request->tv_nsec);
}

int scripted_poll(pollfd *, nfds_t count, int timeout_ms)
{
    ++g_poll_calls;
    // poll serves as a plain timer here, with no descriptors to watch.
    EXPECT_EQ(0u, count);
    if (g_poll_errno) {
        errno = g_poll_errno;
        return -1;
    }
    return scripted_wait(std::int64_t{timeout_ms} * 1000000);
}

// The seams are plain function pointers without a context argument, which is why the fakes keep
// their state in globals.
void use_scripted_waits()
{
    g_sysinfo_clock_gettime = scripted_clock;
    g_sysinfo_nanosleep = scripted_nanosleep;
    g_sysinfo_poll = scripted_poll;
}

// One run of the check: first_stat is what the opening snapshot reads, and script[i] is what
// /proc/stat holds once second i + 1 is over.
struct check_case {
    const char *label;
    std::string first_stat;
    std::vector<std::string> script;
    const char *summary; // what follows the start line
    double average, peak;
    // Number of valid samples, not of seconds waited.
    int samples;
};

const char *const start_line = "\n  checking background system activity for 10 seconds";

// How the waiting calls behave during a check.
struct waits {
    // Each is measured from the start of its own wait, not from the start of the check.
    std::vector<std::int64_t> signals_after_ns;
    int nanosleep_errno = 0;
};

// Runs one whole check and compares the printed text, the elapsed time and the environment record.
// Only the memory and process figures are taken from expected_environment; average, peak and
// sample count come from the case.
void run_check(const check_case &c, const std::vector<tree_change> &extra, long memory_mb,
               system_environment expected_environment, int expected_seconds, const waits &w = {})
{
    SCOPED_TRACE(c.label);
    std::vector<tree_change> changes = extra;
    if (c.first_stat != missing)
        changes.push_back({"proc/stat", c.first_stat});
    machine_tree tree("", changes);
    seams_at seams(tree, 1);
    reset_machine(&tree, c.script);
    // These settings follow reset_machine, which would otherwise clear them.
    g_signals_after_ns = w.signals_after_ns;
    g_nanosleep_errno = w.nanosleep_errno;
    use_scripted_waits();

    system_info info{};
    info.memory_mb = memory_mb;
    // Starting from the not-measured values shows whether a check that gives up early leaves them
    // in place.
    system_environment environment = environment_not_measured;
    captured printed;
    check_background_activity(printed.file, &info, &environment);
    const std::string out = printed.str();

    EXPECT_EQ(std::string(start_line) + c.summary, out);
    // The simulated clock tells how long the check waited: ten seconds for a full run, none when
    // the first snapshot fails.
    EXPECT_EQ(expected_seconds * second_ns, g_now_ns);
    EXPECT_DOUBLE_EQ(c.average, environment.background_cpu_average_percent);
    EXPECT_DOUBLE_EQ(c.peak, environment.background_cpu_peak_percent);
    EXPECT_EQ(c.samples, environment.sample_seconds);
    EXPECT_EQ(expected_environment.available_memory_mb, environment.available_memory_mb);
    EXPECT_EQ(expected_environment.process_count, environment.process_count);
}

std::vector<std::string> repeated(const std::string &entry, int times)
{
    return std::vector<std::string>(static_cast<std::size_t>(times), entry);
}

std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// /proc as the check sees it: meminfo and five entries of which two are processes.
const std::vector<tree_change> proc_entries = {
    {"proc/meminfo", "MemTotal:       16318412 kB\nMemFree: 1 kB\nMemAvailable:    8123456 kB\n"},
    {"proc/1/status", "x"},
    {"proc/42/status", "x"},
    {"proc/self/status", "x"},
    {"proc/sys/x", "x"},
    {"proc/12a/status", "x"},
};

TEST(background_check, samples_and_summary)
{
    const std::string dots = "..........";
    // 8123456 kB / 1024 gives 7933 MB, while the 15935 comes from info.memory_mb. In proc_entries
    // only 1 and 42 have all-digit names.
    const std::string memory_lines = "  available memory: 7933 MB of 15935 MB\n  processes: 2\n";
    const std::string warning = "  warning: background CPU activity may reduce benchmark scores\n";
    const std::string base = stat_text(1000, 500);
    // A sample's figure is 100 * (total change - idle change) / total change since the last valid
    // snapshot. In the case with seven failures the 1000-tick reading runs backwards and is
    // dropped, so 1300/740 is measured from 1200/680: 100 ticks, 60 of them idle, 40 %. Measured
    // from 1000/400, idle would outrun total and give 0 %. Repeated readings have no total change
    // and do not count as samples.
    const check_case cases[] = {
        {"400 ticks of which 300 idle: 25 %", base,
         then({stat_text(1400, 800)}, repeated(stat_text(1400, 800), 9)),
         " done\n  background CPU: 25.0% average / 25.0% peak\n", 25.0, 25.0, 1},
        {"idle advancing faster than total counts as 0 % but is valid", base,
         then({stat_text(1100, 700)}, repeated(stat_text(1100, 700), 9)),
         " done\n  background CPU: 0.0% average / 0.0% peak\n", 0.0, 0.0, 1},
        {"5, 15 and 40 % among seven failed samples",
         base,
         {missing, stat_text(1100, 595), "", stat_text(1100, 595), stat_text(1200, 680),
          "cpu 1 2 3\n", stat_text(1000, 400), stat_text(1300, 740), bytes("\0\xff garbage"),
          "intr 1 2 3 4\n"},
         " done\n  background CPU: 20.0% average / 40.0% peak\n",
         20.0,
         40.0,
         3},
        {"an average of exactly 10.0 warns", base,
         then({stat_text(2000, 1400)}, repeated(stat_text(2000, 1400), 9)),
         " done\n  background CPU: 10.0% average / 10.0% peak\n", 10.0, 10.0, 1},
        {"9.99 does not warn although it prints as 10.0", base,
         then({stat_text(11000, 9501)}, repeated(stat_text(11000, 9501), 9)),
         " done\n  background CPU: 10.0% average / 10.0% peak\n", 9.99, 9.99, 1},
        {"every sample valid",
         base,
         {stat_text(1100, 600), stat_text(1200, 700), stat_text(1300, 800), stat_text(1400, 900),
          stat_text(1500, 1000), stat_text(1600, 1100), stat_text(1700, 1200),
          stat_text(1800, 1300), stat_text(1900, 1400), stat_text(2000, 1450)},
         " done\n  background CPU: 5.0% average / 50.0% peak\n",
         5.0,
         50.0,
         10},
    };
    // Every sample prints its dot; the summary then carries both figures of /proc.
    for (const check_case &c : cases) {
        check_case real = c;
        std::string summary = dots + c.summary + memory_lines;
        if (c.average >= 10.0)
            summary += warning;
        // The pointer refers to the local string, which lives until run_check has returned.
        real.summary = summary.c_str();
        run_check(real, proc_entries, 15935, {0.0, 0.0, 7933, 2, 0}, 10);
    }
}

TEST(background_check, each_sample_covers_a_whole_second)
{
    struct wait_case {
        const char *label;
        std::vector<std::int64_t> signals_after_ns;
        int nanosleep_errno, poll_errno;
        bool clock_fails;
        std::int64_t waited_ns;
        int nanosleep_calls, poll_calls;
    };
    // In the sub-millisecond case the polls last 0.4 s, 0.5996 s and then 1 ms for the 0.4 ms
    // still left, which overshoots the second by 0.6 ms. The single nanosleep call expected there
    // means that a refused nanosleep is not tried again.
    const wait_case cases[] = {
        {"one undisturbed wait", {}, 0, 0, false, second_ns, 1, 0},
        {"signals after 0.3 s and 0.25 s: the rest is waited for",
         {300000000, 250000000},
         0,
         0,
         false,
         second_ns,
         3,
         0},
        {"nanosleep refused: poll waits", {}, ENOSYS, 0, false, second_ns, 1, 1},
        {"nanosleep refused, poll interrupted; a rest below 1 ms still waits 1 ms",
         {400000000, 599600000},
         ENOSYS,
         0,
         false,
         second_ns + 600000,
         1,
         3},
        {"nothing waits: no spinning", {}, ENOSYS, ENOSYS, false, 0, 1, 1},
        {"no clock: one whole second", {}, 0, 0, true, second_ns, 1, 0},
        {"no clock, nanosleep refused: poll waits one second",
         {},
         ENOSYS,
         0,
         true,
         second_ns,
         1,
         1},
    };
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.label);
        machine_tree tree("");
        seams_at seams(tree, 1);
        // An empty script keeps pass_time from touching /proc/stat, since only the waiting is
        // tested here.
        reset_machine(&tree, {});
        use_scripted_waits();
        // The deadline is 8.75 s, so a signal after 0.3 s leaves the clock at 8.05 s with 0.7 s to
        // go.
        const std::int64_t start = 7 * second_ns + 750000000; // deadline falls across a second
        g_now_ns = start;
        g_signals_after_ns = c.signals_after_ns;
        g_nanosleep_errno = c.nanosleep_errno;
        g_poll_errno = c.poll_errno;
        g_clock_fails = c.clock_fails;
        sleep_one_second();
        EXPECT_EQ(c.waited_ns, g_now_ns - start);
        EXPECT_EQ(c.nanosleep_calls, g_nanosleep_calls);
        EXPECT_EQ(c.poll_calls, g_poll_calls);
    }
}

TEST(background_check, early_wakeups_leave_the_report_unchanged)
{
    // Each second adds 100 ticks of which 90 are idle, so every sample reads 10 %, just enough for
    // the warning.
    std::vector<std::string> script;
    for (int s = 1; s <= 10; ++s)
        script.push_back(stat_text(1000 + 100 * s, 500 + 90 * s));
    const std::string summary = ".......... done\n  background CPU: 10.0% average / 10.0% peak\n"
                                "  available memory: 7933 MB of 15935 MB\n  processes: 2\n"
                                "  warning: background CPU activity may reduce benchmark scores\n";
    // Two entries serve each second: the first interrupts the wait, the second equals the
    // remaining half second and lets it finish.
    std::vector<std::int64_t> every_half_second(20, second_ns / 2);
    const std::pair<const char *, waits> cases[] = {
        {"undisturbed", {}},
        {"a signal half-way through every second", {every_half_second}},
        {"a kernel that refuses nanosleep, signals as well", {every_half_second, ENOSYS}},
    };
    // Were a sample taken early, /proc/stat would not have moved: fewer samples, other figures.
    for (const auto &[label, w] : cases) {
        check_case c{label, stat_text(1000, 500), script, summary.c_str(), 10.0, 10.0, 10};
        run_check(c, proc_entries, 15935, {0.0, 0.0, 7933, 2, 0}, 10, w);
    }
}

TEST(background_check, no_valid_sample)
{
    // Readable snapshots with no tick between them give no interval to divide by, so none counts
    // and the summary stops after the dots.
    check_case c{"the counters never advance",
                 stat_text(1000, 500),
                 repeated(stat_text(1000, 500), 10),
                 ".......... done\n",
                 0.0,
                 0.0,
                 0};
    // Memory and processes are still measured and kept, but not printed.
    run_check(c, proc_entries, 15935, {0.0, 0.0, 7933, 2, 0}, 10);
}

TEST(background_check, unavailable_at_the_start)
{
    // Too few counters, no file, an empty file and a cpu0 line each make the opening snapshot
    // fail. The check then returns without waiting and without measuring memory or processes.
    for (const std::string &first : {std::string("cpu 1 2 3\n"), std::string(missing),
                                     std::string(""), std::string("cpu0 \n")}) {
        check_case c{"first snapshot fails", first, {}, "... unavailable\n", 0.0, 0.0, 0};
        run_check(c, proc_entries, 15935, environment_not_measured, 0);
    }
}

TEST(background_check, missing_memory_and_process_figures)
{
    const std::string base = stat_text(1000, 500);
    // An unreadable MemAvailable value is recorded as -1 and its line is left out, whereas a
    // process count of 0 is a real result and is printed. The first sample covers 100 ticks, 50 of
    // them idle; the nine after it see no change.
    check_case c{"no MemAvailable line, no process entries",
                 base,
                 repeated(stat_text(1100, 550), 10),
                 ".......... done\n  background CPU: 50.0% average / 50.0% peak\n"
                 "  processes: 0\n"
                 "  warning: background CPU activity may reduce benchmark scores\n",
                 50.0,
                 50.0,
                 1};
    run_check(c, {{"proc/meminfo", "MemTotal: 1024 kB\nMemAvailable: lots kB\n"}}, 1,
              {0.0, 0.0, -1, 0, 0}, 10);
}

TEST(background_check, snapshot_parsing)
{
    struct snapshot_case {
        std::string text;
        int taken;
        std::uint64_t total, idle;
    };
    // Four counters are the minimum, and absent later ones count as zero. idle is the fourth plus
    // the fifth: 4 + 5 = 9 in the first row, whose total of 36 stops at the eighth counter. A
    // newline separates counters as well as a space does, but nothing may precede "cpu".
    const snapshot_case cases[] = {
        {"cpu  1 2 3 4 5 6 7 8 9 10\n", 1, 36, 9},
        {"cpu 1 2 3 4\n", 1, 10, 4},
        {"cpu\t1\n2 3 4 5", 1, 15, 9},
        {"cpu 1 2 3\ncpu0 4 5 6 7\n", 0, 0, 0},
        {"cpu 1 2 3 x 5\n", 0, 0, 0},
        {"intr 1 2 3 4 5\n", 0, 0, 0},
        {" cpu 1 2 3 4\n", 0, 0, 0},
        {"cpu 18446744073709551615 1 0 0\n", 1, 0, 0}, // unsigned sums wrap
        {"", 0, 0, 0},
    };
    for (const snapshot_case &c : cases) {
        // The const_cast only satisfies fmemopen's signature; a stream opened with "r" does not
        // write to the buffer.
        std::FILE *file = fmemopen(const_cast<char *>(c.text.data()), c.text.size(), "r");
        ASSERT_NE(nullptr, file);
        // The non-zero starting values would show up if a successful scan left a field unset.
        cpu_snapshot snapshot{12345, 678};
        int taken = scan_cpu_snapshot(file, &snapshot);
        std::fclose(file);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.taken, taken);
        if (taken) {
            EXPECT_EQ(c.total, snapshot.total);
            EXPECT_EQ(c.idle, snapshot.idle);
        }
    }
}

TEST(background_check, process_names)
{
    // Every character must be a digit and there must be at least one; leading zeros are accepted.
    EXPECT_TRUE(is_process_name("1"));
    EXPECT_TRUE(is_process_name("0042"));
    EXPECT_FALSE(is_process_name(""));
    EXPECT_FALSE(is_process_name("self"));
    EXPECT_FALSE(is_process_name("12a"));
    EXPECT_FALSE(is_process_name("-1"));
    EXPECT_FALSE(is_process_name("1 "));
}

} // namespace
