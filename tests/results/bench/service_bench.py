#!/usr/bin/env python3
"""Figures of kestrun-results on this machine (a benchmark, not a test):

  verify      CPU-seconds to verify a G4-class document and a document from this machine
  ingest      accepted submissions a second and their latency (wrk, documents of different work)
  reads       latency of the read API with --results stored runs (100,000 by default)
  pages       latency and weight of each web page (and the CSV exports) with as many stored
              runs, as they go out and compressed for a client that accepts gzip
  durability  kill -9 during uploads: every 201 kept, the database whole, the queue resumed

usage: service_bench.py BUILD_DIR [--postgres URI] [--engines sqlite,postgres] [--results N]
                        [--parts verify,ingest,reads,pages,durability] [--seconds S] [--cache DIR]

BUILD_DIR is a host build (build/host). With --postgres (a libpq URI of a server where schemas
may be created, such as the one test.sh starts) every database part also runs on PostgreSQL.
Needs wrk (apt-get install wrk) and psql for PostgreSQL. The machine is shared: run it when it is
quiet, and read the figures as this machine's, not as a promise; the service's own CPU time per
request, printed beside the latencies, depends less on what else the machine runs (PostgreSQL's
server process is not counted in it).
"""
import argparse
import html.parser
import http.client
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from service_support import (ROW_IDS, Database, Service, state_after_kill,  # noqa
                             uploads_until_killed)


def wrk(port, script, seconds, connections, threads=2, headers=()):
    command = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency"]
    for h in headers:
        command += ["-H", h]
    out = subprocess.run(command + ["-s", script, "http://127.0.0.1:%d" % port],
                         capture_output=True, text=True, check=True).stdout

    def latency(p):
        m = re.search(r"^\s+%d%%\s+([\d.]+)(us|ms|s)\s*$" % p, out, re.M)
        value, unit = float(m.group(1)), m.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    requests = int(re.search(r"(\d+) requests in", out).group(1))
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)$", out, re.M)
    return {"per_second": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "requests": requests, "non_2xx": int(failed.group(1)) if failed else 0,
            "p50": latency(50), "p99": latency(99),
            "socket_errors": errors.group(1) if errors else ""}


# Each request a document of other work: the iterations of a few measurements of 20 iterations
# (the Native and Wide Integer and Floating Point rows) as the digits of the request's number,
# base 32, and their times in proportion, so that every rate is the sample's. (Their checksums
# no longer match: a verifying service rejects these runs.)
INGEST_LUA = """
local template = io.open("%s"):read("*a")
local base = {%s}
local threads = 0
setup = function(thread) thread:set("id", threads); threads = threads + 1 end
init = function() counter = 0 end
request = function()
  counter = counter + 1
  local k = counter * 16 + id
  local body = template:gsub("@(%%a)(%%d+)@", function(kind, slot)
    local b = base[tonumber(slot) + 1]
    local more = math.floor(k / 32 ^ tonumber(slot)) %% 32
    if kind == "I" then return tostring(b[1] + more) end
    return string.format("%%.17g", b[2] * (b[1] + more) / b[1])
  end)
  return wrk.format("POST", "/api/v1/submissions", {["Content-Type"] = "application/json"}, body)
end
"""


def ingest_template(sample, folder, slots=6):
    """The sample document with placeholders for INGEST_LUA, and the Lua table of each slot's
    iterations and seconds as the sample has them."""
    with open(sample) as f:
        d = json.load(f)
    base = []
    for tests in ("raw_tests", "real_tests"):
        for row in d["score_details"][tests]:
            for mode in ("multicore", "singlecore"):
                m = row[mode]
                if row["start_iterations"] != 20 or len(base) == slots:
                    continue
                base.append("{%d, %.17g}" % (m["iterations"], m["seconds"]))
                m["iterations"] = "@I%d@" % (len(base) - 1)
                m["seconds"] = "@S%d@" % (len(base) - 1)
    text = re.sub(r'"(@[IS]\d+@)"', r"\1", json.dumps(d, separators=(",", ":")))
    path = os.path.join(folder, "ingest_template.json")
    with open(path, "w") as f:
        f.write(text)
    return path, ", ".join(base)


PATHS_LUA = """
local paths = {}
for line in io.lines("%s") do paths[#paths + 1] = line end
init = function() n = math.random(#paths) end
request = function()
  n = n %% #paths + 1
  return wrk.format("GET", paths[n])
end
"""


def process_cpu_seconds(pid):
    """User and system time of a process so far (what it cost, whatever else the machine ran)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def part_verify(build, folder):
    bench = os.path.join(build, "tests", "results", "results_bench")
    g4 = os.path.join(folder, "g4.json")
    print("== verification cost (CPU-seconds of one verifying thread)")
    subprocess.run([bench, "g4-document", g4], check=True)
    subprocess.run([bench, "verify-cost", g4, "5"], check=True)
    subprocess.run([bench, "verify-cost", os.path.join(HERE, "host_document.json"), "3"],
                   check=True)


def part_ingest(build, folder, engines, seconds, sample):
    print("== ingest: wrk, 2 threads, 32 connections, documents of different work, rate limit "
          "lifted")
    script = os.path.join(folder, "ingest.lua")
    template, base = ingest_template(sample, folder)
    with open(script, "w") as f:
        f.write(INGEST_LUA % (template, base))
    for postgres in engines:
        for workers in ("0", "2"):
            db = Database(folder, postgres, "ingest%s" % workers)
            # wrk's 32 connections stand for 32 clients: not capped as one address, nor their
            # queued work counted as one client's.
            service = Service(service_binary(build), db, "--rate-limit", "0", "--workers",
                              workers, "--queue-limit", "100000000", "--client-connections", "0",
                              "--client-queue", "0")
            cpu_before = process_cpu_seconds(service.process.pid)
            r = wrk(service.port, script, seconds, 32)
            cpu = process_cpu_seconds(service.process.pid) - cpu_before
            service.stop()
            kept = db.scalar("SELECT COUNT(*) FROM results")
            accepted = r["requests"] - r["non_2xx"]
            print("  %-10s workers %s: %7.0f accepted/s  p50 %6.2f ms  p99 %6.2f ms  "
                  "%4.0f us of the service's CPU each (%d requests, %d not 2xx, %s results "
                  "kept) %s" %
                  (db.engine, workers, accepted / seconds, r["p50"], r["p99"],
                   1e6 * cpu / max(1, accepted), r["requests"], r["non_2xx"], kept,
                   r["socket_errors"]))
            db.drop()


def stored_runs(build, folder, postgres, count, cache):
    """A database of `count` generated runs (results_bench populate), kept in `cache` (or as a
    PostgreSQL schema named after the count) for later runs when that is given."""
    db = Database(cache or folder, postgres, "reads", kept="reads_%d" % count if cache else None)
    if db.count() != count:
        if db.count():
            raise RuntimeError("%s holds other results" % db.location)
        start = time.time()
        subprocess.run([os.path.join(build, "tests", "results", "results_bench"), "populate",
                        db.location, str(count)], check=True, stderr=subprocess.DEVNULL)
        print("  %s: %d results stored in %.0f s" % (db.engine, count, time.time() - start))
    return db


GZIP = "Accept-Encoding: gzip"


def weight(service, paths, sample=20):
    """The largest answer of up to `sample` of the paths, as it goes out and gzipped, in bytes."""
    largest = [0, 0]
    for p in paths[:sample]:
        for i, headers in enumerate(({}, {"Accept-Encoding": "gzip"})):
            c = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
            c.request("GET", service.prefix + p, headers=headers)
            largest[i] = max(largest[i], len(c.getresponse().read()))
            c.close()
    return largest


def measure(service, folder, engine, seconds, kinds, runs=((8, False),), weigh=False):
    """wrk over each kind's paths in turn, with each count of connections (one connection: the
    time the server takes for a request; more: that time with the requests queueing for the
    processors), as they go out or asking for gzip as browsers do, one line of figures per kind
    and run; with `weigh`, the largest answer of the kind first."""
    for kind, paths in kinds.items():
        if not paths:
            continue
        listing = os.path.join(folder, "paths.txt")
        with open(listing, "w") as f:
            f.write("\n".join(service.prefix + p for p in paths) + "\n")
        script = os.path.join(folder, "paths.lua")
        with open(script, "w") as f:
            f.write(PATHS_LUA % listing)
        if weigh:
            plain, gzipped = weight(service, paths)
            print("  %-10s %-24s largest of %d: %8.1f KB, gzip %7.1f KB" %
                  (engine, kind, min(20, len(paths)), plain / 1024, gzipped / 1024))
        for n, gzip in runs:
            cpu = process_cpu_seconds(service.process.pid)
            r = wrk(service.port, script, seconds, n, threads=min(2, n),
                    headers=(GZIP,) if gzip else ())
            cpu = process_cpu_seconds(service.process.pid) - cpu
            print("  %-10s %-24s %2d conn.%s %7.0f requests/s  p50 %6.2f ms  p99 %6.2f ms  "
                  "%5.2f ms of the service's CPU each (%d not 2xx)" %
                  (engine, kind, n, " gzip" if gzip else "     ", r["per_second"], r["p50"],
                   r["p99"], 1e3 * cpu / max(1, r["requests"]), r["non_2xx"]))


def part_reads(build, folder, engines, seconds, count, cache):
    print("== reads: wrk, 2 threads, 8 connections, %d stored results" % count)
    rows = ROW_IDS
    for postgres in engines:
        db = stored_runs(build, folder, postgres, count, cache)
        # wrk's connections and the bench's own stand for many clients.
        service = Service(service_binary(build), db, "--workers", "0", "--client-connections", "0")
        _, data = service.request("GET", "/api/v1/results?state=any&limit=1000")
        listed = json.loads(data)["results"]
        cpus = sorted({r["cpu"] for r in listed})
        models = sorted({r["model_id"] for r in listed if r.get("model_id")})
        ids = [r["id"] for r in listed if r["state"] == "verified"]
        newest = json.loads(service.request("GET", "/api/v1/results?state=any&limit=1")[1])[
            "results"][0]["id"]
        rnd = random.Random(1)
        q = urllib.parse.quote
        # Cursors from the middle of the ranked lists, as deep pages would use.
        cursors = []
        for row in rows:
            _, page = service.request("GET", "/api/v1/results?row=%s&sort=best&limit=1000" % row)
            cursors.append((row, json.loads(page)["next"]))
        measure(service, folder, db.engine, seconds, {
            "one result": ["/api/v1/results/%d" % rnd.randint(1, newest) for _ in range(500)],
            "newest": ["/api/v1/results?limit=50"] +
                      ["/api/v1/results?limit=50&after=%d" % rnd.randint(1, newest)
                       for _ in range(200)],
            "by processor": ["/api/v1/results?cpu=%s&limit=50" % q(c) for c in cpus],
            "ranked row": ["/api/v1/results?row=%s&tests=%s&mode=%s&sort=%s&limit=50" %
                           (r, t, m, s) for r in rows for t in ("raw", "real")
                           for m in ("multicore", "singlecore") for s in ("best", "worst")],
            "ranked, deep page": ["/api/v1/results?row=%s&sort=best&limit=50&after=%s" %
                                  (r, q(c)) for r, c in cursors if c],
            "ranked by processor": ["/api/v1/results?row=%s&sort=best&cpu=%s&limit=50" %
                                    (r, q(c)) for r in rows for c in cpus],
            "CSV, 50 runs": ["/api/v1/results.csv?limit=50&after=%d" % rnd.randint(1, newest)
                             for _ in range(100)],
            # The pages' twins.
            "rankings": ["/api/v1/rankings?suite=%s&threads=%s&q=%s" % (t, m, q(text))
                         for t in ("raw", "real") for m in ("all", "one")
                         for text in ("", "7447", "750")],
            "compare, 8 runs": ["/api/v1/compare?ids=" + ",".join(map(str, rnd.sample(ids, 8)))
                                for _ in range(100)],
            "processor": ["/api/v1/cpu/%s" % q(c, safe="") for c in cpus],
            "model": ["/api/v1/model/%s" % q(m, safe=",") for m in models],
        }, weigh=True)
        service.stop()
        db.drop()


class FilterChoices(html.parser.HTMLParser):
    """The options of each select of the index page's filter form."""

    def __init__(self):
        super().__init__()
        self.choices, self.select = {}, None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "select":
            self.select = self.choices.setdefault(a.get("name"), [])
        elif tag == "option" and self.select is not None:
            self.select.append(a.get("value", ""))

    def handle_endtag(self, tag):
        if tag == "select":
            self.select = None


def part_pages(build, folder, engines, seconds, count, cache):
    print("== pages: wrk, 1 and 8 connections (8 also asking for gzip), %d stored results" % count)
    q = urllib.parse.quote
    for postgres in engines:
        db = stored_runs(build, folder, postgres, count, cache)
        # wrk's connections and the bench's own stand for many clients.
        service = Service(service_binary(build), db, "--workers", "0", "--client-connections", "0")
        rnd = random.Random(1)
        # results_bench populate: the Nth run (id N + 1) is verified unless N % 20 is 18 or 19,
        # and its processor is one of 20, with a clock appended to two in three names.
        verified = [i for i in range(1, count + 1) if (i - 1) % 20 < 18]
        _, data = service.request("GET", "/api/v1/results?limit=1000")
        newest = json.loads(data)["results"]
        busiest = sorted({r["cpu"] for r in newest if " @ " not in r["cpu"]})
        models = sorted({r["model_id"] for r in newest if r.get("model_id")})
        choices = FilterChoices()
        choices.feed(service.request("GET", "/")[1].decode())
        c = choices.choices
        texts = ["", "", "7447", "750", "altivec", "e600 @", "g4", "no such processor"]
        filters = ["/?" + urllib.parse.urlencode(
            {"suite": rnd.choice(c.get("suite") or [""]),
             "threads": rnd.choice(c.get("threads") or [""]),
             "sort": rnd.choice(c.get("sort") or [""]),
             "family": rnd.choice(c.get("family") or [""]),
             "model": rnd.choice((c.get("model") or [""]) + [""] * 8),
             "q": rnd.choice(texts)}) for _ in range(200)]
        measure(service, folder, db.engine, seconds, {
            "/r/<id>": ["/r/%d" % rnd.randint(1, count) for _ in range(1000)],
            "/": ["/"],
            "/ with filters": filters,
            "/ with a text filter": ["/?q=" + q(t) for t in texts if t],
            "/ by model": ["/?model=" + q(m) for m in models],
            "/compare, 8 runs": ["/compare?ids=" + ",".join(map(str, rnd.sample(verified, 8)))
                                 for _ in range(200)],
            "/cpu/<name>": ["/cpu/%s" % q(name, safe="") for name in busiest],
            "/model/<id>": ["/model/%s" % q(m, safe=",") for m in models],
            "/claim/<code>": ["/claim/%032x" % rnd.randrange(count) for _ in range(1000)],
            "CSV, 50 runs": ["/api/v1/results.csv?limit=50&after=%d" % rnd.randint(1, count)
                             for _ in range(100)],
            "CSV of a processor": ["/api/v1/results.csv?cpu=%s" % q(name, safe="")
                                   for name in busiest],
            "CSV of a model": ["/api/v1/results.csv?model=%s" % q(m) for m in models],
        }, runs=((1, False), (8, False), (8, True)), weigh=True)
        service.stop()
        db.drop()


def part_durability(build, folder, engines, sample):
    print("== durability: 16 clients upload for 5 s, kill -9, restart")
    with open(sample) as f:
        base = f.read()
    for postgres in engines:
        db = Database(folder, postgres, "durability")
        service = Service(service_binary(build), db, "--rate-limit", "0", "--workers", "1",
                          "--client-connections", "0")
        accepted = uploads_until_killed(service, base, clients=16, seconds=5)
        after = state_after_kill(db, accepted)
        service = Service(service_binary(build), db, "--workers", "2")
        time.sleep(10)
        pending = db.scalar("SELECT COUNT(*) FROM verification_jobs")
        service.stop()
        print("  %-10s %d answered 201, %d of them missing after the kill, %d rows kept; "
              "integrity %s; %d results pending without a job or the reverse; %d pending "
              "before the restart, %d ten seconds after" %
              (db.engine, len(accepted), after["missing"], after["kept"], after["integrity"],
               after["mismatched"], after["pending"], pending))
        db.drop()


def service_binary(build):
    return os.path.join(build, "kestrun-results")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--postgres")
    parser.add_argument("--parts", default="verify,ingest,reads,pages,durability")
    parser.add_argument("--results", type=int, default=100000)
    parser.add_argument("--seconds", type=int, default=15)
    parser.add_argument("--engines", default="sqlite,postgres",
                        help="the databases to measure, of sqlite and postgres (with --postgres)")
    parser.add_argument("--cache", help="folder that keeps the populated read databases "
                                        "(and PostgreSQL schemas by name) for later runs")
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    engines = ([None] if "sqlite" in args.engines.split(",") else []) + \
        ([args.postgres] if args.postgres and "postgres" in args.engines.split(",") else [])
    try:
        sample = os.path.join(folder, "sample.json")
        subprocess.run([os.path.join(args.build, "tests", "results", "results_sample_document"),
                        sample], check=True, stdout=subprocess.DEVNULL)
        parts = args.parts.split(",")
        print("machine: %d processors, load average %.2f %.2f %.2f (shared with other builds)" %
              ((os.cpu_count(),) + os.getloadavg()))
        if "verify" in parts:
            part_verify(args.build, folder)
        if "ingest" in parts:
            part_ingest(args.build, folder, engines, args.seconds, sample)
        if "reads" in parts:
            part_reads(args.build, folder, engines, args.seconds, args.results, args.cache)
        if "pages" in parts:
            part_pages(args.build, folder, engines, args.seconds, args.results, args.cache)
        if "durability" in parts:
            part_durability(args.build, folder, engines, sample)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
