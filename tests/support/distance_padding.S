/* A shared library of nothing but 100 MiB of zero-initialised data. Preloaded under the emulator,
 * it pushes every shared library loaded after it about as far from the program as a real PowerPC
 * kernel places them; the emulator alone loads them within reach of a 24-bit branch. */
        .section .bss
        .globl  kestrun_distance_padding
        .type   kestrun_distance_padding,@object
kestrun_distance_padding:
        .skip   100 * 1024 * 1024
        .size   kestrun_distance_padding,.-kestrun_distance_padding

        .section .note.GNU-stack,"",@progbits
