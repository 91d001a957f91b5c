// Prints the machine description, one field per line, for whole-program comparisons.
//   sysinfo_probe                 the machine as the program sees it (under qemu-ppc -L <tree>)
//   sysinfo_probe ROOT THREADS RELEASE
//                                 the same facts read from the tree ROOT, with the online count
//                                 and the uname release given instead of asked for
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysinfo/sysinfo_internal.h"

namespace {

long g_threads;
const char *g_release;

long given_threads(int)
{
    return g_threads;
}

int given_uname(struct utsname *names)
{
    std::memset(names, 0, sizeof *names);
    std::snprintf(names->sysname, sizeof names->sysname, "Linux");
    std::snprintf(names->release, sizeof names->release, "%s", g_release);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4) {
        g_sysinfo_root = argv[1];
        g_threads = std::strtol(argv[2], nullptr, 10);
        g_release = argv[3];
        g_sysinfo_sysconf = given_threads;
        g_sysinfo_uname = given_uname;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [ROOT THREADS RELEASE]\n", argv[0]);
        return 1;
    }
    system_info info;
    collect_system_info(&info);
    std::printf("cpu: %s\n", info.cpu);
    std::printf("model: %s\n", info.model);
    std::printf("operating_system: %s\n", info.operating_system);
    std::printf("compiler: %s\n", info.compiler);
    std::printf("kernel: %s\n", info.kernel);
    std::printf("cpu_cores: %ld\n", info.cpu_cores);
    std::printf("cpu_threads: %ld\n", info.cpu_threads);
    std::printf("memory_mb: %ld\n", info.memory_mb);
    std::printf("l1_cache_kb: %ld\n", info.l1_cache_kb);
    std::printf("l2_cache_kb: %ld\n", info.l2_cache_kb);
    std::printf("l3_cache_kb: %ld\n", info.l3_cache_kb);
    return 0;
}
