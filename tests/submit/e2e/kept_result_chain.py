#!/usr/bin/env python3
"""No result lost: a whole run whose upload finds no service keeps its document in a file, and
`kestrun --submit FILE` sends it once kestrun-results is up, which verifies it.

usage: kept_result_chain.py --service KESTRUN_RESULTS --port PORT [--prefix /PATH] --kernel KERNEL
                            -- CLIENT

CLIENT is kestrun built for http://127.0.0.1:PORT[/PATH]; KERNEL is the extended-instructions
kernel its RAW suite must have run. In order:
  1. nothing listens on PORT; a whole run whose upload question is answered by a 1 MiB line of
     "y" prints the report's layout, fails to connect, keeps the document in the working folder
     and prints how to submit it;
  2. --submit FILE with standard input closed asks, takes that as a no and returns 3;
  3. --submit FILE --upload with the service still down fails, says the file is still kept,
     returns 3 and writes no copy;
  4. the service starts; the printed submit command with --upload sends the file and prints the
     links; the service verifies the run and holds exactly the file's document.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "results"))
sys.path.insert(0, os.path.join(here, "..", "..", "run", "scripts"))
from check_transcript import layout_problems  # noqa: E402
from service_support import Database, Service  # noqa: E402

KEPT_NAME = re.compile(r"^kestrun-result-\d{8}T\d{6}Z\.json$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--kernel", required=True)
    parser.add_argument("client")
    args = parser.parse_args()

    base = "http://127.0.0.1:%d%s" % (args.port, args.prefix)
    folder = tempfile.mkdtemp()
    work, home = os.path.join(folder, "work"), os.path.join(folder, "home")
    os.mkdir(work)
    os.mkdir(home)
    os.umask(0o022)
    env = dict(os.environ, HOME=home)
    problems = []
    service = None

    def check(condition, message):
        if not condition:
            problems.append(message)
        return condition

    def run(command, stdin=subprocess.DEVNULL, close_stdin=False):
        return subprocess.run(command, cwd=work, env=env, stdin=stdin, capture_output=True,
                              text=True, preexec_fn=(lambda: os.close(0)) if close_stdin else None)

    def report(what, result):
        return "%s: status %d\n--- stdout (end)\n%s\n--- stderr\n%s" % (
            what, result.returncode, result.stdout[-1500:], result.stderr)

    try:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", args.port)) == 0:
                problems.append("something already listens on port %d" % args.port)
                return 1

        # 1. The whole run, answered yes, with nobody to upload to.
        answer = os.path.join(folder, "answer")
        with open(answer, "w") as f:
            f.write("y" * 1048576 + "\n")
        start = time.time()
        with open(answer) as yes:
            whole = run([args.client, "--no-system-check"], stdin=yes)
        print("whole run: %.0f s" % (time.time() - start))
        kept = [n for n in os.listdir(work) if KEPT_NAME.match(n)]
        if not check(whole.returncode == 0 and len(kept) == 1 and len(os.listdir(work)) == 1,
                     report("the run did not keep one file %s" % os.listdir(work), whole)):
            return 1
        path = os.path.join(os.path.realpath(work), kept[0])
        check(whole.stderr == "  upload error: cannot connect to 127.0.0.1:%d\n" % args.port,
              report("the run's standard error", whole))
        printed = re.search(r"\n  TOTAL DURATION .*\n\n  Upload this result to (\S+)\? \[y/N\] "
                            r"  Result kept in (.+)\n  Submit it later with: (.+)\n\Z",
                            whole.stdout)
        if not check(printed, report("the run's last lines", whole)):
            return 1
        print(whole.stdout[printed.start() + 1:], end="")
        # The report's layout, the upload's question and its answer after it.
        problems += ["the transcript: " + p for p in layout_problems(
            whole.stdout, final=[r"  Upload this result to \S+\? \[y/N\]   Result kept in .+",
                                 r"  Submit it later with: .+"])]
        command = shlex.split(printed.group(3))
        check(printed.group(1) == base and printed.group(2) == path and
              command == [args.client, "--submit", path],
              "kept lines: %r" % (printed.groups(),))
        check(os.listdir(home) == [], "a file in the home folder: %s" % os.listdir(home))
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o644, "the file's mode")
        with open(path, "rb") as f:
            document = f.read()
        check(document.startswith(b'{"cpu":"') and document.endswith(b"]}}") and
              b"\n" not in document, "the kept file is not one document: %r" % document[:200])

        # 2. Asked with standard input closed: a no.
        closed = run([args.client, "--submit", path], close_stdin=True)
        check(closed.returncode == 3 and closed.stderr == "" and closed.stdout.startswith(
            "  file:      %s\n" % path) and closed.stdout.endswith(
            "  Upload this result to %s? [y/N]   Result was not uploaded.\n" % base),
            report("--submit with standard input closed", closed))

        # 3. Sent while the service is still down.
        down = run([args.client, "--submit", path, "--upload"])
        check(down.returncode == 3 and
              down.stderr == "  upload error: cannot connect to 127.0.0.1:%d\n" % args.port and
              down.stdout.endswith("\n\n  Result still kept in %s\n" % path),
              report("--submit with the service down", down))
        check(sorted(os.listdir(work)) == kept and os.listdir(home) == [],
              "files after the failed submit: %s %s" % (os.listdir(work), os.listdir(home)))

        # 4. The service is up: the printed command sends the file.
        service = Service(args.service, Database(folder), "--public-url", base, "--workers", "2",
                          port=args.port, prefix=args.prefix)
        sent = run(command + ["--upload"])
        link = re.search(r"^  View your result: %s/r/(\d+)$" % re.escape(base), sent.stdout, re.M)
        code = re.search(r"^  Claim code: ([0-9a-f]{32})$", sent.stdout, re.M)
        if not check(sent.returncode == 0 and sent.stderr == "" and link and code and
                     "Upload this result" not in sent.stdout and sent.stdout.endswith(
                         "\n\n  Results uploaded (HTTP 201).\n  View your result: %s/r/%s\n"
                         "  Claim code: %s\n  Claim your result: %s/claim/%s\n" %
                         (base, link.group(1), code.group(1), base, code.group(1))),
                     report("--submit --upload", sent)):
            return 1
        print(sent.stdout, end="")
        start = time.time()
        result = service.result(int(link.group(1)))
        while result["state"] == "pending" and time.time() < start + 600:
            time.sleep(0.5)
            result = service.result(int(link.group(1)))
        print("verified in %.1f s: %s, kernel %s" %
              (time.time() - start, result["state"], result["extended_instructions_kernel"]))
        check(result["state"] == "verified" and result["extended_instructions_kernel"] == args.kernel,
              "result: %s, kernel %s, %s" % (result["state"], result["extended_instructions_kernel"], result["reason"]))
        check(result["document"] == json.loads(document), "the service holds another document")
    finally:
        if service is not None and service.stop() != 0:
            problems.append("the service ended with status %d" % service.process.returncode)
        shutil.rmtree(folder, ignore_errors=True)
        for p in problems:
            print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
