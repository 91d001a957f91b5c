#!/usr/bin/env python3
"""Starts the entry probe twice, normally and through kestrun_entry, and requires the same output.

usage: compare_starts.py --scratch DIR --plain PROBE --entry PROBE -- EMULATOR...

The two probes must be the same file but for the entry address in the ELF header (they are linked
from the same objects); otherwise their addresses could not be compared. Each is copied in turn to
the same path under DIR and run from there with the same arguments and environment, so that the
initial stack is laid out the same way for both. Both runs must exit with 0, write nothing on
standard error, and print the same lines, the last from the program's destructor.
"""
import argparse
import os
import shutil
import subprocess
import sys

# e_entry of a 32-bit ELF header.
ENTRY_FIELD = range(24, 28)
ARGUMENTS = ["alpha", "", "two words"]


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def run(probe, path, emulator):
    shutil.copyfile(probe, path)
    os.chmod(path, 0o755)
    done = subprocess.run(emulator + [path] + ARGUMENTS, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    out = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or done.stderr:
        fail(f"{probe}: status {done.returncode}\n{done.stderr.decode('utf-8', 'replace')}{out}")
    return out.splitlines()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--plain", required=True)
    parser.add_argument("--entry", required=True)
    parser.add_argument("emulator", nargs="*")
    args = parser.parse_args()

    with open(args.plain, "rb") as f:
        plain = f.read()
    with open(args.entry, "rb") as f:
        entry = f.read()
    differing = [i for i, (a, b) in enumerate(zip(plain, entry)) if a != b]
    if len(plain) != len(entry) or any(i not in ENTRY_FIELD for i in differing):
        fail("the probes differ in more than their entry address: their addresses cannot be compared")
    if not differing:
        fail("the probes have the same entry address: the comparison would prove nothing")

    os.makedirs(args.scratch, exist_ok=True)
    path = os.path.join(args.scratch, "entry_probe")
    normal = run(args.plain, path, args.emulator)
    through_entry = run(args.entry, path, args.emulator)
    print("\n".join(through_entry))
    if through_entry != normal:
        diff = [f"  normal:        {a!r}\n  through entry: {b!r}"
                for a, b in zip(normal, through_entry) if a != b]
        if len(normal) != len(through_entry):
            diff.append(f"  {len(normal)} lines normally, {len(through_entry)} through the entry")
        fail("the start through kestrun_entry differs from the normal one:\n" + "\n".join(diff))
    if not normal or normal[-1] != "destructor ran":
        fail("the program's destructor did not run at exit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
