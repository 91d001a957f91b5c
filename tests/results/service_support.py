"""What the program tests and the benchmarks of kestrun-results share: a database of their own
(an SQLite file, or a PostgreSQL schema made and dropped with psql), the service as a process,
uploads cut short by kill -9 with the checks that follow, and a reading of the metrics."""
import http.client
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import threading
import time

# The catalogue's row ids in order, as documents, the API and the pages name them.
ROW_IDS = ["native_integer", "wide_integer", "floating_point", "primes", "extended_instructions",
           "compression", "encryption", "physics", "sorting", "memory_latency",
           "memory_bandwidth"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Database:
    """A fresh SQLite file in `folder`, or a fresh schema on the PostgreSQL server `postgres` (a
    libpq URI); one named `kept` is reused as it is and never dropped."""

    def __init__(self, folder, postgres=None, name="results", kept=None):
        self.postgres = postgres
        self.kept = kept
        if postgres:
            self.engine = "PostgreSQL"
            self.schema = "kestrun_" + (kept or "%s_%d" % (name, os.getpid()))
            self.psql(("" if kept else "DROP SCHEMA IF EXISTS %s CASCADE; " % self.schema) +
                      "CREATE SCHEMA IF NOT EXISTS %s" % self.schema)
            self.location = postgres + ("&" if "?" in postgres else "?") + \
                "options=-csearch_path%3D" + self.schema
        else:
            self.engine = "SQLite"
            self.location = os.path.join(folder, (kept or name) + ".db")

    def psql(self, query, uri=None):
        out = subprocess.run(["psql", "-X", "-At", "-F", "|", "-v", "ON_ERROR_STOP=1",
                              uri or self.postgres, "-c", query],
                             capture_output=True, text=True, check=True).stdout
        return [line.split("|") for line in out.splitlines() if line]

    def sql(self, query):
        """Rows of the query; numbers come back as ints from either engine."""
        if self.postgres:
            return [[int(v) if v.lstrip("-").isdigit() else v for v in row]
                    for row in self.psql(query, self.location)]
        with sqlite3.connect(self.location) as db:
            return [list(row) for row in db.execute(query)]

    def scalar(self, query):
        return self.sql(query)[0][0]

    def count(self):
        try:
            return self.scalar("SELECT COUNT(*) FROM results")
        except (sqlite3.Error, subprocess.CalledProcessError):
            return 0

    def drop(self):
        if self.postgres and not self.kept:
            self.psql("DROP SCHEMA IF EXISTS %s CASCADE" % self.schema)


class Service:
    """kestrun-results on 127.0.0.1, started and ready to answer; `prefix` is the path part of
    its --public-url, which every request then carries; its log goes to the file `log` if one is
    given."""

    def __init__(self, binary, db, *options, port=None, prefix="", log=None):
        self.port = port or free_port()
        self.prefix = prefix
        with open(log or os.devnull, "ab") as err:
            self.process = subprocess.Popen(
                [binary, "--db", db.location, "--listen", "127.0.0.1:%d" % self.port, *options],
                stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + 60
        while True:
            try:
                if self.request("GET", "/api/v1/health")[0] == 200:
                    return
            except OSError:
                if time.time() > deadline or self.process.poll() is not None:
                    raise RuntimeError("the service did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request(method, self.prefix + path, body=body,
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def result(self, rid):
        status, data = self.request("GET", "/api/v1/results/%d" % rid)
        return json.loads(data) if status == 200 else None

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        try:
            self.process.wait(120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode


def with_serial(document, serial):
    """The sample document made unique: its duration_ms (80000 in the sample) replaced, and its
    work too (a copy of a kept run's work is refused, however re-timed): each Floating Point Math
    measurement counts more iterations, a base-1024 digit of the serial each, and lasts as much
    longer, so that its figure stays; its checksum is the same at every count (the chain settles
    within the first iteration)."""
    d = json.loads(document)
    d["duration_ms"] = 100000 + serial
    digits = serial
    row = d["score_details"]["raw_tests"][2]
    assert row["id"] == "floating_point"
    for tests in ("raw_tests", "real_tests"):
        for mode in ("multicore", "singlecore"):
            m = d["score_details"][tests][2][mode]
            more, digits = digits % 1024, digits // 1024
            m["seconds"] *= (m["iterations"] + more) / m["iterations"]
            m["iterations"] += more
    return json.dumps(d, separators=(",", ":"))


def heaviest(base, serial):
    """A document that costs nearly the whole verification budget (60 reference CPU-seconds) and
    breaks no limit: the sample run with its REAL Physics measured on one thread 45,000 times for
    500 s (its checksum is the sample's, so it is rejected once the work is done)."""
    d = json.loads(with_serial(base, serial))
    m = d["score_details"]["real_tests"][7]["singlecore"]
    m["iterations"], m["seconds"] = 45000, 500.0
    m["rate"] = m["display_metric"] = 45000 * 262144 / 500.0 / 1e6
    return json.dumps(d, separators=(",", ":"))


def uploads_until_killed(service, document, clients, seconds):
    """`clients` threads upload unique documents for `seconds`, then the service gets kill -9.
    Returns the ids of every upload answered 201."""
    accepted, lock, stop = [], threading.Lock(), threading.Event()

    def client(n):
        serial = n * 10000000
        while not stop.is_set():
            serial += 1
            try:
                status, data = service.request("POST", "/api/v1/submissions",
                                               with_serial(document, serial))
            except OSError:
                return
            if status == 201:
                with lock:
                    accepted.append(int(json.loads(data)["result_url"].rsplit("/", 1)[1]))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    service.process.kill()
    service.process.wait()
    stop.set()
    for t in threads:
        t.join()
    return accepted


def state_after_kill(db, accepted):
    """What kill -9 left: accepted uploads missing, rows kept, the engine's integrity check,
    results whose pending state disagrees with the queue, and jobs pending."""
    kept = {row[0] for row in db.sql("SELECT id FROM results")}
    if db.postgres:
        # Every B-tree index of the schema against its table (amcheck, heapallindexed).
        db.psql("CREATE EXTENSION IF NOT EXISTS amcheck")
        checked = db.scalar(
            "SELECT COUNT(*) FROM (SELECT public.bt_index_check(c.oid, true) FROM pg_index i "
            "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am a ON a.oid = c.relam "
            "WHERE a.amname = 'btree' AND c.relnamespace = '%s'::regnamespace) checks" %
            db.schema)
        integrity = "ok" if checked > 0 else "no index checked"
    else:
        integrity = db.scalar("PRAGMA integrity_check")
        if db.sql("PRAGMA foreign_key_check"):
            integrity = "foreign keys broken"
    return {
        "missing": sum(1 for rid in accepted if rid not in kept),
        "kept": len(kept),
        "integrity": integrity,
        "mismatched": db.scalar(
            "SELECT COUNT(*) FROM results r WHERE (r.state = 'pending') <> EXISTS "
            "(SELECT 1 FROM verification_jobs j WHERE j.result_id = r.id)"),
        "pending": db.scalar("SELECT COUNT(*) FROM verification_jobs"),
    }


SAMPLE_LINE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')


def read_metrics(text):
    """The samples of the Prometheus text format as {(name, ((label, value), ...)): value};
    raises ValueError on a line that is neither a sample nor a HELP or TYPE comment, and on a
    sample whose family's TYPE did not come first."""
    samples, typed = {}, set()
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            if line.startswith("# TYPE "):
                typed.add(line.split(" ")[2])
            continue
        m = SAMPLE_LINE.match(line)
        if not m:
            raise ValueError("not a sample: %r" % line)
        name, labels, value = m.groups()
        pairs, at = [], 0
        while labels and at < len(labels):
            lm = LABEL.match(labels, at)
            if not lm:
                raise ValueError("labels of %r" % line)
            pairs.append((lm.group(1), lm.group(2)))
            at = lm.end()
        family = re.sub(r"_(bucket|sum|count)$", "", name)
        if name not in typed and family not in typed:
            raise ValueError("no TYPE before %r" % line)
        samples[(name, tuple(sorted(pairs)))] = float(value)
    return samples


def scrape(port):
    """(status, Content-Type, body) of GET /metrics on the metrics address."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/metrics")
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, r.getheader("Content-Type"), body


def heavy(base, serial, iterations):
    """`base` with its REAL Physics measured on one thread `iterations` + `serial` times (each
    serial its own work), at the pace of heaviest(): a document whose verification costs about
    (`iterations` + `serial`) / 900 reference CPU-seconds, rejected once the work is done."""
    d = json.loads(base)
    d["duration_ms"] = 100000 + serial
    m = d["score_details"]["real_tests"][7]["singlecore"]
    m["iterations"] = iterations + serial
    m["seconds"] = m["iterations"] * 500.0 / 45000
    m["rate"] = m["display_metric"] = m["iterations"] * 262144 / m["seconds"] / 1e6
    return json.dumps(d, separators=(",", ":"))


def children_of(pid):
    """The ids of the processes whose parent is `pid`."""
    children = set()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.add(int(name))
    return children


def verifications_of(pid):
    """The ids of the service's verifications under way: each is a child of its verifier
    process, the service's one child."""
    return set().union(*(children_of(c) for c in children_of(pid)))


def running(pid):
    """Whether process `pid` is there and not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def post_from(port, body, source, timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                   source_address=(source, 0))
    c.request("POST", "/api/v1/submissions", body=body)
    r = c.getresponse()
    data = r.read()
    headers = {k.lower(): v for k, v in r.getheaders()}
    c.close()
    return r.status, data, headers


def honest_wait_in_flood(binary, db, honest, flood, addresses, warmup, give_up, workers=1):
    """How long an honest upload waits while `addresses` clients (127.0.1.x) each post
    flood(serial) as often as the rate limit lets them: after `warmup` seconds, as a verification
    starts (so that it waits for as much of the job in progress as it can), 127.0.0.3 uploads
    `honest`. Returns its state and wait, its own CPU-seconds, the flooding jobs that started
    after it came and were verified before it (`overtaken`) and the CPU-seconds of all those
    verified while it waited (`work_before`), the longest flooding job, the flooding clients'
    answers by status and the queued work then; `give_up` seconds bound the wait."""
    service = Service(binary, db, "--workers", str(workers))
    answers, lock, stop = {}, threading.Lock(), threading.Event()

    def client(n):
        serial = n + 1 - addresses
        while not stop.is_set():
            serial += addresses  # unique across the clients, and small
            try:
                status = post_from(service.port, flood(serial), "127.0.1.%d" % (1 + n))[0]
            except OSError:
                status = 0
            with lock:
                answers[status] = answers.get(status, 0) + 1
            stop.wait(2.05)  # the default rate limit: 30 a minute

    threads = [threading.Thread(target=client, args=(n,)) for n in range(addresses)]
    try:
        for t in threads:
            t.start()
        time.sleep(warmup)
        seen = verifications_of(service.process.pid)
        while not verifications_of(service.process.pid) - seen:
            seen = verifications_of(service.process.pid)
            time.sleep(0.02)
        status, data, _ = post_from(service.port, honest, "127.0.0.3")
        sent = time.time()
        rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
        while service.result(rid)["state"] == "pending" and time.time() - sent < give_up:
            time.sleep(0.05)
        waited = time.time() - sent
        result = service.result(rid)
        queued = db.scalar("SELECT COALESCE(SUM(cost), 0) FROM verification_jobs")
        longest = db.scalar("SELECT COALESCE(MAX(verify_cpu_ms), 0) FROM results WHERE id <> %d"
                            % rid) / 1000.0
        clients = db.scalar("SELECT COUNT(DISTINCT client_hash) FROM verification_jobs")
        # The flooding jobs verified while it waited (all of them, when it is still pending).
        before = db.sql(
            "SELECT COUNT(*), COALESCE(SUM(verify_cpu_ms), 0) FROM results WHERE id <> %d AND "
            "verified_ms > %d AND verified_ms <= COALESCE((SELECT verified_ms FROM results "
            "WHERE id = %d), %d)" % (rid, int(sent * 1000), rid, int(time.time() * 1000)))[0]
    finally:
        stop.set()
        for t in threads:
            t.join()
        service.stop()
    return {"state": result["state"], "wait": waited, "own": result["verify_cpu_seconds"] or 0.0,
            "overtaken": max(0, before[0] - workers), "work_before": before[1] / 1000.0,
            "answers": dict(sorted(answers.items())), "queued": float(queued),
            "clients": clients, "longest": longest}
