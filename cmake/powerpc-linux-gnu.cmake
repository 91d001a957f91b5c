# Cross build for 32-bit big-endian PowerPC Linux. The cross compiler finds its own headers and
# libraries under /usr/powerpc-linux-gnu, so no sysroot is set.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER   powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_ASM_COMPILER powerpc-linux-gnu-gcc)   # .S files go through the gcc driver
# Tests run the programs under the user-mode emulator (tests/qemu.cmake builds every such command).
set(KESTRUN_QEMU qemu-ppc)
set(KESTRUN_QEMU_LIBRARIES /usr/powerpc-linux-gnu)
set(PPC_QEMU_CPU 7447a CACHE STRING "qemu-ppc -cpu model for tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUN_QEMU} -cpu ${PPC_QEMU_CPU} -L ${KESTRUN_QEMU_LIBRARIES})
