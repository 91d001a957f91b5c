#!/usr/bin/env python3
"""Runs the system-description probe and compares its output with an expected file.

usage: compare_probe.py --expected FILE --compiler-version V [--overlay DIR --tree DIR] -- COMMAND...

In FILE, @COMPILER_VERSION@ stands for V. With --overlay, DIR is first built as a copy of TREE for
qemu-ppc -L, with an empty file for every attribute the probe may read that TREE lacks, so that
nothing of the host shows through the emulator's overlay (an empty attribute reads as a missing
one); a lib link that the emulator command put there for a dynamic program is kept.
"""
import argparse
import os
import shutil
import subprocess
import sys


def shadowed_paths():
    paths = ["sys/firmware/devicetree/base/compatible", "sys/firmware/devicetree/base/model",
             "proc/device-tree/compatible", "sys/devices/soc0/family", "sys/devices/soc0/machine",
             "proc/cpuinfo", "proc/meminfo", "etc/os-release"]
    for cpu in range(8):
        topology = f"sys/devices/system/cpu/cpu{cpu}/topology"
        paths += [f"{topology}/thread_siblings_list", f"{topology}/core_cpus_list"]
    for index in range(32):
        cache = f"sys/devices/system/cpu/cpu0/cache/index{index}"
        paths += [f"{cache}/level", f"{cache}/size"]
    return paths


def build_overlay(overlay, tree):
    libraries = os.path.join(overlay, "lib")
    link = os.readlink(libraries) if os.path.islink(libraries) else None
    shutil.rmtree(overlay, ignore_errors=True)
    shutil.copytree(tree, overlay)
    if link is not None:
        os.symlink(link, libraries)
    for path in shadowed_paths():
        full = os.path.join(overlay, path)
        if not os.path.exists(full):
            os.makedirs(os.path.dirname(full), exist_ok=True)
            open(full, "w").close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expected", required=True)
    parser.add_argument("--compiler-version", required=True)
    parser.add_argument("--overlay")
    parser.add_argument("--tree")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if args.overlay:
        build_overlay(args.overlay, args.tree)
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"probe failed ({result.returncode}): {result.stderr}")
    with open(args.expected, encoding="utf-8") as f:
        expected = f.read().replace("@COMPILER_VERSION@", args.compiler_version)
    if result.stdout != expected:
        sys.exit(f"probe output differs\n--- expected\n{expected}--- got\n{result.stdout}")


if __name__ == "__main__":
    main()
