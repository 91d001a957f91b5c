#!/usr/bin/env python3
"""How long an honest upload waits while another client floods the service (a benchmark, not a
test): one client posts the heaviest document the service accepts, as often as its rate limit
lets it, for --seconds; meanwhile a second client uploads one G4-class run. Prints when the
honest run is verified against its own verification time and the longest job in progress, and
the verification work the flooding client had queued.

usage: flood.py BUILD_DIR [--seconds 120] [--postgres URI]

Loopback only: the flooding client is 127.0.0.2, the honest one 127.0.0.3.
"""
import argparse
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from service_support import Database, Service, heaviest  # noqa


def post(port, body, source):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    c.request("POST", "/api/v1/submissions", body=body)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--postgres")
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    sample = os.path.join(folder, "sample.json")
    g4 = os.path.join(folder, "g4.json")
    subprocess.run([os.path.join(args.build, "tests/results/results_sample_document"), sample],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(args.build, "tests/results/results_bench"), "g4-document", g4],
                   check=True, stdout=subprocess.DEVNULL)
    base, honest = open(sample).read(), open(g4).read()
    db = Database(folder, args.postgres, "flood")
    workers = os.cpu_count() or 1
    service = Service(os.path.join(args.build, "kestrun-results"), db, "--workers", str(workers))
    try:
        answers, stop = {}, threading.Event()

        def flood():
            serial = 0
            while not stop.is_set():
                serial += 1
                status, _ = post(service.port, heaviest(base, 990000 + serial), "127.0.0.2")
                answers[status] = answers.get(status, 0) + 1
                time.sleep(2)  # the default limit: 30 a minute

        flooder = threading.Thread(target=flood)
        flooder.start()
        time.sleep(min(30, args.seconds / 4))
        status, data = post(service.port, honest, "127.0.0.3")
        sent = time.time()
        rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
        while service.result(rid)["state"] == "pending" and time.time() - sent < 3600:
            time.sleep(0.1)
        waited = time.time() - sent
        result = service.result(rid)
        # Flooding jobs that ended while the honest run waited: at most those in progress when
        # it came, one per worker, whatever the load of the machine.
        sent_ms = int(sent * 1000)
        overtaken = db.scalar("SELECT COUNT(*) FROM results WHERE id <> %d AND verified_ms > %d "
                              "AND verified_ms <= (SELECT verified_ms FROM results WHERE id = %d)"
                              % (rid, sent_ms, rid))
        queued = db.scalar("SELECT COALESCE(MAX(c), 0) FROM (SELECT SUM(cost) AS c FROM "
                           "verification_jobs GROUP BY client_hash) q")
        time.sleep(max(0.0, args.seconds - (time.time() - sent)))
        stop.set()
        flooder.join()
        heavy = db.sql("SELECT verify_cpu_ms FROM results WHERE state = 'rejected' "
                       "AND verify_cpu_ms > 0")
        longest = max((row[0] for row in heavy), default=0) / 1000.0
        own = result["verify_cpu_seconds"]
        print("honest G4-class run: %s after %.1f s (its own verification %.2f CPU-s; the "
              "longest flooding job %.1f CPU-s; target %.1f s)" %
              (result["state"], waited, own, longest, 2 * own + longest))
        print("flooding jobs that ended while it waited: %d (jobs in progress when it came: at "
              "most %d, one per worker)" % (overtaken, workers))
        print("flooding client: answers %s; queued work when the honest run was verified: "
              "%.1f reference CPU-s" % (dict(sorted(answers.items())), queued))
    finally:
        service.stop()
        db.drop()


if __name__ == "__main__":
    main()
