#!/usr/bin/env python3
"""Runs a program and checks that it exits with status 0, prints exactly the given lines on
standard output and nothing on standard error.

usage: check_output.py LINE... -- COMMAND...
"""
import subprocess
import sys


def main():
    args = sys.argv[1:]
    if "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    expected, command = args[:split], args[split + 1:]
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
    out = run.stdout.decode("utf-8", "replace")
    print(out, end="")
    problems = []
    if run.returncode != 0:
        problems.append(f"exit status {run.returncode}, expected 0")
    if run.stderr:
        problems.append("standard error is not empty: " + run.stderr.decode("utf-8", "replace"))
    if out.splitlines() != expected:
        problems.append("expected output:\n" + "".join(line + "\n" for line in expected))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
