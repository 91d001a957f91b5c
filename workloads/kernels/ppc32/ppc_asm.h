/* Boilerplate shared by the 32-bit PowerPC kernels (SysV ABI, big-endian).
 *
 * Frames are 16-byte multiples; the back chain is stored by stwu, LR goes to the caller's LR save
 * word at frame+4. Non-volatile r14-r31 are saved with stmw at the top of the frame area chosen by
 * the kernel; calls into the C library go through r30 = GOT and `bl sym@plt`, which links cleanly
 * in static, PIE and non-PIE executables. */

#define KERNEL_BEGIN(name)      \
        .text;                  \
        .align  4;              \
        .globl  name;           \
        .type   name,@function; \
name:

#define KERNEL_END(name) .size name,.-name

/* Open a frame of \size bytes and save LR. */
.macro frame_open size
        stwu    %r1,-\size(%r1)
        mflr    %r0
        stw     %r0,\size+4(%r1)
.endm

/* Restore LR, drop the frame of \size bytes and return. */
.macro frame_close size
        lwz     %r0,\size+4(%r1)
        mtlr    %r0
        addi    %r1,%r1,\size
        blr
.endm

/* r30 = address of the GOT, for `bl sym@plt`. Clobbers LR: save it (frame_open) and r30 first. */
.macro load_got
        bcl     20,31,.Lgot\@
.Lgot\@:
        mflr    %r30
        addis   %r30,%r30,_GLOBAL_OFFSET_TABLE_-.Lgot\@@ha
        addi    %r30,%r30,_GLOBAL_OFFSET_TABLE_-.Lgot\@@l
.endm

/* \reg = address of the local \label (read-only constants), position-independent. Clobbers LR. */
.macro load_local_address reg, label
        bcl     20,31,.Lpc\@
.Lpc\@:
        mflr    \reg
        addis   \reg,\reg,\label-.Lpc\@@ha
        addi    \reg,\reg,\label-.Lpc\@@l
.endm
