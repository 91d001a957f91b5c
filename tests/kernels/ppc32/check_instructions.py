#!/usr/bin/env python3
"""Proves what a 32-bit PowerPC build of kestrun contains, from its disassembly.

usage: check_instructions.py --objdump OBJDUMP --nm NM --readelf READELF --kernels KERNELS_H BINARY

The tools are the cross binutils; KERNELS_H is the header that declares every kr_<name> with its
kr_<name>_portable model. The assembler accepts any extension
once the driver passes -many, so `.machine` lines prove nothing; this check does, on every word
of every executable section:

- AltiVec only in kr_simd_altivec_kernel, and in the C library routines named in
  CAPABILITY_GUARDED, each of which must skip all its AltiVec code unless the AltiVec bit of
  AT_HWCAP is set; VSX only in kr_simd_vsx_kernel; paired singles only in kr_simd_ps_kernel.
  Opcode 4 is AltiVec on a G4 and paired singles on a 750CL, opcodes 60 and 61 VSX on a POWER7
  and paired-single stores on a 750CL: such a word is allowed where either meaning is.
- Nowhere: fsqrt(s), fre(s), frsqrte(s), mfocrf/mtocrf, isel, or an instruction of the 64-bit
  architecture. A G3 or G4 traps on each.
- Every kernel with a portable model is its own code: a symbol of its own, not an alias of the
  model (which is what a missing .S file silently leaves behind), and it uses its extension.
- No text relocation (readelf -d shows no TEXTREL).

It prints the instruction classes of every kernel and of every function using an extension, and
exits with 1 on any violation.
"""
import argparse
import collections
import re
import subprocess
import sys

ALTIVEC, VSX, PAIRED = "AltiVec", "VSX", "paired"

# Opcode 31 X-form extended opcodes (bits 21-30) of the vector loads, stores and stream hints.
ALTIVEC_X = {6, 7, 38, 39, 71, 103, 135, 167, 199, 231, 342, 359, 374, 487, 822}
VSX_X = {12, 76, 140, 268, 332, 396, 524, 588, 652, 716, 780, 812, 844, 876, 908, 940, 972, 1004,
         51, 115, 179, 211, 243}
VRSAVE = 256

# 64-bit instructions of opcode 31: X-form extended opcodes, then XO-form (bits 22-30).
SIXTY_FOUR_X = {21, 27, 53, 58, 68, 84, 149, 181, 214, 341, 373, 506, 532, 539, 660, 794, 986}
SIXTY_FOUR_XO = {9, 73, 233, 457, 489}

# Extensions each kernel may use, and must use.
KERNEL_EXTENSIONS = {
    "kr_simd_altivec_kernel": ALTIVEC,
    "kr_simd_vsx_kernel": VSX,
    "kr_simd_ps_kernel": PAIRED,
}
# C library routines that save and restore the vector registers only when AT_HWCAP says AltiVec:
# glibc's setjmp and longjmp.
CAPABILITY_GUARDED = {"__sigsetjmp", "__longjmp"}
HWCAP_ALTIVEC_HIGH = 0x1000  # PPC_FEATURE_HAS_ALTIVEC >> 16, the immediate of andis.


def extensions(word):
    """The extensions whose instruction this word may be (empty for the base architecture)."""
    op = word >> 26
    xo10 = (word >> 1) & 0x3FF
    if op == 4:
        return {ALTIVEC, PAIRED}
    if op == 56:
        return {PAIRED}
    if op in (57, 60, 61):
        return {VSX, PAIRED}
    if op == 31:
        if xo10 in ALTIVEC_X:
            return {ALTIVEC}
        if xo10 in VSX_X:
            return {VSX}
        spr = ((word >> 16) & 0x1F) | (((word >> 11) & 0x1F) << 5)
        if xo10 in (339, 467) and spr == VRSAVE:
            return {ALTIVEC}
    return set()


def forbidden(word):
    """Why a G3 or G4 could not run this word, or None."""
    op = word >> 26
    xo5 = (word >> 1) & 0x1F
    xo9 = (word >> 1) & 0x1FF
    xo10 = (word >> 1) & 0x3FF
    if op in (59, 63) and xo5 in (22, 24, 26):
        return {22: "fsqrt", 24: "fre", 26: "frsqrte"}[xo5] + ("s" if op == 59 else "")
    if op == 31:
        if xo5 == 15:
            return "isel"
        if xo10 in (19, 144) and (word >> 20) & 1:
            return "mfocrf" if xo10 == 19 else "mtocrf"
        if xo10 in SIXTY_FOUR_X or xo9 in SIXTY_FOUR_XO or (word >> 2) & 0x1FF == 413:
            return "64-bit"
        if xo10 in (0, 32) and (word >> 21) & 1:
            return "64-bit compare"
    if op in (2, 30, 58, 62):
        return "64-bit"
    if op in (10, 11) and (word >> 21) & 1:
        return "64-bit compare"
    return None


def float_unit(word):
    op = word >> 26
    return op in (48, 49, 50, 51, 52, 53, 54, 55, 59, 63) or (
        op == 31 and (word >> 1) & 0x3FF in (535, 567, 599, 631, 663, 695, 727, 759, 983))


TOOLS = {}


def run(tool, *args):
    return subprocess.run([TOOLS[tool], *args], check=True, capture_output=True, text=True).stdout


def read_words(binary):
    words = {}
    pattern = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} ){3}[0-9a-f]{2})\s*(.*)$")
    for line in run("objdump", "-d", "-M", "750cl,altivec,vsx", binary).splitlines():
        m = pattern.match(line)
        if m:
            words[int(m.group(1), 16)] = (int(m.group(2).replace(" ", ""), 16), m.group(3))
    return words


def read_functions(binary):
    """{address: (size, [names])} of the sized code symbols; and {name: address}."""
    functions, addresses = {}, {}
    for line in run("nm", "-S", "--defined-only", binary).splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tTwW":
            address, size, name = int(parts[0], 16), int(parts[1], 16), parts[3]
            addresses[name] = address
            entry = functions.setdefault(address, [size, []])
            entry[0] = max(entry[0], size)
            entry[1].append(name)
    return functions, addresses


def guarded_by_hwcap(words, start, end, vector_addresses):
    """True when every vector word lies between `andis. rA,rS,0x1000; beq T` and T."""
    guards = []
    for address in range(start, end - 4, 4):
        word = words.get(address, (0, ""))[0]
        branch = words.get(address + 4, (0, ""))[0]
        andis = word >> 26 == 29 and word & 0xFFFF == HWCAP_ALTIVEC_HIGH
        beq = (branch >> 26 == 16 and (branch >> 21) & 0x1C == 12 and (branch >> 16) & 0x1F == 2
               and not branch & 3)
        if andis and beq:
            offset = branch & 0xFFFC
            offset -= 0x10000 if offset & 0x8000 else 0
            guards.append((address + 4, address + 4 + offset))
    return all(any(b < v < t for b, t in guards) for v in vector_addresses)


def display_name(names):
    known = [n for n in names if n in KERNEL_EXTENSIONS or n in CAPABILITY_GUARDED]
    return (known or sorted(names, key=len))[0]


def main():
    parser = argparse.ArgumentParser()
    for tool in ("objdump", "nm", "readelf"):
        parser.add_argument("--" + tool, required=True)
    parser.add_argument("--kernels", required=True)
    parser.add_argument("binary")
    args = parser.parse_args()
    TOOLS.update(objdump=args.objdump, nm=args.nm, readelf=args.readelf)

    problems = []
    if "TEXTREL" in run("readelf", "-d", args.binary):
        problems.append("readelf -d shows TEXTREL: a text relocation that only the loader patches")

    words = read_words(args.binary)
    functions, addresses = read_functions(args.binary)
    with open(args.kernels) as header:
        kernels = sorted(set(re.findall(r"\b(kr_\w+)_portable\(", header.read())))

    owner = {}
    for address, (size, names) in functions.items():
        for a in range(address, address + size, 4):
            owner.setdefault(a, address)

    counts = collections.defaultdict(collections.Counter)
    vectors = collections.defaultdict(list)
    for address, (word, text) in sorted(words.items()):
        start = owner.get(address)
        names = functions[start][1] if start is not None else ["(outside any function)"]
        name = display_name(names)
        allowed = {KERNEL_EXTENSIONS[n] for n in names if n in KERNEL_EXTENSIONS}
        if any(n in CAPABILITY_GUARDED for n in names):
            allowed.add(ALTIVEC)
        row = counts[start]
        row["instructions"] += 1
        reason = forbidden(word)
        candidates = extensions(word)
        if reason:
            row["forbidden"] += 1
            problems.append(f"{name}: {reason} at {address:08x}: {text}")
        elif candidates:
            meaning = candidates & allowed
            if not meaning:
                row["forbidden"] += 1
                problems.append(f"{name}: {'/'.join(sorted(candidates))} instruction at "
                                f"{address:08x}: {text}")
            else:
                row[sorted(meaning)[0]] += 1
                if ALTIVEC in meaning and not any(n in KERNEL_EXTENSIONS for n in names):
                    vectors[start].append(address)
        elif float_unit(word):
            row["FPU"] += 1
        else:
            row["integer"] += 1

    for start, vector_addresses in vectors.items():
        size, names = functions[start]
        if not guarded_by_hwcap(words, start, start + size, vector_addresses):
            problems.append(f"{display_name(names)}: AltiVec code not skipped when AT_HWCAP "
                            "lacks AltiVec")

    shown = set(vectors) | {s for s, row in counts.items() if row["forbidden"]}
    for kernel in kernels:
        address = addresses.get(kernel)
        if address is None or address not in functions or functions[address][0] == 0:
            problems.append(f"{kernel}: no code of its own in the binary")
            continue
        if addresses.get(kernel + "_portable") == address:
            problems.append(f"{kernel}: an alias of {kernel}_portable, not its assembly")
        extension = KERNEL_EXTENSIONS.get(kernel)
        if extension and counts[address][extension] == 0:
            problems.append(f"{kernel}: no {extension} instruction")
        shown.add(address)

    columns = ["instructions", "integer", "FPU", ALTIVEC, VSX, PAIRED, "forbidden"]
    rows = sorted((display_name(functions[s][1]) if s in functions else "(outside any function)", s)
                  for s in shown)
    width = max(len(name) for name, _ in rows) + 2
    print(f"{'function':<{width}}" + "".join(f"{c:>13}" for c in columns))
    for name, start in rows:
        print(f"{name:<{width}}" + "".join(f"{counts[start][c]:>13}" for c in columns))
    rest = [s for s in counts if s not in shown]
    rest_instructions = sum(counts[s]["instructions"] for s in rest)
    print(f"{len(rest)} other functions and stretches ({rest_instructions} instructions): "
          "integer unit and scalar FPU only")

    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(f"{args.binary}: every instruction runs on a G3 or G4 outside the extension kernels")
    return 0


if __name__ == "__main__":
    sys.exit(main())
