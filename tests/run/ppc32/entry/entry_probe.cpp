// Prints everything a start-up hands over to the program, so that a start through kestrun_entry
// can be compared with a normal one: the registers _start read (recorded by record_start.S),
// argc, argv and envp as main receives them, the auxiliary vector that follows envp on the
// initial stack, a thread-local value (reached through r2, which a dynamic loader sets up) and,
// at exit, a line from the program's own destructor (which a dynamic start runs through the
// loader's fini function passed in r7). Pointers are printed too: the two probes are the same
// file but for the entry address and are started from the same path, so they must agree.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

extern "C" const uint32_t entry_probe_registers[7];
extern "C" const ElfW(Ehdr) __ehdr_start; // the program's ELF header, placed by the linker

namespace {

thread_local uint32_t tls_word = 0x5eed1e55;

__attribute__((destructor)) void report_exit()
{
    std::printf("destructor ran\n");
}

// The entry point that the ELF header names, where the program was loaded.
uintptr_t header_entry()
{
    uintptr_t entry = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            *static_cast<uintptr_t *>(out) = info->dlpi_addr + __ehdr_start.e_entry;
            return 1; // the first object is the program
        },
        &entry);
    return entry;
}

void print_text(const char *label, const char *text)
{
    std::printf("%s %p \"%s\"\n", label, static_cast<const void *>(text), text ? text : "(null)");
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    static const char *const names[] = {"r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    for (int i = 0; i < 7; ++i)
        std::printf("_start %s %#" PRIx32 "\n", names[i], entry_probe_registers[i]);

    std::printf("argc %d\nargv %p\n", argc, static_cast<void *>(argv));
    for (int i = 0; i <= argc; ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "argv[%d]", i);
        print_text(label, argv[i]);
    }
    std::printf("envp %p\n", static_cast<void *>(envp));
    char **end = envp;
    for (; *end; ++end)
        print_text("env", *end);

    auto *auxv = reinterpret_cast<const ElfW(auxv_t) *>(end + 1);
    std::printf("auxv %p\n", static_cast<const void *>(auxv));
    for (;; ++auxv) {
        const unsigned long type = auxv->a_type, value = auxv->a_un.a_val;
        if (type == AT_ENTRY && value == header_entry())
            std::printf("auxv AT_ENTRY the header's entry point\n");
        else if (type == AT_PLATFORM || type == AT_BASE_PLATFORM || type == AT_EXECFN)
            print_text(type == AT_EXECFN ? "auxv AT_EXECFN" : "auxv platform",
                       reinterpret_cast<const char *>(value));
        else
            std::printf("auxv %lu %#lx\n", type, value);
        if (type == AT_NULL)
            break;
    }
    std::printf("getauxval(AT_HWCAP) %#lx\n", getauxval(AT_HWCAP));
    std::printf("thread-local %#" PRIx32 "\n", tls_word);
    return 0;
}
