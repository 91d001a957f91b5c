#!/usr/bin/env python3
"""kestrun-results as a program: its command line, draining on SIGTERM with the queue kept for the
next start, and kill -9 in the middle of a stream of uploads.

usage: program_test.py KESTRUN_RESULTS RESULTS_SAMPLE_DOCUMENT

The database tests run on SQLite and, when KESTRUN_TEST_POSTGRES names a server (a libpq URI),
on PostgreSQL in a schema of their own (made and dropped with psql).
"""
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

SERVICE, SAMPLE = sys.argv[1], sys.argv[2]
problems = []


def check(condition, message):
    if not condition:
        problems.append(message)
        print("FAIL:", message, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sqlite:
    name = "sqlite"

    def __init__(self, folder):
        self.location = os.path.join(folder, "results.db")

    def sql(self, query):
        with sqlite3.connect(self.location) as db:
            return [list(row) for row in db.execute(query)]

    def drop(self):
        pass


class Postgres:
    name = "postgres"

    def __init__(self, server):
        self.server = server
        self.schema = "kestrun_program_%d" % os.getpid()
        self.psql("CREATE SCHEMA " + self.schema)
        self.location = server + ("&" if "?" in server else "?") + \
            "options=-csearch_path%3D" + self.schema

    def psql(self, query, uri=None):
        out = subprocess.run(["psql", "-X", "-At", "-F", "|", "-v", "ON_ERROR_STOP=1",
                              uri or self.server, "-c", query],
                             capture_output=True, text=True, check=True).stdout
        return [line.split("|") for line in out.splitlines() if line]

    def sql(self, query):
        return [[int(v) if v.lstrip("-").isdigit() else v for v in row]
                for row in self.psql(query, self.location)]

    def drop(self):
        self.psql("DROP SCHEMA IF EXISTS %s CASCADE" % self.schema)


class Service:
    def __init__(self, db, port, *options):
        self.port = port
        self.process = subprocess.Popen(
            [SERVICE, "--db", db.location, "--listen", "127.0.0.1:%d" % port, *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                if self.request("GET", "/api/v1/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the service did not start")

    def request(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request(method, path, body=body, headers={"Content-Type": "application/json"})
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
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode


def document(base, serial):
    return base.replace('"duration_ms":80000', '"duration_ms":%d' % (100000 + serial))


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
    port = free_port()
    service = Service(db, port, "--workers", "0")
    body = document(base, 1).encode()
    s = socket.create_connection(("127.0.0.1", port))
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
          (db.name, answer[:100]))
    check(service.stop() == 0, "%s: exit status after SIGTERM" % db.name)
    rid = json.loads(answer.split(b"\r\n\r\n", 1)[1])["result_url"].rsplit("/", 1)[1]
    check(db.sql("SELECT result_id FROM verification_jobs") == [[int(rid)]],
          "%s: the pending job is kept" % db.name)

    service = Service(db, port, "--workers", "1")
    deadline = time.time() + 300
    while time.time() < deadline and service.result(int(rid))["state"] == "pending":
        time.sleep(0.1)
    check(service.result(int(rid))["state"] == "verified", "%s: resumed job verified" % db.name)
    service.stop()


def kill_during_uploads(db, base):
    """kill -9 while eight clients upload: every 201 survives, the database is whole, and the
    queue resumes after the restart."""
    port = free_port()
    service = Service(db, port, "--workers", "1", "--rate-limit", "0")
    accepted, lock, stop = [], threading.Lock(), threading.Event()

    def client(n):
        serial = n * 100000
        while not stop.is_set():
            serial += 1
            try:
                status, data = service.request("POST", "/api/v1/submissions",
                                               document(base, serial))
            except OSError:
                return
            if status == 201:
                with lock:
                    accepted.append(int(json.loads(data)["result_url"].rsplit("/", 1)[1]))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    service.process.kill()
    service.process.wait()
    stop.set()
    for t in threads:
        t.join()
    check(len(accepted) > 20, "%s: only %d uploads accepted before the kill" %
          (db.name, len(accepted)))
    print("%s: %d uploads answered 201 before kill -9" % (db.name, len(accepted)))

    kept = {row[0] for row in db.sql("SELECT id FROM results")}
    check(all(rid in kept for rid in accepted), "%s: %d accepted results lost" %
          (db.name, len([r for r in accepted if r not in kept])))
    if db.name == "sqlite":
        check(db.sql("PRAGMA integrity_check") == [["ok"]], "sqlite: integrity check")
        check(db.sql("PRAGMA foreign_key_check") == [], "sqlite: foreign keys")
    mismatched = db.sql("SELECT COUNT(*) FROM results r WHERE (r.state = 'pending') <> "
                        "EXISTS (SELECT 1 FROM verification_jobs j WHERE j.result_id = r.id)")
    check(mismatched == [[0]], "%s: pending results without a job, or the reverse" % db.name)
    pending = db.sql("SELECT COUNT(*) FROM verification_jobs")[0][0]
    check(pending > 0, "%s: nothing left pending to resume" % db.name)

    service = Service(db, port, "--workers", "1")
    deadline = time.time() + 120
    while time.time() < deadline and db.sql("SELECT COUNT(*) FROM verification_jobs")[0][0] >= pending:
        time.sleep(0.2)
    check(db.sql("SELECT COUNT(*) FROM verification_jobs")[0][0] < pending,
          "%s: verification did not resume after the restart" % db.name)
    check(db.sql("SELECT COUNT(*) FROM results WHERE state NOT IN ('pending', 'verified')") == [[0]],
          "%s: a true document was not verified" % db.name)
    service.stop()


def main():
    folder = tempfile.mkdtemp()
    try:
        subprocess.run([SAMPLE, os.path.join(folder, "sample.json")], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "sample.json")) as f:
            base = f.read()
        command_line(folder)
        databases = [Sqlite(folder)]
        if os.environ.get("KESTRUN_TEST_POSTGRES") and shutil.which("psql"):
            databases.append(Postgres(os.environ["KESTRUN_TEST_POSTGRES"]))
        else:
            print("PostgreSQL part skipped: KESTRUN_TEST_POSTGRES is not set")
        for db in databases:
            try:
                drain_and_resume(db, base)
                kill_during_uploads(db, base)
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
