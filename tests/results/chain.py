#!/usr/bin/env python3
"""The whole chain: kestrun-results on 127.0.0.1, the program built for it uploads a whole run,
and the service verifies it; the same document with one checksum changed is rejected.

usage: chain.py --service KESTRUN_RESULTS --port PORT [--prefix /PATH] --kernel KERNEL
                [--db FILE|URI] -- CLIENT...

CLIENT is the command that runs kestrun built for http://127.0.0.1:PORT[/PATH] (under qemu-ppc
for the PowerPC binary); KERNEL is the extended-instructions kernel its RAW suite must have run.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--db")
    parser.add_argument("client", nargs="+")
    args = parser.parse_args()

    folder = tempfile.mkdtemp()
    base = "http://127.0.0.1:%d%s" % (args.port, args.prefix)
    service = subprocess.Popen(
        [args.service, "--db", args.db or os.path.join(folder, "results.db"),
         "--listen", "127.0.0.1:%d" % args.port, "--public-url", base, "--workers", "2"])
    problems = []

    def request(method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", args.port, timeout=60)
        c.request(method, args.prefix + path, body=body)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def verdict(rid):
        deadline = time.time() + 600
        while True:
            status, data = request("GET", "/api/v1/results/%d" % rid)
            result = json.loads(data)
            if result["state"] != "pending" or time.time() > deadline:
                return result
            time.sleep(0.5)

    try:
        deadline = time.time() + 30
        while True:
            try:
                if request("GET", "/api/v1/health")[0] == 200:
                    break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)

        start = time.time()
        run = subprocess.run(args.client + ["--upload", "--no-system-check"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        print("whole run: %.0f s" % (time.time() - start))
        out = run.stdout
        link = re.search(r"^  View your result: (\S+)$", out, re.M)
        code = re.search(r"^  Claim code: ([0-9a-f]{32})$", out, re.M)
        claim = re.search(r"^  Claim your result: (\S+)$", out, re.M)
        if run.returncode != 0 or "  Results uploaded (HTTP 201).\n" not in out or not (
                link and code and claim):
            problems.append("the run did not upload: status %d\n%s\n%s" %
                            (run.returncode, out[-800:], run.stderr[-800:]))
            return 1
        if not link.group(1).startswith(base + "/r/") or \
                claim.group(1) != base + "/claim/" + code.group(1):
            problems.append("links: %s %s" % (link.group(1), claim.group(1)))
        rid = int(link.group(1).rsplit("/", 1)[1])

        start = time.time()
        result = verdict(rid)
        print("verified in %.1f s (%.2f CPU-s): %s, kernel %s" %
              (time.time() - start, result["verify_cpu_seconds"] or 0, result["state"],
               result["kernel"]))
        if result["state"] != "verified" or result["kernel"] != args.kernel:
            problems.append("result %d: %s, kernel %s, %s" %
                            (rid, result["state"], result["kernel"], result["reason"]))

        # The received document with one checksum changed.
        document = result["document"]
        measurement = document["score_details"]["real_tests"][3]["multicore"]
        measurement["checksum"] = str(int(measurement["checksum"]) + 1)
        status, data = request("POST", "/api/v1/submissions", json.dumps(document))
        if status != 201:
            problems.append("changed document: HTTP %d %s" % (status, data[:200]))
        else:
            forged = verdict(int(json.loads(data)["result_url"].rsplit("/", 1)[1]))
            print("changed document: %s at %s" % (forged["state"], forged["rejected_row"]))
            if forged["state"] != "rejected" or forged["rejected_row"] != "real.primes.multicore":
                problems.append("changed document: %s %s" % (forged["state"], forged["reason"]))
    finally:
        service.send_signal(signal.SIGTERM)
        if service.wait(60) != 0:
            problems.append("the service ended with status %d" % service.returncode)
        shutil.rmtree(folder, ignore_errors=True)
        for p in problems:
            print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
