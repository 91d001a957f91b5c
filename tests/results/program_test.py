#!/usr/bin/env python3
"""kestrun-results as a program: its command line, draining on SIGTERM with the queue kept for the
next start (also in the middle of the longest verification it takes), its memory after a
document of many threads, kill -9 in the middle of a stream of uploads, a disk that fills while a
verdict is written, an idle worker that takes a new job at once (on PostgreSQL, one queued by
another instance), and a PostgreSQL server that goes away under it and comes back.

usage: program_test.py KESTRUN_RESULTS RESULTS_SAMPLE_DOCUMENT RESULTS_BENCH

The database parts run on SQLite and, when KESTRUN_TEST_POSTGRES names a server (a libpq URI),
on PostgreSQL in a schema of their own (made and dropped with psql).
"""
import calendar
import copy
import datetime
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from service_support import (Database, Service, heaviest, state_after_kill,
                             uploads_until_killed, with_serial)

SERVICE, SAMPLE, BENCH = sys.argv[1], sys.argv[2], sys.argv[3]
# A sanitizer's build: its resident memory is the sanitizer's, not the service's.
SANITIZED = bool(os.environ.get("KESTRUN_SANITIZER"))
problems = []


def check(condition, message):
    if not condition:
        problems.append(message)
        print("FAIL:", message, flush=True)


def command_line(folder):
    db = os.path.join(folder, "cli.db")
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    in_use = busy.getsockname()[1]
    cases = [
        ([], "--db is required"),
        (["--db", db, "--bogus"], 'unknown option "--bogus"'),
        (["--db", db, "--listen", "localhost"], "--listen needs HOST:PORT"),
        (["--db", db, "--workers", "-1"], "--workers needs a number from 0 to 256"),
        (["--db", db, "--workers"], "--workers needs a value"),
        (["--db", db, "--public-url", "ftp://results"], "--public-url needs http[s]://"),
        (["--db", "postgresql://127.0.0.1:1/none?connect_timeout=5"],
         "database: cannot connect to PostgreSQL"),
        (["--db", os.path.join(folder, "missing", "folder", "x.db")], "database: cannot open"),
        (["--db", db, "--listen", "127.0.0.1:%d" % in_use],
         "cannot listen on 127.0.0.1:%d: Address already in use" % in_use),
    ]
    for args, expected in cases:
        run = subprocess.run([SERVICE, *args], capture_output=True, text=True, timeout=60)
        lines = run.stderr.splitlines()
        check(run.returncode == 1, "%s: exit status %d" % (args, run.returncode))
        check(len(lines) == 1 and lines[0].startswith("kestrun-results: ") and
              expected in lines[0], "%s: stderr %r, expected one line with %r" %
              (args, run.stderr, expected))
    busy.close()
    run = subprocess.run([SERVICE, "-h"], capture_output=True, text=True)
    check(run.returncode == 0 and run.stdout.startswith("usage: kestrun-results"), "-h")


def drain_and_resume(db, base):
    """SIGTERM while a request is half sent: it is still answered; the job left pending is
    verified after the next start."""
    service = Service(SERVICE, db, "--workers", "0")
    body = with_serial(base, 1).encode()
    s = socket.create_connection(("127.0.0.1", service.port))
    s.sendall(b"POST /api/v1/submissions HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
              b"Connection: close\r\n\r\n" % len(body) + body[:1000])
    time.sleep(0.3)
    service.process.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    s.sendall(body[1000:])
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    s.close()
    check(answer.startswith(b"HTTP/1.1 201"), "%s: request in flight at SIGTERM: %r" %
          (db.engine, answer[:100]))
    check(service.stop() == 0, "%s: exit status after SIGTERM" % db.engine)
    rid = int(json.loads(answer.split(b"\r\n\r\n", 1)[1])["result_url"].rsplit("/", 1)[1])
    check(db.sql("SELECT result_id FROM verification_jobs") == [[rid]],
          "%s: the pending job is kept" % db.engine)

    service = Service(SERVICE, db, "--workers", "1", port=service.port)
    deadline = time.time() + 300
    while time.time() < deadline and service.result(rid)["state"] == "pending":
        time.sleep(0.1)
    check(service.result(rid)["state"] == "verified", "%s: resumed job verified" % db.engine)
    service.stop()


def iso_ms(text):
    """Milliseconds since the epoch of an ISO time of the API ("YYYY-MM-DDTHH:MM:SS.mmmZ")."""
    moment = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return calendar.timegm(moment.timetuple()) * 1000 + moment.microsecond // 1000


def wake_at_once(folder, base, postgres):
    """An idle worker takes a new job at once, not at its next look at the queue: woken by its
    own instance's writer, and on PostgreSQL by the notice of another instance that took the
    upload. Each job is a forgery rejected at the first row checked, so its verdict follows at
    once; the wait is from the upload's answer to the verdict."""
    db = Database(folder, postgres, "wake")
    back = Service(SERVICE, db, "--workers", "1", "--rate-limit", "0")
    front = Service(SERVICE, db, "--workers", "0", "--rate-limit", "0") if db.postgres else back
    waits = []
    try:
        # The first verification waits for the inputs made at start.
        status, data = front.request("POST", "/api/v1/submissions", with_serial(base, 990299))
        rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
        deadline = time.time() + 120
        while time.time() < deadline and back.result(rid)["state"] == "pending":
            time.sleep(0.05)
        for trial in range(7):
            # Idle: every verdict and its summaries written, and a while more.
            while json.loads(back.request("GET", "/api/v1/health")[1])["queued"] != 0:
                time.sleep(0.02)
            time.sleep(0.3 + 0.05 * trial)
            d = json.loads(with_serial(base, 990300 + trial))
            d["score_details"]["raw_tests"][2]["multicore"]["checksum"] = str(12345 + trial)
            status, data = front.request("POST", "/api/v1/submissions", json.dumps(d))
            answered = time.time()
            rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
            while time.time() - answered < 30 and back.result(rid)["state"] == "pending":
                time.sleep(0.005)
            verdict = back.result(rid)
            waits.append(iso_ms(verdict["verified"]) - answered * 1000
                         if verdict["state"] == "rejected" else 30000)
    finally:
        if front is not back:
            front.stop()
        back.stop()
        db.drop()
    print("%s: a job taken by an idle worker%s after %s ms" %
          (db.engine, " of another instance" if db.postgres else "",
           ", ".join("%.0f" % w for w in waits)))
    # A slow wait or two are the machine's, not the queue's; a sanitizer's build is too slow.
    check(sum(w < 100 for w in waits) >= 4 or SANITIZED,
          "%s: new jobs are not taken at once: %s ms" % (db.engine, waits))


def measurements(document):
    """Each measurement of a document with its row id and thread mode."""
    for tests in ("raw_tests", "real_tests"):
        for row in document["score_details"][tests]:
            for mode in ("multicore", "singlecore"):
                yield row["id"], mode, row[mode]


def wide(base, serial, threads):
    """A run of `threads` threads on a processor of many (every multi-thread checksum forged as
    threads times the one-thread one, which the pointer chase's own rings give away)."""
    d = json.loads(with_serial(base, serial))
    d["cpu"] = "POWER9 (architected), altivec supported"
    d["cpu_cores"] = d["cpu_threads"] = threads
    for tests in ("raw_tests", "real_tests"):
        for row in d["score_details"][tests]:
            one, many = row["singlecore"], row["multicore"]
            many.update(threads=threads, iterations=one["iterations"], seconds=one["seconds"],
                        rate=one["rate"] * threads,
                        checksum=str(int(one["checksum"]) * threads % 2 ** 64))
            many["display_metric"] = one["display_metric"] \
                if row["id"] == "memory_latency" else many["rate"]
    return json.dumps(d, separators=(",", ":"))


def resident_kb(process):
    with open("/proc/%d/status" % process.pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def stop_during_verification(folder, base, postgres):
    """SIGTERM while the heaviest document the service accepts is being verified: the service
    ends within 5 s and the job waits for the next start. A 64-thread document's rings do not
    stay in the service's memory."""
    db = Database(folder, postgres, "stop")
    try:
        stop_in(db, base)
    finally:
        db.drop()


def stop_in(db, base):
    service = Service(SERVICE, db, "--workers", "1")
    status, data = service.request("POST", "/api/v1/submissions", wide(base, 990101, 64))
    check(status == 201, "%s: 64-thread document %d %r" % (db.engine, status, data[:200]))
    rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
    deadline = time.time() + 120
    while time.time() < deadline and service.result(rid)["state"] == "pending":
        time.sleep(0.1)
    before = resident_kb(service.process)
    status, data = service.request("POST", "/api/v1/submissions", wide(base, 990102, 64))
    rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
    while time.time() < deadline and service.result(rid)["state"] == "pending":
        time.sleep(0.1)
    grown = resident_kb(service.process) - before
    print("%s: resident memory after a second 64-thread document: %+d KB" % (db.engine, grown))
    check(grown < 20 * 1024 or SANITIZED, "%s: memory grew %d KB" % (db.engine, grown))

    status, data = service.request("POST", "/api/v1/submissions", heaviest(base, 990103))
    check(status == 201, "%s: heaviest document %d %r" % (db.engine, status, data[:200]))
    rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
    time.sleep(3)  # well into its 45,000 time steps
    begun = time.time()
    service.process.send_signal(signal.SIGTERM)
    service.process.wait(60)
    took = time.time() - begun
    print("%s: SIGTERM during a 50 CPU-s verification: %.2f s" % (db.engine, took))
    check(took < 5, "%s: stopping took %.1f s" % (db.engine, took))
    check(service.process.returncode == 0, "%s: exit status %d" %
          (db.engine, service.process.returncode))
    check(db.sql("SELECT result_id FROM verification_jobs WHERE result_id = %d" % rid) == [[rid]],
          "%s: the job was not handed back" % db.engine)
    check(db.sql("SELECT state FROM results WHERE id = %d" % rid) == [["pending"]],
          "%s: the result is no longer pending" % db.engine)


def kill_during_uploads(db, base):
    """kill -9 while eight clients upload: every 201 survives, the database is whole, and the
    queue resumes after the restart."""
    service = Service(SERVICE, db, "--workers", "1", "--rate-limit", "0", "--client-connections",
                      "0")
    accepted = uploads_until_killed(service, base, clients=8, seconds=1.5)
    print("%s: %d uploads answered 201 before kill -9" % (db.engine, len(accepted)))
    check(len(accepted) > 20, "%s: only %d uploads accepted" % (db.engine, len(accepted)))
    after = state_after_kill(db, accepted)
    check(after["missing"] == 0, "%s: %d accepted results lost" % (db.engine, after["missing"]))
    check(after["integrity"] == "ok", "%s: integrity %s" % (db.engine, after["integrity"]))
    check(after["mismatched"] == 0, "%s: pending results without a job, or the reverse" %
          db.engine)
    check(after["pending"] > 0, "%s: nothing left pending to resume" % db.engine)

    service = Service(SERVICE, db, "--workers", "1", port=service.port)
    deadline = time.time() + 120
    while time.time() < deadline and \
            db.scalar("SELECT COUNT(*) FROM verification_jobs") >= after["pending"]:
        time.sleep(0.2)
    check(db.scalar("SELECT COUNT(*) FROM verification_jobs") < after["pending"],
          "%s: verification did not resume after the restart" % db.engine)
    check(db.scalar("SELECT COUNT(*) FROM results WHERE state NOT IN ('pending', 'verified')")
          == 0, "%s: a true document was not verified" % db.engine)
    service.stop()


class socket_relay:
    """The PostgreSQL server's Unix socket as seen through a folder of our own: every connection
    is relayed to the real socket until `cut`, which closes them all and removes the socket, as a
    server that stops does; `restore` listens again."""

    def __init__(self, server_socket, folder, name):
        self.server_socket, self.path = server_socket, os.path.join(folder, name)
        self.connections, self.lock = [], threading.Lock()
        self.restore()

    def restore(self):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(16)
        threading.Thread(target=self.accept, args=(self.listener,), daemon=True).start()

    def accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(self.server_socket)
            with self.lock:
                self.connections += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        self.listener.close()
        os.unlink(self.path)
        with self.lock:
            for s in self.connections:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.connections = []


def database_outage(db, base, folder):
    """PostgreSQL goes away under a running service: reads and uploads are answered 503 with
    Retry-After, not 500; when it is back, the service serves again without a restart."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(db.postgres).query)
    server_socket = os.path.join(query["host"][0], ".s.PGSQL.%s" % query["port"][0])
    relay_folder = tempfile.mkdtemp(dir=folder)
    relay = socket_relay(server_socket, relay_folder, ".s.PGSQL.%s" % query["port"][0])
    relayed = copy.copy(db)
    relayed.location = db.location.replace(query["host"][0], relay_folder)
    service = Service(SERVICE, relayed, "--workers", "1", "--rate-limit", "0")
    try:
        status, data = service.request("POST", "/api/v1/submissions", with_serial(base, 990001))
        check(status == 201, "outage: upload before %d %r" % (status, data[:200]))
        relay.cut()
        for method, path, body in (("GET", "/api/v1/results?state=any", None),
                                   ("GET", "/r/1", None),
                                   ("POST", "/api/v1/submissions", with_serial(base, 990002))):
            c = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
            c.request(method, path, body=body)
            r = c.getresponse()
            r.read()
            print("outage: %s %s: %d %r" % (method, path, r.status, r.getheader("Retry-After")))
            check(r.status == 503 and r.getheader("Retry-After"),
                  "outage: %s %s answered %d, Retry-After %r" %
                  (method, path, r.status, r.getheader("Retry-After")))
            c.close()
        relay.restore()
        deadline, status = time.time() + 30, 0
        while time.time() < deadline and status != 200:
            status = service.request("GET", "/api/v1/results?state=any")[0]
            time.sleep(0.2)
        check(status == 200, "outage: reads did not recover (%d)" % status)
        status, _ = service.request("POST", "/api/v1/submissions", with_serial(base, 990003))
        check(status == 201, "outage: uploads did not recover (%d)" % status)
    finally:
        service.stop(signal.SIGKILL)
        relay.cut()


def children_cpu_seconds(process):
    """The CPU time of the process's children that have ended (each verification is one)."""
    with open("/proc/%d/stat" % process.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def fill(folder):
    """Writes a file into `folder` until its file system is full."""
    with open(os.path.join(folder, "filler"), "wb") as f:
        try:
            while True:
                f.write(b"\0" * (1 << 20))
                f.flush()
        except OSError:
            pass


def full_disk(folder, g4, postgres):
    """The disk fills while a G4's run is verified (about a CPU-second): the verification is done
    once and only its write is tried again, /api/v1/health answers 503 meanwhile, and once there
    is room the verdict is kept. The database lives on a small tmpfs (PostgreSQL's tables in a
    tablespace there)."""
    engine = "PostgreSQL" if postgres else "SQLite"
    disk = tempfile.mkdtemp(dir=folder)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m,mode=0755", "tmpfs", disk],
                      capture_output=True).returncode != 0:
        print("%s: full disk skipped: no tmpfs can be mounted here" % engine)
        return
    db, tablespace = None, "kestrun_full_%d" % os.getpid()
    try:
        if postgres:
            admin = Database(folder, postgres, "full_admin")
            data = admin.psql("SHOW data_directory")[0][0]
            for path in (folder, disk):  # the server's user reaches its folder
                os.chmod(path, 0o755)
            os.mkdir(os.path.join(disk, "pg"))
            os.chown(os.path.join(disk, "pg"), os.stat(data).st_uid, os.stat(data).st_gid)
            admin.psql("CREATE TABLESPACE %s LOCATION '%s'" % (tablespace,
                                                              os.path.join(disk, "pg")))
            admin.drop()
            db = Database(folder, postgres, "full")
            db.location += "%20-cdefault_tablespace%3D" + tablespace
        else:
            db = Database(disk, name="full")
        log = os.path.join(folder, "full_disk.log")
        service = Service(SERVICE, db, "--workers", "1", log=log)
        try:
            status, data = service.request("POST", "/api/v1/submissions", g4)
            fill(disk)
            check(status == 201, "%s: full disk: upload %d %r" % (engine, status, data[:200]))
            rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
            deadline, health = time.time() + 60, 200
            while time.time() < deadline and health == 200:
                health = service.request("GET", "/api/v1/health")[0]
                time.sleep(0.1)
            check(health == 503, "%s: full disk: health answered %d" % (engine, health))
            time.sleep(3)  # the write is tried again meanwhile
            pending = service.result(rid)["state"]
            os.unlink(os.path.join(disk, "filler"))
            deadline = time.time() + 60
            while time.time() < deadline and service.result(rid)["state"] == "pending":
                time.sleep(0.1)
            result = service.result(rid)
            health = service.request("GET", "/api/v1/health")[0]
            spent = children_cpu_seconds(service.process)
        finally:
            service.stop()
        with open(log) as f:
            failures = sum(1 for line in f if "cannot store the verdict" in line)
        print("%s: full disk during a verdict: %s, %d failed writes, %.2f CPU-s of "
              "verification for a run of %.2f" %
              (engine, result["state"], failures, spent, result["verify_cpu_seconds"] or 0))
        check(pending == "pending" and result["state"] == "verified" and health == 200,
              "%s: full disk: %s then %s, health %d" % (engine, pending, result["state"], health))
        check(failures >= 2, "%s: full disk: %d failed writes" % (engine, failures))
        check(spent < 1.5 * result["verify_cpu_seconds"] + 0.5,
              "%s: full disk: %.2f CPU-s spent verifying a run of %.2f: verified again" %
              (engine, spent, result["verify_cpu_seconds"]))
    finally:
        if db:
            db.drop()
        if postgres:
            Database(folder, postgres, "full_admin").psql("DROP TABLESPACE IF EXISTS " +
                                                          tablespace)
        if subprocess.run(["umount", disk]).returncode != 0:
            subprocess.run(["umount", "-l", disk])


def main():
    folder = tempfile.mkdtemp()
    try:
        subprocess.run([SAMPLE, os.path.join(folder, "sample.json")], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "sample.json")) as f:
            base = f.read()
        command_line(folder)
        subprocess.run([BENCH, "g4-document", os.path.join(folder, "g4.json")], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "g4.json")) as f:
            g4 = f.read()
        databases = [Database(folder)]
        if os.environ.get("KESTRUN_TEST_POSTGRES") and shutil.which("psql"):
            databases.append(Database(folder, os.environ["KESTRUN_TEST_POSTGRES"], "program"))
        else:
            print("PostgreSQL part skipped: KESTRUN_TEST_POSTGRES is not set")
        for db in databases:
            try:
                full_disk(folder, g4, db.postgres)
                drain_and_resume(db, base)
                wake_at_once(folder, base, db.postgres)
                stop_during_verification(folder, base, db.postgres)
                kill_during_uploads(db, base)
                if db.postgres:
                    database_outage(db, base, folder)
            finally:
                db.drop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if problems:
        print("%d problem(s)" % len(problems))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
