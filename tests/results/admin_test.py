#!/usr/bin/env python3
"""kestrun-results admin, the operator's command line, beside a running service: each command and
its refusals, a row per case; an SQLite backup made during a stream of uploads, restored and
served; and a PostgreSQL database dumped and restored with pg_dump and pg_restore as the README
says.

usage: admin_test.py KESTRUN_RESULTS RESULTS_SAMPLE_DOCUMENT

The PostgreSQL part runs when KESTRUN_TEST_POSTGRES names a server (a libpq URI).
"""
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from service_support import Database, Service, with_serial

SERVICE, SAMPLE = sys.argv[1], sys.argv[2]
problems = []
passed = 0


def check(condition, message):
    global passed
    if condition:
        passed += 1
    else:
        problems.append(message)
        print("FAIL:", message, flush=True)


def admin(db, *words):
    run = subprocess.run([SERVICE, "admin", "--db", db.location, *words], capture_output=True,
                         text=True, timeout=120)
    return run.returncode, run.stdout, run.stderr


def wait_for(condition, seconds=60):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def commands(folder, base):
    """Every command once on a service's database while it runs, and the refusals."""
    db = Database(folder, name="commands")
    service = Service(SERVICE, db, "--workers", "1")
    ids = []
    for serial in (1, 2):
        status, data = service.request("POST", "/api/v1/submissions", with_serial(base, serial))
        check(status == 201, "upload %d: %d" % (serial, status))
        ids.append(int(json.loads(data)["result_url"].rsplit("/", 1)[1]))
    check(wait_for(lambda: all(service.result(i)["state"] == "verified" for i in ids)),
          "the two runs were not verified")
    first, second = (str(i) for i in ids)
    missing = os.path.join(folder, "none.db")
    # (words, exit status, text expected in the output or the error)
    cases = [
        (["list"], 0, "%s        verified" % first),
        (["withdraw", first, "--reason", "times divided by 1.9"], 0,
         "run %s withdrawn; 0 open reports closed" % first),
        (["withdraw", first, "--reason", "again"], 1, "withdrawn already"),
        (["withdraw", second], 1, "withdraw needs --reason TEXT"),
        (["withdraw", "x1", "--reason", "r"], 1, 'run "x1" is not a number'),
        (["withdraw", "99", "--reason", "r"], 1, "there is no run 99"),
        (["list", "--state", "withdrawn"], 0, "withdrawn: times divided by 1.9"),
        (["list", "--state", "lost"], 1, "--state must be"),
        (["show", first], 0, "run %s: withdrawn" % first),
        (["restore", first, "--reason", "a mistake"], 0, "run %s restored" % first),
        (["restore", first], 1, "is not withdrawn"),
        (["reverify", second, "--reason", "the ceilings changed"], 0,
         "run %s queued for verification again; it stays verified" % second),
        (["reverify"], 1, "reverify takes one run (or --all)"),
        (["reverify", "--all", "--state", "pending"], 1, "a pending run is in the queue"),
        (["block", "192.0.2.0/24", "--until", "2099-01-01", "--reason", "a flood"], 0,
         "192.0.2.0/24 blocked until 2099-01-01 00:00:00Z"),
        (["block", "2001:db8::1", "--reason", "spam"], 0, "2001:db8::/64 blocked"),
        (["block", "2001:db8::/80", "--reason", "r"], 1, "block a /64 or a shorter prefix"),
        (["block", "192.0.2.1/24", "--reason", "r"], 1, "write 192.0.2.0/24"),
        (["block", "192.0.2.0/24", "--until", "2020-01-01", "--reason", "r"], 1, "has passed"),
        (["block", "192.0.2.0/24", "--until", "2099-02-30", "--reason", "r"], 1,
         "--until needs YYYY-MM-DD"),
        (["block", "192.0.2.0/24"], 1, "block needs --reason"),
        (["blocks"], 0, "192.0.2.0/24             since "),
        (["unblock", "192.0.2.0/24"], 0, "192.0.2.0/24 unblocked"),
        (["unblock", "192.0.2.0/24"], 1, "192.0.2.0/24 is not blocked"),
        (["reports"], 0, ""),
        (["dismiss", "5", "--reason", "r"], 1, "1 of them were not open reports"),
        (["backup"], 1, "backup takes --to FILE"),
        (["actions"], 0, "withdraw run %s: times divided by 1.9" % first),
        (["bogus"], 1, 'unknown command "bogus"'),
        (["list", "--bogus", "x"], 1, 'unknown option "--bogus"'),
        ([], 1, "which command?"),
    ]
    for words, status, expected in cases:
        code, out, err = admin(db, *words)
        text = out if status == 0 else err
        check(code == status and expected in text,
              "admin %s: exit %d, out %r, err %r; expected %d and %r" %
              (" ".join(words), code, out, err, status, expected))
    # The service saw what the commands did, and verified the run again.
    check(wait_for(lambda: service.result(ids[0])["withdrawn"] is None and
                   db.scalar("SELECT COUNT(*) FROM verification_jobs") == 0),
          "run %s was not verified again" % second)
    code, out, _ = admin(db, "actions")
    user = out.splitlines()[0].split()[2] if out else ""
    check(code == 0 and len(out.splitlines()) == 6 and user,
          "actions: six actions, each with its operator: %r" % out)
    service.stop()

    for words, expected in [(["--db", missing, "list"], "no database at " + missing),
                            (["list"], "--db is required")]:
        run = subprocess.run([SERVICE, "admin", *words], capture_output=True, text=True)
        check(run.returncode == 1 and expected in run.stderr and not os.path.exists(missing),
              "admin %s: %r" % (words, run.stderr))
    usage = subprocess.run([SERVICE, "--help"], capture_output=True, text=True).stdout
    for command in ("list", "show", "withdraw", "restore", "reverify", "block", "unblock",
                    "blocks", "reports", "dismiss", "actions", "backup"):
        check("\n  %s " % command in usage, "--help does not name %s" % command)


def uploading(service, base, accepted, stop):
    """Unique documents from four clients until `stop`; each 201 lands in `accepted`."""
    def client(n):
        serial = (n + 1) * 1000000
        while not stop.is_set():
            serial += 1
            status, data = service.request("POST", "/api/v1/submissions",
                                           with_serial(base, serial))
            if status == 201:
                accepted.append(int(json.loads(data)["result_url"].rsplit("/", 1)[1]))
    threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    return threads


def sqlite_backup(folder, base):
    """A backup while uploads stream in holds every run answered 201 before it began; restored
    as a file of its own, it passes the integrity check and a service starts on it."""
    db = Database(folder, name="live")
    service = Service(SERVICE, db, "--workers", "0", "--rate-limit", "0",
                      "--client-queue", "0")
    accepted, stop = [], threading.Event()
    threads = uploading(service, base, accepted, stop)
    check(wait_for(lambda: len(accepted) >= 40), "uploads did not start")
    before = list(accepted)
    backup = os.path.join(folder, "backup.db")
    started = time.time()
    code, out, err = admin(db, "backup", "--to", backup)
    took = time.time() - started
    time.sleep(0.3)
    stop.set()
    for t in threads:
        t.join()
    service.stop()
    check(code == 0 and "backed up to" in out, "backup: %d %r %r" % (code, out, err))
    check(not os.path.exists(backup + ".partial") and not os.path.exists(backup + "-wal"),
          "the backup left a partial copy or a log beside it")
    check(len(accepted) > len(before), "no upload was answered during the backup")
    print("backup: %d runs answered 201 before it, %d in all; it took %.2f s" %
          (len(before), len(accepted), took))

    restored = Database(folder, name="restored")
    shutil.copyfile(backup, restored.location)
    check(restored.scalar("PRAGMA integrity_check") == "ok", "the restored copy is not intact")
    kept = {row[0] for row in restored.sql("SELECT id FROM results")}
    check(all(i in kept for i in before),
          "%d runs answered before the backup are missing" % sum(i not in kept for i in before))
    again = Service(SERVICE, restored, "--workers", "0")
    check(all(again.result(i) is not None for i in before[:: max(1, len(before) // 20)]),
          "the service on the restored copy does not serve the runs")
    check(again.request("GET", "/")[0] == 200, "the restored service's front page")
    again.stop()


def postgres_dump_and_restore(folder, base, server):
    """The README's pg_dump and pg_restore, against the throw-away server: the restored database
    serves every run. The backup command points there instead."""
    binaries = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
    if not binaries:
        check(False, "no PostgreSQL client programs under /usr/lib/postgresql")
        return
    tools = binaries[-1]
    db = Database(folder, postgres=server, name="dump")
    service = Service(SERVICE, db, "--workers", "0")
    ids = []
    for serial in (1, 2, 3):
        status, data = service.request("POST", "/api/v1/submissions", with_serial(base, serial))
        ids.append(int(json.loads(data)["result_url"].rsplit("/", 1)[1]))
    code, _, err = admin(db, "withdraw", str(ids[0]), "--reason", "before the dump")
    check(code == 0, "withdraw on PostgreSQL: %r" % err)
    code, _, err = admin(db, "backup", "--to", os.path.join(folder, "pg.db"))
    check(code == 1 and "pg_dump" in err, "backup on PostgreSQL: %r" % err)

    dump = os.path.join(folder, "kestrun.dump")
    subprocess.run([tools + "/pg_dump", "-Fc", "-n", db.schema, "-f", dump, server],
                   check=True, capture_output=True)
    service.stop()
    target = "kestrun_restore_%d" % os.getpid()
    db.psql("DROP DATABASE IF EXISTS %s" % target)
    db.psql("CREATE DATABASE %s" % target)
    parts = urllib.parse.urlsplit(server)
    restored_uri = urllib.parse.urlunsplit(parts._replace(path="/" + target))
    try:
        subprocess.run([tools + "/pg_restore", "-d", restored_uri, dump], check=True,
                       capture_output=True)
        restored = Database(folder, postgres=restored_uri, kept=db.schema[len("kestrun_"):])
        again = Service(SERVICE, restored, "--workers", "0")
        results = [again.result(i) for i in ids]
        check(all(r is not None for r in results), "a run is missing after pg_restore")
        check(results[0] is not None and results[0]["state"] == "withdrawn",
              "the withdrawal did not survive the dump")
        again.stop()
    finally:
        db.psql("DROP DATABASE IF EXISTS %s" % target)
        db.drop()


def main():
    folder = tempfile.mkdtemp(prefix="kestrun_admin_")
    try:
        sample = os.path.join(folder, "sample.json")
        subprocess.run([SAMPLE, sample], check=True, capture_output=True)
        with open(sample) as f:
            base = f.read()
        commands(folder, base)
        sqlite_backup(folder, base)
        server = os.environ.get("KESTRUN_TEST_POSTGRES")
        if server:
            postgres_dump_and_restore(folder, base, server)
        else:
            print("KESTRUN_TEST_POSTGRES is not set: pg_dump and pg_restore not tried")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("%d passed, %d failed" % (passed, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
