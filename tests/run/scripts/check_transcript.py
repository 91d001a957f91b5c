#!/usr/bin/env python3
"""Runs kestrun and checks its whole standard output against the report layout.

usage: check_transcript.py [--verbose] [--threads N] [--upload-line LINE] -- COMMAND...

Figures are matched by patterns, everything else byte for byte: header block, 68-character header
rule, 61-character rows, 76-character table rules, suite titles, the total line with its "s" in
column 69, and the final not-uploaded line. Standard error must be empty and the status 0.
"""
import re
import subprocess
import sys

ROWS = [
    ("Native Integer Math", "Mops/s", "common 32-bit multiply/add/rotate mix"),
    ("Wide Integer Math", "Mops/s", "PPC32 integer ALU and software 64-bit arithmetic"),
    ("Floating Point Math", "Mops/s", "PowerPC scalar double-precision floating point"),
    ("Prime Numbers", "Mcand/s", "sieve of Eratosthenes to 2M"),
    ("Extended Instructions", "Mops/s", "runtime-selected PS, VSX, AltiVec, or scalar"),
    ("Compression", "MB/s", "LZ77 match finder, 4 MiB corpus"),
    ("Encryption", "MB/s", "ChaCha20, 20 rounds, 1 MiB"),
    ("Physics", "Mpair/s", "512-body direct-sum gravity"),
    ("Sorting", "Mkey-cmp/s", "heapsort, 1M uint32"),
    ("Memory Latency", "ns/access", "dependent-load pointer chase, 2 MiB"),
    ("Memory Bandwidth", "MB/s", "STREAM triad, 12 MiB working set per thread"),
]
HEADER_RULE = "  " + "-" * 66
TABLE_RULE = "  " + "-" * 74
FIGURE = r"\d+\.\d"
NOT_UPLOADED = "  Result was not uploaded."


# What a run without --no-system-check prints before it prepares the workloads.
SYSTEM_CHECK = ["", r"  checking background system activity for 10 seconds\.{10} done",
                r"  background CPU: \d+\.\d% average / \d+\.\d% peak",
                r"  available memory: \d+ MB of \d+ MB", r"  processes: \d+"]


def layout_problems(out, verbose=False, threads=None, final=(re.escape(NOT_UPLOADED),),
                    system_check=False):
    """What in the standard output `out` breaks the report layout; `final` are the patterns of
    the lines after the total's blank line (the upload's answer), `system_check` says that the
    run checked the machine's background activity first."""
    problems = []
    lines = out.split("\n")
    expected = (SYSTEM_CHECK if system_check else []) + [
        "",
        "  preparing workloads... done",
        "",
        "  kestrun 0.4.2 - multi-core CPU benchmark",
        re.escape(HEADER_RULE),
        r"  CPU:       .+",
        r"  model:     .+",
        r"  cores:     [1-9]\d* physical / %s threads" % (threads or r"[1-9]\d*"),
        r"  memory:    [1-9]\d* MB",
        r"  caches:    L1 [1-9]\d* KB / L2 [1-9]\d* KB / L3 [1-9]\d* KB",
        r"  OS:        .* \(PowerPC 32-bit big-endian\)",
        r"  kernel:    .+",
        r"  compiler:  GCC \d+\.\d+\.\d+",
        "",
        re.escape("  TEST                             RATE  UNIT            TIME"),
        re.escape(TABLE_RULE),
    ]
    for title in ("  RAW score suite (architecture assembly)",
                  "  REAL score suite (optimised portable C)"):
        expected.append(re.escape(title))
        for name, unit, detail in ROWS:
            expected.append(r"  %s \s*\d+\.\d  %s \s*\d+\.\d\ds" %
                            (re.escape(name.ljust(24)), re.escape(unit.ljust(11))))
            if verbose:
                expected.append(" " * 29 + re.escape(detail))
                expected.append(" " * 29 + r"1-core: %s %s   %s-core: %s %s" %
                                (FIGURE, re.escape(unit), threads or r"\d+", FIGURE,
                                 re.escape(unit)))
        expected.append(re.escape(TABLE_RULE))
    expected += [r"  TOTAL DURATION {10}\s+\d+\.\d\ds", ""] + list(final) + [""]

    for i, pattern in enumerate(expected):
        if i >= len(lines):
            problems.append(f"output ends before line {i + 1}, expected /{pattern}/")
            break
        if not re.fullmatch(pattern, lines[i]):
            problems.append(f"line {i + 1}: {lines[i]!r} does not match /{pattern}/")
    if len(lines) > len(expected):
        problems.append(f"unexpected output after line {len(expected)}: {lines[len(expected):]!r}")

    for line in lines:
        if re.match(r"  \S.*\d\.\d\ds$", line) and not line.startswith("  TOTAL"):
            if len(line) != 61:
                problems.append(f"row is {len(line)} characters, not 61: {line!r}")
    for line in lines:
        if line.startswith("  TOTAL DURATION") and (len(line) != 69 or line[68] != "s"):
            problems.append(f"total line's s is not in column 69: {line!r}")
    return problems


def main():
    args = sys.argv[1:]
    verbose = False
    threads = None
    final = NOT_UPLOADED
    while args and args[0] != "--":
        if args[0] == "--verbose":
            verbose = True
            args = args[1:]
        elif args[0] == "--threads":
            threads = args[1]
            args = args[2:]
        elif args[0] == "--upload-line":
            final = args[1]
            args = args[2:]
        else:
            sys.exit(f"unknown argument {args[0]}")
    command = args[1:]
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
    out = run.stdout.decode("utf-8", "replace")
    problems = []
    if run.returncode != 0:
        problems.append(f"exit status {run.returncode}")
    if run.stderr:
        problems.append("standard error is not empty: " + run.stderr.decode("utf-8", "replace"))
    problems += layout_problems(out, verbose, threads, (re.escape(final),))

    if problems:
        print(out)
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(out)
    print("transcript matches the report layout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
