#!/usr/bin/env python3
"""Runs a program and checks how its start went.

usage: check_start.py --refused FILE -- COMMAND...
       check_start.py --usage PROGRAM -- COMMAND...

--refused: status 2, nothing on standard output, and on standard error exactly what FILE holds.
--usage: status 0, nothing on standard error, and the one usage line of PROGRAM on standard
output ("usage: PROGRAM [-v|--verbose] ...").
"""
import subprocess
import sys


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[0] not in ("--refused", "--usage") or args[2] != "--":
        sys.exit(__doc__)
    mode, subject, command = args[0], args[1], args[3:]
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    out = run.stdout.decode("utf-8", "replace")
    err = run.stderr.decode("utf-8", "replace")
    print(f"status {run.returncode}\nstandard output: {out!r}\nstandard error: {err!r}")
    problems = []
    if mode == "--refused":
        with open(subject, encoding="utf-8") as f:
            expected = f.read()
        if run.returncode != 2:
            problems.append(f"exit status {run.returncode}, expected 2")
        if out:
            problems.append("standard output is not empty")
        if err != expected:
            problems.append(f"standard error is not {expected!r}")
    else:
        if run.returncode != 0:
            problems.append(f"exit status {run.returncode}, expected 0")
        if err:
            problems.append("standard error is not empty")
        lines = out.splitlines()
        if len(lines) != 1 or not lines[0].startswith(f"usage: {subject} [-v|--verbose] "):
            problems.append(f"standard output is not the one usage line of {subject}")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
