/* Boilerplate shared by the 32-bit PowerPC kernels and the program's entry point (SysV ABI,
 * big-endian).
 *
 * Frames are 16-byte multiples; the back chain is stored by stwu, LR goes to the caller's LR save
 * word at frame+4. Each kernel chooses where in its frame the non-volatile registers go and says
 * so in its header comment; calls into the C library go through r30 = GOT and `bl sym@plt`, which
 * links cleanly in static, PIE and non-PIE executables (never a text relocation). */

/* FUNCTION_END also marks the object as needing no executable stack (without the note, ld warns
 * and gives the whole program one). */
#define FUNCTION_BEGIN(name)    \
        .text;                  \
        .align  4;              \
        .globl  name;           \
        .type   name,@function; \
name:

#define FUNCTION_END(name)                              \
        .size name,.-name;                              \
        .pushsection .note.GNU-stack,"",@progbits;      \
        .popsection

#define KERNEL_BEGIN(name) FUNCTION_BEGIN(name)
#define KERNEL_END(name) FUNCTION_END(name)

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

/* The same for a leaf that only needs room to save registers: LR stays where it is. */
.macro leaf_frame_open size
        stwu    %r1,-\size(%r1)
.endm

.macro leaf_frame_close size
        addi    %r1,%r1,\size
        blr
.endm

/* r\first..r31 to / from consecutive words from \offset(r1). */
.macro save_gprs first, offset
        stmw    %r\first,\offset(%r1)
.endm

.macro restore_gprs first, offset
        lmw     %r\first,\offset(%r1)
.endm

/* f\first..f31 to / from consecutive doublewords from \offset(\base). */
.macro save_fprs first, offset, base=%r1
        .irp n,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .if \n >= \first
        stfd    %f\n,\offset+(\n-\first)*8(\base)
        .endif
        .endr
.endm

.macro restore_fprs first, offset, base=%r1
        .irp n,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .if \n >= \first
        lfd     %f\n,\offset+(\n-\first)*8(\base)
        .endif
        .endr
.endm

/* The 64-bit countdown of every kernel loop: \hi:\lo -= 1 (the borrow goes through CA), then
 * back to \label while the pair is not zero. Clobbers r0, CA and CR0. */
.macro countdown64 hi, lo, label
        addic   \lo,\lo,-1
        addme   \hi,\hi
        or.     %r0,\hi,\lo
        bne     \label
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
