#!/usr/bin/env python3
"""Every table indexed by a catalogue row must fail to build when an entry is missing.

usage: row_tables_test.py CXX SOURCE_DIR GENERATED_INCLUDE_DIR

For each table below, copies of its file with one entry dropped (the first, a middle one, the
last) are compiled with -fsyntax-only in place of the real file, which comes first on the include
path; each must fail. The unchanged files must compile with the same command, so that a broken
command cannot pass for a caught entry.
"""
import os
import re
import subprocess
import sys
import tempfile

# file, where the table starts, where it ends, one entry
TABLES = [
    ("harness/catalogue.h", "catalogue_ids = std::to_array", "});", r'"[a-z_]+",'),
    ("harness/catalogue.cpp", "rows = std::to_array<test_def>", "});", r'\n    \{"[^\n]*\},'),
    ("results/verification/row_facts.h", "row_facts = std::to_array<row_fact>", "});",
     r'\n    \{[a-z_]+, +"[^\n]*'),
    ("results/verification/row_facts.h", "reference_cost = std::to_array<double>", "});",
     r'\n    [0-9.]+, +// cost_[a-z_0-9]+'),
]


def compile_ok(cxx, source_dir, generated, overlay, path):
    """Compiles `path` (a header through a one-line unit) with the overlay first."""
    unit = path
    if path.endswith(".h"):
        unit = os.path.join(overlay, "unit.cpp")
        with open(unit, "w") as f:
            f.write('#include "%s"\n' % os.path.relpath(path, overlay))
    command = [cxx, "-std=c++20", "-fsyntax-only", "-I", overlay, "-I", source_dir, "-I",
               generated, unit]
    return subprocess.run(command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def main():
    cxx, source_dir, generated = sys.argv[1:4]
    failures = []
    checked = 0
    for name, start, end, entry in TABLES:
        with open(os.path.join(source_dir, name)) as f:
            text = f.read()
        begin = text.index(start)
        stop = text.index(end, begin)
        entries = list(re.finditer(entry, text[begin:stop]))
        if len(entries) < 3:
            failures.append("%s: %d entries found in the table at %r" % (name, len(entries), start))
            continue
        for which in sorted({0, len(entries) // 2, len(entries) - 1}):
            m = entries[which]
            dropped = text[:begin + m.start()] + text[begin + m.end():]
            with tempfile.TemporaryDirectory() as overlay:
                path = os.path.join(overlay, name)
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as f:
                    f.write(text)
                if which == 0 and not compile_ok(cxx, source_dir, generated, overlay, path):
                    failures.append("%s: does not compile as it is" % name)
                    break
                with open(path, "w") as f:
                    f.write(dropped)
                checked += 1
                if compile_ok(cxx, source_dir, generated, overlay, path):
                    failures.append("%s: compiles without entry %d of the table at %r: %s" %
                                    (name, which, start, m.group(0).strip()))
    for failure in failures:
        print("FAIL:", failure)
    print("%d tables, %d copies with an entry dropped" % (len(TABLES), checked))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
