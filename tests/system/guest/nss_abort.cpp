// A name-service module that must never be loaded: the whole-machine tests name it in the guests'
// nsswitch.conf as libnss_kestrunabort.so.2. Loading it kills the program with SIGABRT, as abort()
// would; it has no C library to call (a module built against one would not even load into a
// static program whose C library cannot find it), so the constructor makes the system calls itself.

#include <csignal>

#include <sys/syscall.h>

namespace {

long system_call(long number, long first = 0, long second = 0)
{
    register long r0 asm("r0") = number;
    register long r3 asm("r3") = first;
    register long r4 asm("r4") = second;
    asm volatile("sc"
                 : "+r"(r0), "+r"(r3), "+r"(r4)
                 :
                 : "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
    return r3;
}

__attribute__((constructor)) void abort_when_loaded()
{
    system_call(SYS_kill, system_call(SYS_getpid), SIGABRT);
}

} // namespace
