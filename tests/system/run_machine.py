#!/usr/bin/env python3
"""Boots a PowerPC machine under qemu-system-ppc(64) with a test kernel and checks a whole kestrun
run, uploaded to a kestrun-results on this machine.

usage: run_machine.py --machine g4|g3|e500mc|pseries|g5 --qemu QEMU --kernel-script SCRIPT
                      --init INIT --kestrun KESTRUN --probe SIMD_PROBE --nss-module MODULE
                      --service KESTRUN_RESULTS --port PORT --work DIR [--timeout SECONDS]
                      [--capture DIR]

KESTRUN is the program built for http://results.kestrun.test:PORT. The initramfs holds INIT as
/init, the two programs, a script, an /etc/hosts that names results.kestrun.test as 10.0.2.2
(where qemu's user-mode network reaches this machine's loopback), and an /etc/nsswitch.conf whose
hosts line names a module that does not exist and MODULE, which kills any program that loads it,
before files and dns: the static program must resolve through its built-in sources alone. init
first prints the kernel's /proc, /sys and device-tree files that the program reads, then runs the
selection probe and a default kestrun run (background check on, the upload question answered
"y"), then powers off. The service listens on 127.0.0.1:PORT meanwhile. The checks compare what
the program printed with those files:
  - kestrun and the probe exit with status 0 and the run reaches its total line;
  - the header's CPU line is the kernel's "cpu" field (and that field names the expected
    processor), the model is the device-tree text, memory is MemTotal, the caches are the sums
    and maxima of the cache attributes, the threads are the online list and the physical cores
    the core ids or sibling lists (both as the machine should have them), the kernel is uname;
  - the background check reports an idle machine (average below 10 %, no warning);
  - the extended-instructions selection is the machine's (AltiVec on the G4 and G5, VSX on
    POWER9, the scalar fallback on the G3 and e500mc), with that kernel's checksum of one pass
    over the standard test bytes;
  - the run was uploaded and the service verified all its checksums, both thread modes, with
    that kernel.
The service's answer for the run (result.json) and the document as the guest sent it
(document.json) are kept in DIR, with the console transcript (console.log).
With --capture, the files that collect_system_info reads are also written below DIR as a fixture
tree for the system-inspection tests (tests/fixtures/sysinfo/qemu_* came from here), for example
from the ppc build directory, with build/host/kestrun-results built:
  run_machine.py --machine g4 --qemu qemu-system-ppc --kernel-script tests/system/build_kernel.sh
      --init build/ppc/tests/system_init --kestrun build/ppc/tests/system_kestrun_g4
      --probe build/ppc/tests/simd_select_probe
      --nss-module build/ppc/tests/libnss_kestrunabort.so.2
      --service build/host/kestrun-results --port 18090 --work /tmp/g4
      --capture tests/fixtures/sysinfo/qemu_mac99_7447a
"""
import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "run",
                                "scripts"))
from check_transcript import layout_problems  # noqa: E402

# What the run prints after its table: the question, answered "y" (not echoed), and the upload.
UPLOADED = [r"  Upload this result to \S+\? \[y/N\]   Results uploaded \(HTTP 201\)\.",
            r"  View your result: \S+", r"  Claim code: [0-9a-f]{32}", r"  Claim your result: \S+"]

RESULTS_HOST = "results.kestrun.test"
# qemu's user-mode network: the guest's own address and the host's loopback seen from the guest.
GUEST_IP = "10.0.2.15"
HOST_IP = "10.0.2.2"

# Every guest has a virtio network card ("romfile=" spares the boot ROM that Debian does not ship).
MACHINES = {
    "g4": {
        "qemu": ["-M", "mac99", "-cpu", "7447a"],
        "kernel": "pmac32", "console": "ttyPZ0",
        "cpu": "7447A, altivec supported", "cores": (1, 1),
        "simd": "altivec", "probe": "kr_simd checksum b1701010",
    },
    "g3": {
        "qemu": ["-M", "g3beige", "-cpu", "750"],
        "kernel": "pmac32", "console": "ttyPZ0",
        "cpu": "740/750", "cores": (1, 1),
        "simd": "scalar", "probe": "kr_simd checksum ae811939",
    },
    # qemu-system-ppc64 runs the two cores on two host threads (qemu-system-ppc would take one).
    "e500mc": {
        "qemu": ["-M", "ppce500", "-cpu", "e500mc", "-smp", "2"],
        "kernel": "e500mc", "console": "ttyS0",
        "cpu": "e500mc", "cores": (2, 2),
        "simd": "scalar", "probe": "kr_simd checksum ae811939",
    },
    "pseries": {
        "qemu": ["-M", "pseries", "-cpu", "POWER9", "-smp", "2"],
        "kernel": "book3s64", "console": "hvc0",
        "cpu": "POWER9 (architected), altivec supported", "cores": (2, 2),
        "simd": "vsx", "probe": "kr_simd checksum a71a28b8",
    },
    # The machine takes one processor only; its PMU powers it off.
    "g5": {
        "qemu": ["-M", "mac99,via=pmu", "-cpu", "970fx"],
        "kernel": "book3s64", "console": "ttyPZ0",
        "cpu": "PPC970FX, altivec supported", "cores": (1, 1),
        "simd": "altivec", "probe": "kr_simd checksum b1701010",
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
AT_HWCAP2 = 26

NSS_MODULE = "libnss_kestrunabort.so.2"


def build_initramfs(args, stage, archive):
    if os.path.exists(stage):
        shutil.rmtree(stage)
    for folder in ("etc", "lib"):
        os.makedirs(os.path.join(stage, folder))
    for source, name in ((args.init, "init"), (args.kestrun, "kestrun"),
                         (args.probe, "simd_probe"), (args.nss_module, "lib/" + NSS_MODULE)):
        shutil.copy(source, os.path.join(stage, name))
        os.chmod(os.path.join(stage, name), 0o755)
    files = {
        "yes": "y\n",
        "etc/hosts": f"127.0.0.1 localhost\n{HOST_IP} {RESULTS_HOST}\n",
        # Neither module may be loaded: the first does not exist, the second aborts the program.
        "etc/nsswitch.conf": "hosts: kestrunmissing kestrunabort files dns\n",
        "script": "dump " + " ".join(DUMPED) + "\nrun /yes /simd_probe\nrun /yes /kestrun\n",
    }
    for name, text in files.items():
        with open(os.path.join(stage, name), "w") as out:
            out.write(text)
    names = []
    for folder, subfolders, entries in os.walk(stage):
        relative = os.path.relpath(folder, stage)
        names += [os.path.normpath(os.path.join(relative, e)) for e in subfolders + entries]
    with open(archive, "wb") as out:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=stage,
                       input="\n".join(sorted(names)).encode(), stdout=out, check=True)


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


def physical_cores(files, threads):
    """Distinct (physical id, core id) pairs of /proc/cpuinfo, else distinct first threads of the
    sibling lists, else the thread count."""
    pairs, pending = set(), {"physical id": -1, "core id": -1}
    for line in text_of(files, "/proc/cpuinfo").split("\n"):
        key, colon, value = line.partition(":")
        if not colon:
            continue
        if key.strip() in pending:
            pending[key.strip()] = int(value.strip())
        if min(pending.values()) >= 0:
            pairs.add((pending["physical id"], pending["core id"]))
            pending = {"physical id": -1, "core id": -1}
    if len(pairs) not in (0, threads):
        return len(pairs)
    firsts = set()
    for c in range(threads):
        for name in ("thread_siblings_list", "core_cpus_list"):
            text = property_text(files.get(f"/sys/devices/system/cpu/cpu{c}/topology/{name}", b""))
            if text:
                firsts.add(int(re.match(r"\d+", text).group(0)))
                break
    return len(firsts) or len(pairs) or threads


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
    expect["cores"] = physical_cores(files, threads)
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


def auxv_entry(files, wanted):
    """A value of the 32-bit auxiliary vector that init (a 32-bit program like kestrun) was given."""
    auxv = files.get("/proc/self/auxv", b"")
    for offset in range(0, len(auxv) - 7, 8):
        key = int.from_bytes(auxv[offset:offset + 4], "big")
        if key == wanted:
            return int.from_bytes(auxv[offset + 4:offset + 8], "big")
    return None


def check(machine, files, outputs, statuses, base_url):
    """The problems of the run, and the id of the uploaded result (None if there is none)."""
    facts = MACHINES[machine]
    problems = []
    for program in ("/simd_probe", "/kestrun"):
        if statuses.get(program) != "0":
            problems.append(f"{program} ended with {statuses.get(program, 'no status')}")
    if statuses.get("/kestrun") == "signal 6":
        problems.append("kestrun aborted: it loaded a name-service module that nsswitch.conf names")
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
    if expect.get("cpu") != facts["cpu"]:
        problems.append(f"the kernel's cpu field is {expect.get('cpu')!r}, "
                        f"not {facts['cpu']!r}: another processor was booted")
    if (expect["cores"], expect["threads"]) != facts["cores"]:
        problems.append(f"the kernel's files give {expect['cores']} cores and "
                        f"{expect['threads']} threads, not {facts['cores']}")
    checks = [
        ("CPU", header.get("cpu", ("",))[0], expect.get("cpu")),
        ("model", header.get("model", ("",))[0], expect.get("model")),
        ("cores", header.get("cores"), (str(expect["cores"]), str(expect["threads"]))),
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
    # The whole report's layout, as the emulated runs of the PowerPC build check theirs.
    problems += ["layout: " + p for p in layout_problems(
        out if out.endswith("\n") else out + "\n", threads=str(facts["cores"][1]),
        final=UPLOADED, system_check=True)]

    probe = outputs.get("/simd_probe", "")
    for line in ("detected " + facts["simd"], facts["probe"]):
        if not re.search("^" + line + "$", probe, re.M):
            problems.append(f"selection probe: {probe!r}, expected {line!r}")

    # The answer "y" is not echoed: the first line of the outcome follows the question.
    link = re.search(r"  Results uploaded \(HTTP 201\)\.\n  View your result: (\S+)$", out, re.M)
    if not link or not link.group(1).startswith(base_url + "/r/"):
        problems.append("the run was not uploaded: " + (out.splitlines() or [""])[-1])
        return problems, None
    return problems, int(link.group(1).rsplit("/", 1)[1])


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


class Service:
    """kestrun-results on 127.0.0.1:port with a fresh SQLite file in the work folder."""

    def __init__(self, binary, port, base_url, work):
        self.port = port
        database = os.path.join(work, "results.db")
        for name in os.listdir(work):
            if name.startswith("results.db"):
                os.remove(os.path.join(work, name))
        self.log = open(os.path.join(work, "service.log"), "wb")
        self.process = subprocess.Popen(
            [binary, "--db", database, "--listen", f"127.0.0.1:{port}", "--public-url", base_url,
             "--workers", "1"], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                if self.request("/api/v1/health")[0] == 200:
                    return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError(f"the results service did not start on port {port} "
                                       f"(see {self.log.name})")
                time.sleep(0.1)

    def request(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        connection.request("GET", path)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, data

    def verdict(self, rid, seconds=900):
        """The service's answer for the result once it is no longer pending: (parsed, raw)."""
        deadline = time.monotonic() + seconds
        while True:
            status, data = self.request(f"/api/v1/results/{rid}")
            result = json.loads(data) if status == 200 else {"state": f"HTTP {status}"}
            if result["state"] != "pending" or time.monotonic() > deadline:
                return result, data
            time.sleep(1)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def boot(command, console_log, timeout):
    """Runs the machine with its console in console_log until it powers off. Returns how it ended
    and the seconds from the start at which init began, kestrun started and kestrun ended."""
    marks = {"init": "\n@@init\n", "run": "\n@@run /kestrun\n", "end": "@@status /kestrun ",
             "signal": "@@signal /kestrun ", "done": "\n@@done"}
    seen = {}
    start = time.monotonic()
    with open(console_log, "wb") as log:
        machine = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT)
        ended = None
        while ended is None:
            try:
                machine.wait(0.25)
                ended = "powered off"
            except subprocess.TimeoutExpired:
                pass
            now = time.monotonic() - start
            with open(console_log, "rb") as text:
                console = text.read().decode("utf-8", "replace").replace("\r", "")
            for name, mark in marks.items():
                if name not in seen and mark in console:
                    seen[name] = now
            # A machine that cannot power off is stopped a while after init finished.
            if ended is None and ("done" in seen and now > seen["done"] + 30 or now > timeout):
                machine.kill()
                machine.wait()
                ended = ("did not power off after init finished" if "done" in seen
                         else f"stopped after the {timeout} s limit")
    seen.setdefault("end", seen.get("signal"))
    return ended, time.monotonic() - start, seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--kernel-script", required=True)
    parser.add_argument("--init", required=True)
    parser.add_argument("--kestrun", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--nss-module", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=int, default=1200)
    parser.add_argument("--capture")
    args = parser.parse_args()
    facts = MACHINES[args.machine]

    if not os.access(args.service, os.X_OK):
        print(f"{args.service} missing: build the host preset first "
              "(cmake --build --preset host --target kestrun-results)", file=sys.stderr)
        return 1
    vmlinux = subprocess.run([args.kernel_script, facts["kernel"]], stdout=subprocess.PIPE,
                             check=True, text=True).stdout.strip()
    os.makedirs(args.work, exist_ok=True)
    for name in ("result.json", "document.json"):
        if os.path.exists(os.path.join(args.work, name)):
            os.remove(os.path.join(args.work, name))
    archive = os.path.join(args.work, "tests.cpio")
    build_initramfs(args, os.path.join(args.work, "initramfs"), archive)
    console_log = os.path.join(args.work, "console.log")
    base_url = f"http://{RESULTS_HOST}:{args.port}"
    command = [args.qemu] + facts["qemu"] + [
        "-m", "512", "-nographic", "-vga", "none", "-nic", "none",
        "-netdev", "user,id=net0", "-device", "virtio-net-pci,netdev=net0,romfile=",
        "-kernel", vmlinux, "-initrd", archive, "-append",
        f"console={facts['console']} quiet ip={GUEST_IP}::{HOST_IP}:255.255.255.0::eth0:off"]

    service = Service(args.service, args.port, base_url, args.work)
    try:
        print("running: " + " ".join(command), flush=True)
        ended, seconds, seen = boot(command, console_log, args.timeout)
        print(f"machine {ended} after {seconds:.0f} s")
        with open(console_log, "rb") as log:
            console = log.read().decode("utf-8", "replace")
        files, outputs, statuses = parse_console(console)
        problems = [] if "@@done" in console else [f"init did not finish (machine {ended})"]
        checked, rid = check(args.machine, files, outputs, statuses, base_url)
        problems += checked
        verdict = None
        if rid is not None:
            verdict, raw = service.verdict(rid)
            with open(os.path.join(args.work, "result.json"), "wb") as out:
                out.write(raw)
            # The document is the answer's last member, the bytes as the guest sent them.
            text = raw.decode("utf-8")
            with open(os.path.join(args.work, "document.json"), "w") as out:
                out.write(text[text.index(',"document":') + len(',"document":'):-1])
            if verdict["state"] != "verified" or verdict["extended_instructions_kernel"] != facts["simd"]:
                problems.append(f"result {rid}: {verdict['state']} with kernel "
                                f"{verdict.get('extended_instructions_kernel')} ({verdict.get('reason')}), expected "
                                f"verified with {facts['simd']}")
            document = verdict.get("document", {})
            threads = {(m["multicore"]["threads"], m["singlecore"]["threads"])
                       for tests in ("raw_tests", "real_tests")
                       for m in document.get("score_details", {}).get(tests, [])}
            if threads != {(facts["cores"][1], 1)}:
                problems.append(f"the document's thread counts are {sorted(threads)}, expected "
                                f"{facts['cores'][1]} and 1 for every row")
    finally:
        service.stop()

    hwcap, hwcap2 = auxv_entry(files, AT_HWCAP), auxv_entry(files, AT_HWCAP2)
    timing = []
    if "init" in seen:
        timing.append(f"boot to init {seen['init']:.1f} s")
    if "run" in seen and seen.get("end"):
        timing.append(f"kestrun {seen['end'] - seen['run']:.0f} s")
    print(f"{args.machine}: " + ", ".join(timing + [
        f"AT_HWCAP {hwcap:#010x}" if hwcap is not None else "AT_HWCAP not seen",
        f"AT_HWCAP2 {hwcap2:#010x}" if hwcap2 is not None else "AT_HWCAP2 not seen"]))
    if verdict:
        print(f"service: result {rid} {verdict['state']}, kernel {verdict['extended_instructions_kernel']}, "
              f"verified in {verdict.get('verify_cpu_seconds')} CPU-s; "
              f"kept in {os.path.join(args.work, 'result.json')} and document.json")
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
