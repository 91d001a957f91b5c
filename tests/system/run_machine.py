#!/usr/bin/env python3
"""Boots a PowerMac under qemu-system-ppc with the test kernel and checks a whole kestrun run.

usage: run_machine.py --machine g4|g3 --kernel-script SCRIPT --init INIT --kestrun KESTRUN
                      --probe SIMD_PROBE --work DIR [--timeout SECONDS] [--capture DIR]

The initramfs holds INIT as /init, the two programs and a script: init first prints the kernel's
/proc, /sys and device-tree files that the program reads, then runs the selection probe and a
default kestrun run (background check on, the upload question answered "n"), then powers off.
The checks compare what the program printed with those files:
  - kestrun and the probe exit with status 0 and the run reaches its total line;
  - the header's CPU line is the kernel's "cpu" field (and that field names the expected
    processor), the model is the device-tree text, memory is MemTotal, the caches are the sums
    and maxima of the cache attributes, the thread count is the online list, the kernel is uname;
  - the background check reports an idle machine (average below 10 %, no warning);
  - the extended-instructions selection is AltiVec on the G4 and the scalar fallback on the G3,
    with that kernel's checksum of one pass over the standard test bytes.
With --capture, the files that collect_system_info reads are also written below DIR as a fixture
tree for the system-inspection tests (tests/fixtures/sysinfo/qemu_mac99_7447a and
qemu_g3beige_750 came from here), for example from the ppc build directory:
  run_machine.py --machine g4 --kernel-script tests/system/build_kernel.sh
      --init build/ppc/tests/system_init --kestrun build/ppc/kestrun
      --probe build/ppc/tests/simd_select_probe --work /tmp/g4
      --capture tests/fixtures/sysinfo/qemu_mac99_7447a
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

MACHINES = {
    "g4": {
        "qemu": ["-M", "mac99", "-cpu", "7447a"],
        "cpu": "7447A, altivec supported",
        "simd": "selected altivec checksum b1701010",
    },
    "g3": {
        "qemu": ["-M", "g3beige", "-cpu", "750"],
        "cpu": "740/750",
        "simd": "selected scalar checksum ae811939",
    },
}

DUMPED = [
    "/proc/cpuinfo", "/proc/meminfo", "/proc/sys/kernel/osrelease", "/proc/self/auxv",
    "/sys/devices/system/cpu", "/sys/devices/soc0",
    "/sys/firmware/devicetree/base/compatible", "/sys/firmware/devicetree/base/model",
    "/proc/device-tree/compatible", "/proc/device-tree/model",
]

# The files of a fixture tree: what collect_system_info and the selection read.
FIXTURE_FILES = re.compile(
    r"proc/(cpuinfo|meminfo)"
    r"|proc/device-tree/(compatible|model)"
    r"|sys/firmware/devicetree/base/(compatible|model)"
    r"|sys/devices/soc0/(family|machine)"
    r"|sys/devices/system/cpu/online"
    r"|sys/devices/system/cpu/cpu\d+/topology/(thread_siblings_list|core_cpus_list)"
    r"|sys/devices/system/cpu/cpu0/cache/index\d+/(level|size|type)")

AT_HWCAP = 16


def build_initramfs(args, stage, archive):
    if os.path.exists(stage):
        shutil.rmtree(stage)
    os.makedirs(stage)
    for source, name in ((args.init, "init"), (args.kestrun, "kestrun"),
                         (args.probe, "simd_probe")):
        shutil.copy(source, os.path.join(stage, name))
        os.chmod(os.path.join(stage, name), 0o755)
    with open(os.path.join(stage, "no"), "w") as answer:
        answer.write("n\n")
    with open(os.path.join(stage, "script"), "w") as script:
        script.write("dump " + " ".join(DUMPED) + "\n")
        script.write("run /no /simd_probe\n")
        script.write("run /no /kestrun\n")
    names = sorted(os.listdir(stage))
    with open(archive, "wb") as out:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=stage,
                       input="\n".join(names).encode(), stdout=out, check=True)


def parse_console(text):
    """The dumped files, program outputs and statuses of one console transcript."""
    # The firmware ends its lines with "\n\r", the kernel's console with "\r\n".
    text = text.replace("\r", "")
    files, outputs, statuses = {}, {}, {}
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("@@file "):
            _, path, size = line.split(" ")
            hex_text = []
            i += 1
            while i < len(lines) and lines[i] != "@@end":
                hex_text.append(lines[i].strip())
                i += 1
            data = bytes.fromhex("".join(hex_text))
            if len(data) != int(size):
                raise ValueError(f"{path}: {len(data)} bytes arrived of {size}")
            files[path] = data
        elif line.startswith("@@run "):
            program = line.split(" ", 1)[1]
            start = i + 1
            i += 1
            while i < len(lines) and not re.match(r"@@(status|signal) ", lines[i]):
                i += 1
            # init ends the output with a line feed of its own before the status line.
            outputs[program] = "\n".join(lines[start:i])[:-1] if i > start else ""
            if i < len(lines):
                kind, _, value = lines[i].split(" ")
                statuses[program] = value if kind == "@@status" else "signal " + value
        i += 1
    return files, outputs, statuses


def text_of(files, path):
    return files.get(path, b"").decode("utf-8", "replace")


def property_text(data):
    """A device-tree or attribute file as the program reads it: control bytes become spaces."""
    data = data[:255]
    return "".join(" " if b < 0x20 else chr(b) for b in data).strip()


def expected_header(files):
    expect = {}
    for line in text_of(files, "/proc/cpuinfo").split("\n"):
        key, colon, value = line.partition(":")
        if colon and key.strip() == "cpu":
            expect["cpu"] = value.strip()
            break
    for path in ("/sys/firmware/devicetree/base/compatible", "/sys/firmware/devicetree/base/model",
                 "/proc/device-tree/compatible"):
        if property_text(files.get(path, b"")):
            expect["model"] = property_text(files[path])
            break
    match = re.search(r"^MemTotal:\s+(\d+) kB$", text_of(files, "/proc/meminfo"), re.M)
    expect["memory"] = max(int(match.group(1)) // 1024, 1) if match else 1
    threads = 0
    for part in text_of(files, "/sys/devices/system/cpu/online").strip().split(","):
        low, _, high = part.partition("-")
        threads += int(high or low) - int(low) + 1
    expect["threads"] = threads
    l1 = l2 = l3 = 0
    prefix = "/sys/devices/system/cpu/cpu0/cache/"
    for index in sorted({p[len(prefix):].split("/")[0] for p in files if p.startswith(prefix)}):
        level = property_text(files.get(prefix + index + "/level", b""))
        size = re.match(r"(\d+)\s*([Mm]?)", property_text(files.get(prefix + index + "/size", b"")))
        if not level or not size:
            continue
        kb = int(size.group(1)) * (1024 if size.group(2) else 1)
        if level == "1":
            l1 += kb
        elif level == "2":
            l2 = max(l2, kb)
        elif level == "3":
            l3 = max(l3, kb)
    l1 = l1 or 1
    l2 = l2 or l1
    expect["caches"] = (l1, l2, l3 or l2)
    expect["kernel"] = "Linux " + text_of(files, "/proc/sys/kernel/osrelease").strip()
    return expect


def hwcap(files):
    auxv = files.get("/proc/self/auxv", b"")
    for offset in range(0, len(auxv) - 7, 8):
        key = int.from_bytes(auxv[offset:offset + 4], "big")
        if key == AT_HWCAP:
            return int.from_bytes(auxv[offset + 4:offset + 8], "big")
    return None


def check(machine, files, outputs, statuses):
    problems = []
    for program in ("/simd_probe", "/kestrun"):
        if statuses.get(program) != "0":
            problems.append(f"{program} ended with {statuses.get(program, 'no status')}")
    out = outputs.get("/kestrun", "")
    header = {}
    patterns = {
        "cpu": r"  CPU:       (.*)", "model": r"  model:     (.*)",
        "cores": r"  cores:     (\d+) physical / (\d+) threads", "memory": r"  memory:    (\d+) MB",
        "caches": r"  caches:    L1 (\d+) KB / L2 (\d+) KB / L3 (\d+) KB",
        "kernel": r"  kernel:    (.*)",
        "background": r"  background CPU: (\d+\.\d)% average / (\d+\.\d)% peak",
    }
    for name, pattern in patterns.items():
        match = re.search("^" + pattern + "$", out, re.M)
        if not match:
            problems.append(f"no {name} line in the output")
            continue
        header[name] = match.groups()

    expect = expected_header(files)
    if expect.get("cpu") != MACHINES[machine]["cpu"]:
        problems.append(f"the kernel's cpu field is {expect.get('cpu')!r}, "
                        f"not {MACHINES[machine]['cpu']!r}: another processor was booted")
    checks = [
        ("CPU", header.get("cpu", ("",))[0], expect.get("cpu")),
        ("model", header.get("model", ("",))[0], expect.get("model")),
        ("threads", header.get("cores", ("", ""))[1], str(expect["threads"])),
        ("memory", header.get("memory", ("",))[0], str(expect["memory"])),
        ("caches", header.get("caches"), tuple(str(kb) for kb in expect["caches"])),
        ("kernel", header.get("kernel", ("",))[0], expect["kernel"]),
    ]
    for name, got, wanted in checks:
        if got != wanted:
            problems.append(f"header {name}: printed {got!r}, the kernel's files give {wanted!r}")

    if not re.search(r"^  checking background system activity for 10 seconds\.{10} done$", out, re.M):
        problems.append("the background check did not take ten samples")
    if "background" in header and float(header["background"][0]) >= 10.0:
        problems.append(f"background check reports a busy machine: {header['background']}")
    if "warning: background CPU activity" in out:
        problems.append("background check warns on an idle machine")
    if not re.search(r"^  TOTAL DURATION .*s$", out, re.M):
        problems.append("the run has no total line")
    if not out.endswith("  Result was not uploaded."):
        problems.append("the run does not end with the refused upload")

    probe = outputs.get("/simd_probe", "")
    if not re.search("^" + MACHINES[machine]["simd"] + "$", probe, re.M):
        problems.append(f"selection probe: {probe!r}, expected {MACHINES[machine]['simd']!r}")
    return problems


def capture(files, directory):
    if os.path.exists(directory):
        shutil.rmtree(directory)
    for path, data in sorted(files.items()):
        relative = path.lstrip("/")
        if FIXTURE_FILES.fullmatch(relative):
            target = os.path.join(directory, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as out:
                out.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("--kernel-script", required=True)
    parser.add_argument("--init", required=True)
    parser.add_argument("--kestrun", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--qemu", default="qemu-system-ppc")
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--capture")
    args = parser.parse_args()

    vmlinux = subprocess.run([args.kernel_script], stdout=subprocess.PIPE, check=True,
                             text=True).stdout.strip()
    os.makedirs(args.work, exist_ok=True)
    archive = os.path.join(args.work, "tests.cpio")
    build_initramfs(args, os.path.join(args.work, "initramfs"), archive)
    console_log = os.path.join(args.work, "console.log")
    command = [args.qemu] + MACHINES[args.machine]["qemu"] + [
        "-m", "512", "-nographic", "-vga", "none", "-nic", "none", "-kernel", vmlinux,
        "-initrd", archive, "-append", "console=ttyPZ0 quiet"]
    print("running: " + " ".join(command), flush=True)
    start = time.monotonic()
    with open(console_log, "wb") as log:
        try:
            subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                           timeout=args.timeout)
            ended = "powered off"
        except subprocess.TimeoutExpired:
            ended = f"stopped after the {args.timeout} s limit"
    print(f"machine {ended} after {time.monotonic() - start:.0f} s")

    with open(console_log, "rb") as log:
        console = log.read().decode("utf-8", "replace")
    files, outputs, statuses = parse_console(console)
    problems = [] if "@@done" in console else [f"init did not finish (machine {ended})"]
    problems += check(args.machine, files, outputs, statuses)
    cap = hwcap(files)
    print(f"AT_HWCAP {cap:#010x}" if cap is not None else "AT_HWCAP not seen")
    print(outputs.get("/simd_probe", ""))
    print(outputs.get("/kestrun", ""))
    if args.capture:
        capture(files, args.capture)
        print(f"fixture tree written to {args.capture}")
    if problems:
        print("--- console (last 40 lines)\n" + "\n".join(console.splitlines()[-40:]))
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(f"{args.machine}: whole run under the real kernel checks out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
