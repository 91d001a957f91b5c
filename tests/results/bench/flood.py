#!/usr/bin/env python3
"""How long an honest upload waits while other clients flood the service (a benchmark, not a
test): each of N addresses posts a document of about 45 reference CPU-seconds (near the heaviest
accepted) as often as the rate limit lets it; after --warmup seconds, as a flooding verification
starts, another client uploads one G4-class run. Prints, for each N, when the honest run was
verified against its own verification time and the longest flooding job, how many flooding jobs
that started after it came were verified before it, and the work then queued. With one worker
(the default) and the upload sent as a job starts, the wait is the longest it can be: the rest of
that job, then its own.

usage: flood.py BUILD_DIR [--addresses 1,10,40] [--warmup 30] [--workers 1] [--postgres URI]
                 [--iterations 40000] [--give-up 3600]

--iterations sets the flooding documents' Physics work (900 a reference CPU-second); --give-up
bounds the honest run's wait in seconds.

Loopback only: the flooding clients are 127.0.1.1 and up, the honest one 127.0.0.3.
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from service_support import Database, heavy, honest_wait_in_flood  # noqa


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--addresses", default="1,10,40")
    parser.add_argument("--warmup", type=float, default=30)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--postgres")
    parser.add_argument("--iterations", type=int, default=40000)
    parser.add_argument("--give-up", type=float, default=3600)
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    g4 = os.path.join(folder, "g4.json")
    subprocess.run([os.path.join(args.build, "tests/results/results_bench"), "g4-document", g4],
                   check=True, stdout=subprocess.DEVNULL)
    honest = open(g4).read()
    waits = {}
    for addresses in [int(n) for n in args.addresses.split(",")]:
        db = Database(folder, args.postgres, "flood_%d" % addresses)
        try:
            r = honest_wait_in_flood(os.path.join(args.build, "kestrun-results"), db, honest,
                                     lambda serial: heavy(honest, serial, args.iterations),
                                     addresses, args.warmup, give_up=args.give_up,
                                     workers=args.workers)
        finally:
            db.drop()
        waits[addresses] = r["wait"]
        print("%d flooding address%s: the honest G4-class run %s after %.1f s (its own "
              "verification %.2f CPU-s; the longest flooding job %.1f CPU-s); flooding jobs "
              "verified while it waited: %.1f CPU-s, %d of them started after it came; %.0f "
              "reference CPU-s queued by %d clients; flooding answers %s" %
              (addresses, "" if addresses == 1 else "es", r["state"], r["wait"], r["own"],
               r["longest"], r["work_before"], r["overtaken"], r["queued"], r["clients"],
               r["answers"]), flush=True)
    if 1 in waits:
        for addresses, wait in sorted(waits.items()):
            print("wait behind %d against behind 1: x%.2f" % (addresses, wait / waits[1]))


if __name__ == "__main__":
    main()
