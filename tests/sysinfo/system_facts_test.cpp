/*
 * Compares the record that collect_system_info builds with expected ones, and tests the helpers
 * beneath it that trim text, read property files and join paths to the root. Most record tests
 * hand a table of cases to run_cases, which builds a temporary tree for each case, points the
 * seams at it, and compares the result with the machine's base record after the case has adjusted
 * it. Tests that need only a few fields build the tree and seams themselves. The seams are
 * process-wide globals, so a tree has to outlive the seams_at object that points into it, and
 * cases run one after another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "sysinfo/sysinfo_internal.h"
#include "sysinfo_fixture.h"

namespace {

using namespace sysinfo_test;

// The expected processor name where a tree gives none. The static rows in base_record keep
// pointers into this string, so it must stay alive and unchanged.
const std::string arch = architecture_text;

std::string compiler_text()
{
    // These macros describe the compiler building this test, so the comparison holds only if the
    // code under test reports the same version.
    return "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
           std::to_string(__GNUC_PATCHLEVEL__);
}

// What collect_system_info should report for each fixture machine as it is on disk.
system_info base_record(const std::string &machine)
{
    // Memory is in MB and caches in KB. A case that expects something else edits the copied record
    // through its adjust function, not the row.
    struct row {
        const char *machine, *cpu, *model, *os;
        long cores, threads, memory_mb, l1, l2, l3;
    };
    // A missing cache level repeats the level below it: powermac_g4 has no level 3 and shows 512
    // twice, while the 970FX machine shows 96 three times. A tree without any cache entries, such
    // as the one named "", shows 1 for all three.
    static const row rows[] = {
        {"powermac_g4", "7447A, altivec supported", "7447A, altivec supported",
         "Debian GNU/Linux trixie/sid", 2, 2, 1009, 64, 512, 512},
        {"wii", "750CL", "750CL", "Linux", 1, 1, 87, 64, 256, 256},
        // Captured from Linux 6.1 under qemu-system-ppc; the emulated firmware describes no L2.
        {"qemu_mac99_7447a", "7447A, altivec supported",
         "PowerMac3,1 MacRISC MacRISC2 Power Macintosh", "Linux", 1, 1, 502, 64, 64, 64},
        {"qemu_g3beige_750", "740/750", "AAPL,PowerMac G3 MacRISC", "Linux", 1, 1, 502, 64, 64, 64},
        {"qemu_ppce500_e500mc", "e500mc", "fsl,qemu-e500", "Linux", 2, 2, 500, 64, 64, 64},
        // A 64-bit kernel, as the 32-bit program sees it; qemu's G5 keeps the G4's device tree.
        {"qemu_pseries_power9", "POWER9 (architected), altivec supported", "qemu,pseries", "Linux",
         2, 2, 500, 64, 64, 64},
        {"qemu_mac99_970fx", "PPC970FX, altivec supported",
         "PowerMac3,1 MacRISC MacRISC2 Power Macintosh", "Linux", 1, 1, 492, 96, 96, 96},
        {"x86_8thread", "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz",
         "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", "Ubuntu 24.04.1 LTS", 4, 8, 15935, 64, 512,
         16384},
        {"apple_m1", arch.c_str(), arch.c_str(), "Fedora Linux Asahi Remix 40 (KDE Plasma)", 8, 8,
         15697, 1, 1, 1},
        {"", arch.c_str(), arch.c_str(), "Linux", 1, 1, 1, 1, 1, 1},
    };
    // A machine without a row comes back as zeros and empty strings.
    system_info info{};
    for (const row &r : rows) {
        if (machine != r.machine)
            continue;
        copy_text(info.cpu, sizeof info.cpu, r.cpu);
        copy_text(info.model, sizeof info.model, r.model);
        copy_text(info.operating_system, sizeof info.operating_system, r.os);
        copy_text(info.compiler, sizeof info.compiler, compiler_text().c_str());
        // The system name and release that fake_uname fills in, joined by a space; cases with
        // uname_fails set have to replace this.
        copy_text(info.kernel, sizeof info.kernel, "Linux 6.1.0-test");
        info.cpu_cores = r.cores;
        info.cpu_threads = r.threads;
        info.memory_mb = r.memory_mb;
        info.l1_cache_kb = r.l1;
        info.l2_cache_kb = r.l2;
        info.l3_cache_kb = r.l3;
    }
    return info;
}

// Uses EXPECT rather than ASSERT, so a single failing case reports every field that differs. Text
// is compared only up to its terminator, which matters because run_cases fills the whole record
// with junk beforehand.
void expect_record(const system_info &expected, const system_info &got, const std::string &label)
{
    SCOPED_TRACE(label);
    EXPECT_STREQ(expected.cpu, got.cpu);
    EXPECT_STREQ(expected.model, got.model);
    EXPECT_STREQ(expected.operating_system, got.operating_system);
    EXPECT_STREQ(expected.compiler, got.compiler);
    EXPECT_STREQ(expected.kernel, got.kernel);
    EXPECT_EQ(expected.cpu_cores, got.cpu_cores);
    EXPECT_EQ(expected.cpu_threads, got.cpu_threads);
    EXPECT_EQ(expected.memory_mb, got.memory_mb);
    EXPECT_EQ(expected.l1_cache_kb, got.l1_cache_kb);
    EXPECT_EQ(expected.l2_cache_kb, got.l2_cache_kb);
    EXPECT_EQ(expected.l3_cache_kb, got.l3_cache_kb);
}

// A device-tree string list ends each entry with a NUL. The explicit \0 supplies it, since bytes()
// drops only the literal's implicit terminator; this value is therefore 13 bytes long.
const std::string wii_compatible = bytes("nintendo,wii\0");
// Three entries in one property. The NULs between them become spaces in the expected model text.
const std::string m1_compatible = bytes("apple,j274\0apple,t8103\0apple,arm-platform\0");
// Written beside the compatible list to show that the list wins: this text appears nowhere in the
// expected record.
const std::string m1_model = bytes("Apple Mac mini (M1, 2020)\0");

// One case: a machine tree, its online count, changes to the tree, and how the record then
// differs from the machine's base record.
struct machine_case {
    const char *label;
    const char *machine;
    // What the fake sysconf returns, which may be zero or negative to exercise the fallback to one
    // thread.
    long online;
    // Applied in order on top of the copied fixture, so a removal must come before a write below
    // the same directory.
    std::vector<tree_change> changes;
    // Null when the base record is expected unchanged. Being a plain function pointer, it accepts
    // only lambdas without captures.
    void (*adjust)(system_info &expected);
    bool uname_fails = false;
};

void run_cases(const std::vector<machine_case> &cases)
{
    for (const machine_case &c : cases) {
        // The tree is declared before the seams because they hold a pointer into its root string.
        // Destruction runs in reverse, so the old root is back in place before the directory is
        // deleted.
        machine_tree tree(c.machine, c.changes);
        seams_at seams(tree, c.online, c.uname_fails);
        system_info expected = base_record(c.machine);
        if (c.adjust)
            c.adjust(expected);
        system_info got;
        // A non-zero fill makes a field that collect_system_info forgets to set show up as a
        // mismatch, instead of passing by chance as zero or an empty string.
        std::memset(&got, 0x5a, sizeof got);
        collect_system_info(&got);
        expect_record(expected, got, c.label);
    }
}

// Builds one blank-line-terminated block per processor. The format receives n / 2 and then n % 4;
// it may use both, only the first, or neither, as printf ignores surplus arguments. For eight
// processors n / 2 gives 0,0,1,1,2,2,3,3, hence four core ids shared by two threads each.
std::string cpuinfo_blocks(int processors, const char *extra_lines_format)
{
    std::string text;
    for (int n = 0; n < processors; ++n) {
        char extra[128];
        std::snprintf(extra, sizeof extra, extra_lines_format, n / 2, n % 4);
        text += "processor\t: " + std::to_string(n) + "\nmodel name\t: Test CPU\n" + extra + "\n";
    }
    return text;
}

// List c goes to processor c, and fewer lists than processors leave the remaining files as they
// were. The topology directory is created when it is missing, so this also works after a removal.
std::vector<tree_change> sibling_lists(const char *file, std::vector<const char *> lists)
{
    std::vector<tree_change> changes;
    for (std::size_t c = 0; c < lists.size(); ++c)
        changes.push_back(
            {"sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/" + file, lists[c]});
    return changes;
}

TEST(collect_system_info, whole_machines)
{
    run_cases({
        {"G4: first cpu line names it, two threads, no topology, L3 falls back to L2",
         "powermac_g4",
         2,
         {},
         nullptr},
        {"Wii-class: device tree gives the model",
         "wii",
         1,
         {{"proc/device-tree/compatible", wii_compatible}},
         [](system_info &e) { copy_text(e.model, sizeof e.model, "nintendo,wii"); }},
        {"x86: four physical/core id pairs on eight threads", "x86_8thread", 8, {}, nullptr},
        {"Apple M1: chip identifier decides the name, compatible list is the model",
         "apple_m1",
         8,
         {{"sys/firmware/devicetree/base/compatible", m1_compatible},
          {"sys/firmware/devicetree/base/model", m1_model}},
         [](system_info &e) {
             // The name follows from the apple,t8103 entry in the list, not from the model
             // property or cpuinfo.
             copy_text(e.cpu, sizeof e.cpu, "Apple M1");
             copy_text(e.model, sizeof e.model, "apple,j274 apple,t8103 apple,arm-platform");
         }},
        {"G4 under a real kernel: device-tree compatible list is the model",
         "qemu_mac99_7447a",
         1,
         {},
         nullptr},
        {"G3 under a real kernel", "qemu_g3beige_750", 1, {}, nullptr},
        {"e500mc board: no core ids, one core per sibling list",
         "qemu_ppce500_e500mc",
         2,
         {},
         nullptr},
        {"POWER9 under a 64-bit kernel: no core ids, one core per sibling list",
         "qemu_pseries_power9",
         2,
         {},
         nullptr},
        {"G5 under a 64-bit kernel: 32 KB data and 64 KB instruction cache",
         "qemu_mac99_970fx",
         1,
         {},
         nullptr},
        {"empty tree: every fallback", "", 1, {}, nullptr},
    });
}

TEST(collect_system_info, threads_and_kernel_fallbacks)
{
    // An online count of -1 or 0 must give the same record as 1. When uname fails the kernel field
    // takes the complete operating system text, so the first such case expects "Debian GNU/Linux
    // trixie/sid" there and the second plain "Linux".
    run_cases({
        {"sysconf -1 counts as one", "", -1, {}, nullptr},
        {"sysconf 0 counts as one", "", 0, {}, nullptr},
        {"uname fails: kernel shows the operating system",
         "powermac_g4",
         2,
         {},
         [](system_info &e) { copy_text(e.kernel, sizeof e.kernel, e.operating_system); },
         true},
        {"uname fails without os-release",
         "",
         1,
         {},
         [](system_info &e) { copy_text(e.kernel, sizeof e.kernel, "Linux"); },
         true},
    });
}

// The cases pin the order of sources for the core count: distinct physical/core id pairs from
// cpuinfo if there are some and fewer than the threads, then the sibling lists, then the thread
// count itself.
TEST(collect_system_info, physical_cores)
{
    const char *no_ids = "";
    // The fixture's own topology gives four cores, which would hide a fallback to the thread
    // count, so cases that test that fallback or supply their own lists remove it first.
    auto topology_gone = [] {
        std::vector<tree_change> changes;
        for (int c = 0; c < 8; ++c)
            changes.push_back(
                removed("sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology"));
        return changes;
    };
    // Joins two change lists, keeping a's changes ahead of b's. That order lets topology_gone() be
    // followed by new sibling files.
    auto with = [](std::vector<tree_change> a, const std::vector<tree_change> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const tree_change plain_cpuinfo{"proc/cpuinfo", cpuinfo_blocks(8, no_ids)};
    run_cases({
        {"pairs found: topology is not read even when it disagrees", "x86_8thread", 8,
         sibling_lists("thread_siblings_list", {"0", "1", "2", "3", "4", "5", "6", "7"}), nullptr},
        {"no pairs: thread_siblings_list 0-1,0-1,2-3,...",
         "x86_8thread",
         8,
         {plain_cpuinfo},
         [](system_info &e) {
             // Replacing cpuinfo changes both texts, since this machine's model repeats its
             // processor name. The core count stays at the base value of 4, now taken from the
             // fixture's topology.
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
         }},
        {"no pairs and no topology: cores stay the thread count", "x86_8thread", 8,
         with({plain_cpuinfo}, topology_gone()),
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
             e.cpu_cores = 8;
         }},
        {"core_cpus_list when thread_siblings_list is empty", "x86_8thread", 4,
         with(with({plain_cpuinfo}, topology_gone()),
              with(sibling_lists("thread_siblings_list", {"", " \n", "", ""}),
                   sibling_lists("core_cpus_list", {"0,2", "1,3", "0,2", "1,3"}))),
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
             // An empty or blank thread_siblings_list makes the reader turn to core_cpus_list. The
             // first numbers there are 0, 1, 0, 1, which makes two cores.
             e.cpu_cores = 2;
             e.cpu_threads = 4;
         }},
        {"lists read with base 0: 010, 0x8 and 8 are one core", "x86_8thread", 4,
         with(with({plain_cpuinfo}, topology_gone()),
              sibling_lists("thread_siblings_list", {"010-011", "0x8,0x9", "8", "0"})),
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
             // A core is identified by the first number of its list. Octal 010, 0x8 and 8 all mean
             // 8, and the last list starts with 0, so four threads share two cores.
             e.cpu_cores = 2;
             e.cpu_threads = 4;
         }},
        {"only processors below the online count are looked at",
         "x86_8thread",
         2,
         {plain_cpuinfo},
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
             // Processors 0 and 1 both list 0-1, so they count as one core; the other six lists
             // and cpuinfo blocks have no effect.
             e.cpu_cores = 1;
             e.cpu_threads = 2;
         }},
        {"core id before physical id still pairs", "x86_8thread", 8,
         with({{"proc/cpuinfo", cpuinfo_blocks(8, "core id : %d\nphysical id : 0\n")}},
              topology_gone()),
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
         }},
        {"a key differing in case is not an id", "x86_8thread", 8,
         with({{"proc/cpuinfo", cpuinfo_blocks(8, "Physical id : 0\ncore id : %d\n")}},
              topology_gone()),
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
             // With the topology gone, a rejected key leaves only the thread count. Had the
             // capitalised key matched, the four core ids would have given 4.
             e.cpu_cores = 8;
         }},
        {"a longer key is not an id", "x86_8thread", 8,
         with({{"proc/cpuinfo",
                cpuinfo_blocks(8, "physical id : 0\ncore idx : %d\nCore id : %d\n")}},
              topology_gone()),
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
             // Either wrong key would betray itself: "core idx" carries n / 2 and "Core id"
             // carries n % 4, and both would yield four pairs instead of the eight threads.
             e.cpu_cores = 8;
         }},
        {"negative ids are not a pair", "x86_8thread", 8,
         with({{"proc/cpuinfo", cpuinfo_blocks(8, "physical id : -1\ncore id : %d\n")}},
              topology_gone()),
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
             e.cpu_cores = 8;
         }},
        {"pairs equal to the thread count: topology decides",
         "x86_8thread",
         8,
         {{"proc/cpuinfo", cpuinfo_blocks(8, "physical id : %d\ncore id : %d\n")}},
         [](system_info &e) {
             // The pairs run (0,0), (0,1), (1,2), (1,3), (2,0), (2,1), (3,2), (3,3), all distinct.
             // Eight pairs for eight threads say nothing about sharing, so the fixture's topology
             // supplies the base count of 4.
             copy_text(e.cpu, sizeof e.cpu, "Test CPU");
             copy_text(e.model, sizeof e.model, "Test CPU");
         }},
    });
}

TEST(collect_system_info, distinct_pairs_stop_at_1024)
{
    std::string cpuinfo;
    for (int n = 0; n < 1500; ++n)
        cpuinfo += "physical id : 0\ncore id : " + std::to_string(n) + "\n";
    // Repeats a pair already stored once the limit has been passed; it must not raise the count.
    cpuinfo += "physical id : 0\ncore id : 0\n";
    machine_tree tree("", {{"proc/cpuinfo", cpuinfo}});
    // More threads than the 1500 pairs, so a missing limit would show as 1500 rather than being
    // masked by the fallback used when pairs are not fewer than threads.
    seams_at seams(tree, 2000);
    system_info info;
    collect_system_info(&info);
    EXPECT_EQ(1024, info.cpu_cores);
    EXPECT_EQ(2000, info.cpu_threads);
}

TEST(collect_system_info, caches)
{
    // Produces the level and size files of one cache index under cpu0, replacing the fixture's
    // files if that index exists.
    auto cache = [](int index, const char *level, const char *size) {
        std::string dir = "sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        return std::vector<tree_change>{{dir + "level", level}, {dir + "size", size}};
    };
    struct size_case {
        const char *text;
        long l2_kb;
    };
    // Without a suffix, or with one other than K or M, the number counts as KB, so "2G" is 2.
    // Zero, negative or missing numbers make the entry unusable, and level 2 then takes the 64 of
    // level 1.
    const size_case sizes[] = {
        {"2M", 2048},    {"2 M", 2048},  {"2m", 2048},    {"2\tM\n", 2048},
        {"2048K", 2048}, {"2048", 2048}, {"2048k", 2048}, {"2G", 2},
        {"0M", 64},      {"-4M", 64},    {"M", 64},
    };
    for (const size_case &s : sizes) {
        // Index 2 holds this fixture's only level-2 entry, so overwriting it leaves no other size
        // to compete.
        machine_tree tree("powermac_g4", cache(2, "2", s.text));
        seams_at seams(tree, 2);
        system_info info;
        collect_system_info(&info);
        SCOPED_TRACE(s.text);
        EXPECT_EQ(64, info.l1_cache_kb);
        EXPECT_EQ(s.l2_kb, info.l2_cache_kb);
        // The machine has no level-3 entry, so level 3 follows whatever level 2 became.
        EXPECT_EQ(s.l2_kb, info.l3_cache_kb);
    }

    auto with = [](std::vector<tree_change> a, const std::vector<tree_change> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Level-1 entries add up, while levels 2 and 3 keep their largest entry. Removing one 32 KB
    // half of the G4's 64 therefore leaves 32, and with its level-2 entry blanked too, 32 carries
    // through to level 3. In the case with several entries, 256K loses to the fixture's 512 and 2M
    // beats 1M.
    run_cases({
        {"gaps are allowed and all 32 indexes are tried", "", 1,
         with(with(cache(3, "1", "16K"), cache(17, "2", "1M")), cache(31, "3", "4M")),
         [](system_info &e) { e.l1_cache_kb = 16, e.l2_cache_kb = 1024, e.l3_cache_kb = 4096; }},
        {"index 32 is not looked at", "", 1, cache(32, "1", "16K"), nullptr},
        {"largest level-2 and level-3 entries win, level 4 is ignored", "powermac_g4", 2,
         with(with(cache(3, "2", "256K"), cache(4, "3", "2M")),
              with(cache(5, "3", "1M"), cache(6, "4", "64M"))),
         [](system_info &e) { e.l3_cache_kb = 2048; }},
        {"level 3 without level 2: level 2 takes level 1", "", 1,
         with(cache(0, "1", "32K"), cache(1, "3", "8M")),
         [](system_info &e) { e.l1_cache_kb = 32, e.l2_cache_kb = 32, e.l3_cache_kb = 8192; }},
        {"entry without a size or with an empty level is skipped",
         "powermac_g4",
         2,
         {removed("sys/devices/system/cpu/cpu0/cache/index1/size"),
          {"sys/devices/system/cpu/cpu0/cache/index2/level", "\n"}},
         [](system_info &e) { e.l1_cache_kb = 32, e.l2_cache_kb = 32, e.l3_cache_kb = 32; }},
    });
}

TEST(collect_system_info, operating_system_and_memory)
{
    struct os_case {
        const char *os_release;
        const char *expected;
    };
    // One leading double quote is dropped, and a trailing one only if the value was opened with
    // one; single quotes stay. The first matching line decides, even when its value is empty:
    // "Linux" appears only when no line starts with the exact key.
    const os_case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Gentoo Linux'\n", "'Gentoo Linux'"},
        {"PRETTY_NAME=\n", ""},
        {"PRETTY_NAME=\"\"\n", ""},
        {"PRETTY_NAME=\"\n", ""},
        {"PRETTY_NAME=\"Open only\n", "Open only"},
        {"PRETTY_NAME=Close only\"\n", "Close only\""},
        {"PRETTY_NAME=   \"Spaced\"  \r\n", "Spaced"},
        {"PRETTY_NAME=\"Inner \"quotes\"\"\n", "Inner \"quotes\""},
        {"PRETTY_NAME=Plain Name\n", "Plain Name"},
        {" PRETTY_NAME=\"Indented\"\n", "Linux"},
        {"pretty_name=\"lower\"\n", "Linux"},
        {"NAME=\"x\"\nPRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "First"},
        {"", "Linux"},
    };
    for (const os_case &c : cases) {
        machine_tree tree("", {{"etc/os-release", c.os_release}});
        // Making uname fail copies the operating system text into the kernel field, so each case
        // checks both fields, the empty values included.
        seams_at seams(tree, 1, true);
        system_info info;
        collect_system_info(&info);
        SCOPED_TRACE(c.os_release);
        EXPECT_STREQ(c.expected, info.operating_system);
        EXPECT_STREQ(c.expected, info.kernel);
    }

    struct memory_case {
        const char *meminfo;
        long memory_mb;
    };
    // KB are divided by 1024 and rounded down: 16318412 gives 15935 and 3071 gives 2. A line whose
    // value is no number is passed over for the next MemTotal, the first usable one wins, and the
    // result never drops below 1.
    const memory_case memories[] = {
        {"MemTotal:       16318412 kB\n", 15935},
        {"MemFree: 5 kB\nMemTotal: 3071 kB\n", 2},
        {"MemTotal: 2048 kB\nMemTotal: 4096 kB\n", 2},
        {"MemTotal: lots kB\nMemTotal:   3072 kB\n", 3},
        {"MemTotal: -4096 kB\n", 1},
        {"memtotal: 4096 kB\n", 1},
        {"", 1},
    };
    for (const memory_case &m : memories) {
        machine_tree tree("", {{"proc/meminfo", m.meminfo}});
        seams_at seams(tree, 1);
        system_info info;
        collect_system_info(&info);
        SCOPED_TRACE(m.meminfo);
        EXPECT_EQ(m.memory_mb, info.memory_mb);
    }
}

TEST(sysinfo_files, trim)
{
    struct trim_case {
        const char *text;
        const char *expected;
    };
    // Only ASCII whitespace goes, and only at the ends. The bytes 0xa0 and 0x85 are spaces in some
    // 8-bit character sets, so they would catch a trim that depends on the locale.
    const trim_case cases[] = {
        {"  a b \t\n", "a b"},
        {"\v\f\r \t\n", ""},
        {"", ""},
        {"x", "x"},
        {"\n\nline\r\n", "line"},
        {"\xa0 x \x85", "\xa0 x \x85"},
    };
    for (const trim_case &c : cases) {
        char buffer[64];
        // Copied first because trim edits its argument in place, which a string literal does not
        // allow.
        copy_text(buffer, sizeof buffer, c.text);
        trim(buffer);
        EXPECT_STREQ(c.expected, buffer) << '"' << c.text << '"';
    }
}

TEST(sysinfo_files, read_first_property)
{
    machine_tree tree("", {
                              {"binary", bytes("\0\x01 a\x7f\x80\xff\0b\n\0")},
                              {"long", std::string(100, 'x')},
                              {"blank", bytes("\0\0 \n\t\0")},
                              {"empty", ""},
                          });
    seams_at seams(tree, 1);
    char buffer[256];
    // NULs and control bytes turn into spaces and the ends are then trimmed, so the inner NUL
    // becomes the space before b. Bytes from 0x7f up are kept.
    EXPECT_TRUE(read_first_property("/binary", buffer, sizeof buffer));
    EXPECT_STREQ("a\x7f\x80\xff b", buffer);

    char small[32];
    // A value longer than the buffer is cut to 31 characters plus the terminator and still counts
    // as found.
    EXPECT_TRUE(read_first_property("/long", small, sizeof small));
    EXPECT_EQ(std::string(31, 'x'), small);

    // A missing file leaves the buffer untouched, whereas a file holding only blanks empties it.
    // Both return false, so callers must check the result before using the text.
    copy_text(buffer, sizeof buffer, "before");
    EXPECT_FALSE(read_first_property("/missing", buffer, sizeof buffer));
    EXPECT_STREQ("before", buffer);
    EXPECT_FALSE(read_first_property("/blank", buffer, sizeof buffer));
    EXPECT_STREQ("", buffer);
    EXPECT_FALSE(read_first_property("/empty", buffer, sizeof buffer));
    // This path names the tree's own directory, which opens as no readable file.
    EXPECT_FALSE(read_first_property("/", buffer, sizeof buffer));
}

TEST(sysinfo_files, root_prefix)
{
    machine_tree tree("", {{"etc/name", "fixture"}});
    std::string absolute = tree.at("etc/name").string();
    char buffer[32];

    // Needed for its destructor, which puts back the root that the direct assignments below
    // overwrite.
    seams_at at_slash(tree, 1);
    // These three roots mean no prefix at all: the tree's absolute path opens as it stands, and
    // "/etc/name" refers to the real machine, which is expected to have no such file.
    for (const char *root : {"/", "", "//"}) {
        g_sysinfo_root = root;
        EXPECT_TRUE(read_first_property(absolute.c_str(), buffer, sizeof buffer)) << root;
        EXPECT_FALSE(read_first_property("/etc/name", buffer, sizeof buffer)) << root;
    }
    // A root ending in a slash must still join to a path that opens.
    std::string with_slash = tree.root + "/";
    g_sysinfo_root = with_slash.c_str();
    EXPECT_TRUE(read_first_property("/etc/name", buffer, sizeof buffer));
    EXPECT_STREQ("fixture", buffer);

    // A root too long to join opens nothing rather than a cut path.
    std::string long_root = tree.root + std::string(5000, '/') + "x";
    // Repeated slashes count as one, so a path cut inside this run would still name the tree's
    // directory and could open; the null results rule that out.
    g_sysinfo_root = long_root.c_str();
    EXPECT_EQ(nullptr, sysinfo_fopen("/etc/name", "r"));
    EXPECT_EQ(nullptr, sysinfo_opendir("/etc"));
}

// Hostile files give fallbacks: no crash and no hang (out-of-bounds reads are the fuzz
// target's and the sanitizers' business).
TEST(collect_system_info, hostile_files)
{
    std::string long_line(100 * 1024, 'z');
    // One MiB without a single NUL, so the reader can rely on neither a terminator nor a small
    // size.
    std::string huge_compatible(1 << 20, 'q');
    std::string value_600(600, 'v');
    // In the garbage case the level-1 size overflows when scaled from MB to KB and must stop at
    // LONG_MAX, and adding the next 1K entry must not wrap it; levels 2 and 3 then copy it. In the
    // last case, writing a file named x below each path turns that path into a directory.
    run_cases({
        {"100 KiB line without ':' then a name line",
         "",
         1,
         {{"proc/cpuinfo", long_line + "\ncpu : after\n"}},
         [](system_info &e) {
             copy_text(e.cpu, sizeof e.cpu, "after");
             copy_text(e.model, sizeof e.model, "after");
         }},
        {"a NUL hides the ':' of its line",
         "",
         1,
         {{"proc/cpuinfo", bytes("cpu\0 : hidden\ncpu : shown\n")}},
         [](system_info &e) {
             // Read as a C string, the first line ends at its NUL, before the colon, so it has no
             // key and the second line supplies the name.
             copy_text(e.cpu, sizeof e.cpu, "shown");
             copy_text(e.model, sizeof e.model, "shown");
         }},
        {"binary device tree, enormous compatible list",
         "",
         1,
         {{"sys/firmware/devicetree/base/compatible", huge_compatible}},
         [](system_info &e) { copy_text(e.model, sizeof e.model, std::string(255, 'q').c_str()); }},
        {"bytes above 0x7f stay in the model",
         "",
         1,
         {{"proc/device-tree/compatible", bytes("\x80\xff\0apple,t6001\0")}},
         [](system_info &e) {
             // The chip is found in the second entry, after one that is not ASCII, and the NUL
             // between the two becomes a space in the model.
             copy_text(e.cpu, sizeof e.cpu, "Apple M1 Max");
             copy_text(e.model, sizeof e.model, "\x80\xff apple,t6001");
         }},
        {"garbage meminfo, os-release and cache files",
         "",
         1,
         {{"proc/meminfo", bytes("\0\xff\x01MemTotal\0")},
          {"etc/os-release", bytes("\0PRETTY_NAME=\"x\"\n")},
          {"sys/devices/system/cpu/cpu0/cache/index0/level", bytes("\0\0")},
          {"sys/devices/system/cpu/cpu0/cache/index0/size", "32K"},
          {"sys/devices/system/cpu/cpu0/cache/index1/level", "1"},
          {"sys/devices/system/cpu/cpu0/cache/index1/size", "9999999999999999M"},
          {"sys/devices/system/cpu/cpu0/cache/index2/level", "1"},
          {"sys/devices/system/cpu/cpu0/cache/index2/size", "1K"}},
         [](system_info &e) { e.l1_cache_kb = e.l2_cache_kb = e.l3_cache_kb = LONG_MAX; }},
        {"a long os-release value is cut to 255",
         "",
         1,
         {{"etc/os-release", "PRETTY_NAME=" + value_600 + "\n"}},
         [](system_info &e) {
             // The 600-character value keeps its first 255 characters.
             copy_text(e.operating_system, sizeof e.operating_system,
                       std::string(255, 'v').c_str());
         }},
        {"files that are directories",
         "",
         1,
         {{"proc/cpuinfo/x", ""},
          {"proc/meminfo/x", ""},
          {"etc/os-release/x", ""},
          {"proc/device-tree/compatible/x", ""},
          {"sys/devices/soc0/family/x", ""}},
         nullptr},
    });
}

} // namespace
