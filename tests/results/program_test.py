#!/usr/bin/env python3
"""kestrun-results as a program: its command line and its reference run, draining on SIGTERM with
the queue kept for the next start (also in the middle of the longest verification it takes), one
run read through its JSON and CSV in the words of the README's vocabulary, its memory after a
document of many threads, kill -9 in the middle of a stream of uploads, a disk that fills while a
verdict is written, an idle worker that takes a new job at once (on PostgreSQL, one queued by
another instance), a PostgreSQL server that goes away under it and comes back, and what an
operator's tools read: the metrics (checked by promtool, from Debian's prometheus package) and
the access log.

usage: program_test.py KESTRUN_RESULTS RESULTS_SAMPLE_DOCUMENT RESULTS_BENCH

The database parts run on SQLite and, when KESTRUN_TEST_POSTGRES names a server (a libpq URI),
on PostgreSQL in a schema of their own (made and dropped with psql).
"""
import calendar
import copy
import csv
import datetime
import http.client
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from service_support import (Database, Service, children_of, free_port, heaviest, read_metrics,
                             running, scrape, state_after_kill, uploads_until_killed,
                             verifications_of, with_serial)

SERVICE, SAMPLE, BENCH = sys.argv[1], sys.argv[2], sys.argv[3]
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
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


def bad_references(db, rid):
    """A reference run that is not there, or not verified, stops the start with one line that
    says why, and exit status 2."""
    for reference, reason in ((rid, "run %d is pending, not verified; name a verified run" % rid),
                              (rid + 1000, "there is no run %d" % (rid + 1000))):
        run = subprocess.run([SERVICE, "--db", db.location, "--listen", "127.0.0.1:%d" %
                              free_port(), "--reference-run", str(reference)],
                             capture_output=True, text=True, timeout=60)
        expected = "kestrun-results: --reference-run %d: %s" % (reference, reason)
        check(run.returncode == 2 and run.stderr == expected + "\n",
              "%s: --reference-run %d: status %d, stderr %r, expected %r" %
              (db.engine, reference, run.returncode, run.stderr, expected))


def drain_and_resume(db, base, vocabulary_too):
    """SIGTERM while a request is half sent: it is still answered; the job left pending is
    verified after the next start. Then (`vocabulary_too`) the verified run is the reference run
    of one more start, which reads it through JSON and CSV."""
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
    bad_references(db, rid)

    service = Service(SERVICE, db, "--workers", "1", port=service.port)
    deadline = time.time() + 300
    while time.time() < deadline and service.result(rid)["state"] == "pending":
        time.sleep(0.1)
    check(service.result(rid)["state"] == "verified", "%s: resumed job verified" % db.engine)
    service.stop()

    if not vocabulary_too:
        return
    log_path = os.path.join(tempfile.gettempdir(), "reference-%d.log" % os.getpid())
    if os.path.exists(log_path):
        os.remove(log_path)
    service = Service(SERVICE, db, "--workers", "1", "--reference-run", str(rid),
                      port=service.port, log=log_path)
    try:
        one_vocabulary(service, base, rid)
    finally:
        service.stop()
        with open(log_path) as log:
            said = log.read()
        os.unlink(log_path)
    check("headline figures are relative to run %d (" % rid in said,
          "%s: the log does not name the reference run: %r" % (db.engine, said))


def readme_tables(heading):
    """The tables of the README's section that starts with `heading`, each a list of rows of
    cells, its heading row first."""
    with open(README) as f:
        text = f.read()
    section = text[text.index("\n" + heading):].split("\n", 2)[2]
    section = section[:section.find("\n#")]
    tables, rows = [], []
    for line in section.splitlines() + [""]:
        if line.startswith("|"):
            if set(line) - set("|-"):
                rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            tables.append(rows)
            rows = []
    return tables


def names(cell):
    """The names written in backticks in a cell of the README."""
    return re.findall(r"`([^`]+)`", cell)


class Missing:
    def __repr__(self):
        return "missing"


MISSING = Missing()


def at(value, dotted):
    """The member of JSON `value` at the dotted path, or MISSING."""
    for part in dotted.split("."):
        if not isinstance(value, dict) or part not in value:
            return MISSING
        value = value[part]
    return value


def stated_nothing(base, serial):
    """The sample run on a machine whose system stated nothing, so that the program stood its
    values in, and every measurement took twice as long."""
    d = json.loads(with_serial(base, serial))
    d["model"] = d["cpu"]
    d["memory_mb"] = d["l1_cache_kb"] = d["l2_cache_kb"] = d["l3_cache_kb"] = 1
    d["score_details"]["system_environment"]["kernel"] = d["operating_system"]
    for tests in ("raw_tests", "real_tests"):
        for row in d["score_details"][tests]:
            for mode in ("multicore", "singlecore"):
                m = row[mode]
                m["seconds"] *= 2
                m["rate"] /= 2
                m["display_metric"] = m["display_metric"] * 2 \
                    if row["id"] == "memory_latency" else m["rate"]
    return json.dumps(d, separators=(",", ":"))


def one_vocabulary(service, base, reference):
    """The reference run and a run twice as slow whose machine stated nothing, read through the
    JSON and CSV answers: the names, units and words of the README's "One vocabulary" tables,
    null and empty where the program stood values in, and compare.csv's factors against the
    first run."""
    words, tests, unstated = readme_tables("### One vocabulary")
    table = {row[0]: dict(zip(words[0], row)) for row in words[1:]}
    units = {names(row[1])[0]: row[2] for row in tests[1:]}

    def name(what, where):
        return names(table[what][where])

    begun = time.time()
    status, data = service.request("POST", "/api/v1/submissions", stated_nothing(base, 2))
    check(status == 201, "vocabulary: upload %d %r" % (status, data[:200]))
    bare = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
    deadline = time.time() + 300
    while time.time() < deadline and service.result(bare)["state"] == "pending":
        time.sleep(0.1)
    runs = {rid: service.result(rid) for rid in (reference, bare)}
    check(runs[bare]["state"] == "verified", "vocabulary: the second run is %s" %
          runs[bare]["state"])
    document = runs[reference]["document"]
    rows = {int(r["id"]): r for r in csv.DictReader(io.StringIO(
        service.request("GET", "/api/v1/results.csv")[1].decode()))}

    def same(what, json_value, csv_value, where):
        check(json_value is not MISSING and json_value is not None and
              str(json_value) == csv_value,
              "vocabulary: %s: JSON %r, CSV %r (%s)" % (what, json_value, csv_value, where))

    one = runs[reference]
    same("workload suite", at(one, name("Workload suite", "JSON")[0]),
         rows[reference].get(name("Workload suite", "CSV")[0]), document["workload_suite"])
    check(one["workload_suite"] == document["workload_suite"], "vocabulary: workload suite")
    kernel = name("Extended Instructions kernel", "JSON")
    same("Extended Instructions kernel", at(one, kernel[0]),
         rows[reference].get(name("Extended Instructions kernel", "CSV")[0]), kernel[1:])
    check(at(one, kernel[0]) in kernel[1:], "vocabulary: kernel %r" % at(one, kernel[0]))
    same("Linux kernel", at(one, name("Linux kernel", "JSON")[0]),
         rows[reference].get(name("Linux kernel", "CSV")[0]),
         document["score_details"]["system_environment"]["kernel"])
    check(at(one, name("Linux kernel", "JSON")[0]) ==
          document["score_details"]["system_environment"]["kernel"], "vocabulary: Linux kernel")

    # Every figure by its JSON path and CSV column, with its unit, as the document has it.
    suites, threads = name("Suite", "JSON"), name("Thread mode", "JSON")
    check(suites == name("Suite", "CSV") and threads == name("Thread mode", "CSV") and
          name("Suite", "Queries") == ["suite"] + suites and
          name("Thread mode", "Queries") == ["threads"] + threads,
          "vocabulary: suites %s, thread modes %s" % (suites, threads))
    figure_json, unit_json = name("Figure", "JSON")
    figure_csv, = name("Figure", "CSV")
    factor_json, factor_csv = name("Factor against the first run", "JSON")[0], \
        name("Factor against the first run", "CSV")[0]
    mean_json, mean_csv = name("Geometric mean against the first run", "JSON")[0], \
        name("Geometric mean against the first run", "CSV")[0]
    compared = json.loads(service.request(
        "GET", "/api/v1/compare?ids=%d,%d" % (reference, bare))[1])["runs"]
    compare_csv = list(csv.DictReader(io.StringIO(service.request(
        "GET", "/api/v1/compare.csv?ids=%d,%d" % (reference, bare))[1].decode())))
    checked = 0
    for s, suite in enumerate(suites):
        for r, row in enumerate(document["score_details"][("raw_tests", "real_tests")[s]]):
            test = row["id"]
            for t, mode in enumerate(threads):
                fill = {"<suite>": suite, "<test>": test, "<threads>": mode,
                        "<unit>": units.get(test, "?")}

                def named(template):
                    for part, word in fill.items():
                        template = template.replace(part, word)
                    return template

                value = row[("multicore", "singlecore")[t]]["display_metric"]
                where = named(figure_json)
                check(at(one, where) == value and
                      float(rows[reference].get(named(figure_csv), "nan")) == value,
                      "vocabulary: %s is %r in JSON, %r in CSV column %s, %r in the document" %
                      (where, at(one, where), rows[reference].get(named(figure_csv)),
                       named(figure_csv), value))
                check(at(one, named(unit_json)) == units.get(test) == row["unit"],
                      "vocabulary: %s is %r, the README says %r" %
                      (named(unit_json), at(one, named(unit_json)), units.get(test)))
                # Twice the time: half as fast on every figure, Memory Latency's too.
                for place, factor in enumerate((1.0, 0.5)):
                    in_json = at(compared[place], named(factor_json))
                    in_csv = float(compare_csv[place].get(named(factor_csv)) or "nan")
                    check(in_json == in_csv and abs(in_json - factor) < 1e-6,
                          "vocabulary: run %d: %s %r, CSV %s %r, not %s" %
                          (place + 1, named(factor_json), in_json, named(factor_csv), in_csv,
                           factor))
                checked += 1
            if r == 0:
                for place, factor in enumerate((1.0, 0.5)):
                    in_json = at(compared[place], named(mean_json))
                    in_csv = float(compare_csv[place].get(named(mean_csv)) or "nan")
                    check(in_json == in_csv and abs(in_json - factor) < 1e-6,
                          "vocabulary: run %d: %s %r, CSV %r" %
                          (place + 1, named(mean_json), in_json, in_csv))
    check(checked == 44 and set(units) == {row["id"] for row in
                                           document["score_details"]["raw_tests"]},
          "vocabulary: %d figures, tests %s" % (checked, sorted(units)))
    check(list(compare_csv[0])[:len(rows[reference])] == list(rows[reference]),
          "vocabulary: compare.csv does not begin with the columns of results.csv")

    # The query's words, older ones too, and a figure in a list with its unit.
    workload = name("Workload suite", "Queries")[0]
    for query in ("%s=%s&row=primes&suite=%s&threads=%s" %
                  (workload, document["workload_suite"], suites[0], threads[1]),
                  "workload=%s&row=primes&tests=raw&mode=singlecore" %
                  document["workload_suite"]):
        status, data = service.request("GET", "/api/v1/results?" + query)
        items = {item["id"]: item for item in json.loads(data)["results"]} \
            if status == 200 else {}
        primes = document["score_details"]["raw_tests"][3]
        check(items.get(reference, {}).get("figure") == primes["singlecore"]["display_metric"]
              and items[reference].get("unit") == units["primes"],
              "vocabulary: /api/v1/results?%s: %d %r" % (query, status, items.get(reference)))
    ranked = json.loads(service.request("GET", "/api/v1/rankings")[1])["rankings"]["primes"]
    check(ranked and all(p["unit"] == units["primes"] for p in ranked),
          "vocabulary: a ranking's medians without their unit: %r" % ranked)
    check(at(one, "standing.headline.%s.%s" % (suites[0], threads[0])) == 1.0 and
          abs(at(runs[bare], "standing.headline.%s.%s" % (suites[1], threads[1])) - 0.5) < 1e-6,
          "vocabulary: headline figures %r" % [r["standing"]["headline"] for r in runs.values()])

    # What the machine did not state: null in JSON, empty in CSV; the reference's stated caches
    # and memory as stated.
    for gap in unstated[1:]:
        for path in names(gap[3]):
            check(at(runs[bare], path) is None, "vocabulary: %s of a run that did not state it "
                  "is %r" % (path, at(runs[bare], path)))
        for column in names(gap[4]):
            check(rows[bare].get(column) == "", "vocabulary: CSV %s of a run that did not "
                  "state it is %r" % (column, rows[bare].get(column)))
    check([at(one, "machine.%s" % m) for m in ("memory_mb", "l1_cache_kb", "l2_cache_kb",
                                               "l3_cache_kb")] ==
          [document["memory_mb"], document["l1_cache_kb"], document["l2_cache_kb"], None],
          "vocabulary: the reference's machine %r" % one["machine"])
    page = service.request("GET", "/r/%d" % bare)[1].decode()
    check("<th>Linux kernel</th><td>not reported</td>" in page and "<th>Kernel</th>" not in page,
          "vocabulary: the run page's kernels")
    print("vocabulary: %d figures and their factors read through JSON and CSV in %.1f s" %
          (checked, time.time() - begun))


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
    """A verification that stops making progress (here SIGSTOP) is ended and its job taken
    again. SIGTERM while the heaviest document the service accepts is being verified: the service
    ends within 5 s, its verifier process and the verification with it, and the job waits for
    the next start. A 64-thread document's rings do not stay in the service's memory."""
    db = Database(folder, postgres, "stop")
    try:
        log = os.path.join(folder, "stop-%s.log" % db.engine)
        stop_in(db, base, log)
    finally:
        db.drop()


def stop_in(db, base, log):
    service = Service(SERVICE, db, "--workers", "1", log=log)
    status, data = service.request("POST", "/api/v1/submissions", wide(base, 990101, 64))
    check(status == 201, "%s: 64-thread document %d %r" % (db.engine, status, data[:200]))
    rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
    deadline = time.time() + 120
    while time.time() < deadline and service.result(rid)["state"] == "pending":
        time.sleep(0.1)
    # A second such document only to see the memory come back: under a sanitizer, whose
    # quarantine keeps what was freed, there is nothing to see, and its verification is the
    # first one's code again.
    if not SANITIZED:
        before = resident_kb(service.process)
        status, data = service.request("POST", "/api/v1/submissions", wide(base, 990102, 64))
        rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
        while time.time() < deadline and service.result(rid)["state"] == "pending":
            time.sleep(0.1)
        grown = resident_kb(service.process) - before
        print("%s: resident memory after a second 64-thread document: %+d KB" % (db.engine, grown))
        check(grown < 20 * 1024, "%s: memory grew %d KB" % (db.engine, grown))

    status, data = service.request("POST", "/api/v1/submissions", heaviest(base, 990103))
    check(status == 201, "%s: heaviest document %d %r" % (db.engine, status, data[:200]))
    rid = int(json.loads(data)["result_url"].rsplit("/", 1)[1])
    time.sleep(3)  # well into its 45,000 time steps
    stuck = verifications_of(service.process.pid)
    check(len(stuck) == 1, "%s: verifications under way: %r" % (db.engine, stuck))
    # Forked from a process of one thread, a verification can inherit no lock held by another
    # (ThreadSanitizer's runtime keeps a thread of its own there, and locks around its forks).
    for pid in children_of(service.process.pid):
        with open("/proc/%d/status" % pid) as f:
            threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
        check(threads == 1 or SANITIZED, "%s: the verifier process has %d threads" %
              (db.engine, threads))
    for pid in stuck:
        os.kill(pid, signal.SIGSTOP)
    deadline = time.time() + 60
    while time.time() < deadline and verifications_of(service.process.pid) in (stuck, set()):
        time.sleep(0.1)
    with open(log) as f:
        ended = f.read().count("used no CPU time")
    check(ended == 1 and verifications_of(service.process.pid) - stuck,
          "%s: a stuck verification ended %d time(s), its job not taken again" % (db.engine, ended))
    time.sleep(1)
    left = children_of(service.process.pid) | verifications_of(service.process.pid)
    begun = time.time()
    service.process.send_signal(signal.SIGTERM)
    service.process.wait(60)
    took = time.time() - begun
    print("%s: SIGTERM during a 50 CPU-s verification: %.2f s" % (db.engine, took))
    check(took < 5, "%s: stopping took %.1f s" % (db.engine, took))
    check(service.process.returncode == 0, "%s: exit status %d" %
          (db.engine, service.process.returncode))
    check(not any(running(pid) for pid in left), "%s: left running: %r" % (db.engine, left))
    check(db.sql("SELECT result_id FROM verification_jobs WHERE result_id = %d" % rid) == [[rid]],
          "%s: the job was not handed back" % db.engine)
    check(db.sql("SELECT state FROM results WHERE id = %d" % rid) == [["pending"]],
          "%s: the result is no longer pending" % db.engine)


def kill_during_uploads(db, base):
    """kill -9 while eight clients upload: every 201 survives, the database is whole, the
    verifier process does not outlive the service, and the queue resumes after the restart."""
    service = Service(SERVICE, db, "--workers", "1", "--rate-limit", "0", "--client-connections",
                      "0")
    verifier = children_of(service.process.pid)
    accepted = uploads_until_killed(service, base, clients=8, seconds=1.5)
    deadline = time.time() + 10
    while time.time() < deadline and any(running(pid) for pid in verifier):
        time.sleep(0.1)
    check(len(verifier) == 1 and not any(running(pid) for pid in verifier),
          "%s: the verifier process %r outlived kill -9" % (db.engine, verifier))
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


ACCESS_FIELDS = ["time", "client", "peer", "method", "target", "status", "bytes", "seconds",
                 "route", "referer", "user_agent"]


def request_from(port, source, method, path, body=None, headers=()):
    """One request on a connection from `source`: (status, body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    c.request(method, path, body=body, headers=dict(headers))
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def checked_metrics(engine, port):
    """The metrics, after promtool's check of their text."""
    status, content_type, text = scrape(port)
    check(status == 200 and content_type.startswith("text/plain; version=0.0.4"),
          "%s: metrics answered %d, %s" % (engine, status, content_type))
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True)
    check(lint.returncode == 0, "%s: promtool: %s%s" % (engine, lint.stdout, lint.stderr))
    return read_metrics(text)


def value(metrics, name, **labels):
    return metrics.get((name, tuple(sorted(labels.items()))))


def answered_in_all(metrics):
    return sum(v for k, v in metrics.items() if k[0] == "kestrun_http_requests_total")


def metrics_and_access_log(db, base, folder):
    """A table of submissions, requests named by the trusted proxy and by others, connections
    over the cap, and a job queued: the metrics count each (promtool finds no fault in their
    text), and the access log has a line per answer that names the client as the rate limit
    does. SIGHUP opens the log afresh after a rotation; the next start's worker verifies the run
    and the metrics count the verdict."""
    log_path = os.path.join(folder, "access-%s.log" % db.engine)
    port = free_port()
    service = Service(SERVICE, db, "--workers", "0", "--rate-limit", "5", "--trusted-proxy",
                      "127.0.0.1", "--metrics-listen", "127.0.0.1:%d" % port,
                      "--access-log", log_path)
    d = json.loads(with_serial(base, 770001))
    d["operating_system"] = "another text, the same measurements"
    copied = json.dumps(d)
    # What each submission is answered, in order (the rate limit's five tokens go first, so the
    # last is over it); every one named by the trusted proxy as coming from 198.51.100.7.
    submissions = [
        ("kept", with_serial(base, 770001), 201),
        ("the same bytes", with_serial(base, 770001), 200),
        ("a copy", copied, 409),
        ("not JSON", "{", 400),
        ("a failed check", "{}", 422),
        ("too large", " " * 131073, 413),
        ("over the rate limit", with_serial(base, 770002), 429),
    ]
    try:
        for name, body, expected in submissions:
            status, data = request_from(service.port, "127.0.0.1", "POST", "/api/v1/submissions",
                                        body, [("X-Forwarded-For", "198.51.100.7")])
            check(status == expected, "%s: submission %s answered %d %r, expected %d" %
                  (db.engine, name, status, data[:200], expected))
        # The client as the rate limit sees it: the trusted proxy's last forwarded address,
        # and anyone else's own.
        clients = [("127.0.0.1", "203.0.113.5, 198.51.100.8", "198.51.100.8"),
                   ("127.0.0.2", "198.51.100.9", "127.0.0.2"),
                   ("127.0.0.3", None, "127.0.0.3")]
        for source, forwarded, _ in clients:
            request_from(service.port, source, "GET", "/api/v1/health",
                         headers=[("X-Forwarded-For", forwarded)] if forwarded else [])
        check(request_from(service.port, "127.0.0.1", "GET", "/metrics")[0] == 404,
              "%s: /metrics served on the public address" % db.engine)
        check(request_from(port, "127.0.0.1", "GET", "/")[0] == 404,
              "%s: the metrics address serves more than /metrics" % db.engine)

        held = [socket.create_connection(("127.0.0.1", service.port),
                                         source_address=("127.0.0.4", 0)) for _ in range(9)]
        held[-1].settimeout(5)
        check(held[-1].recv(1) == b"", "%s: the ninth connection was not closed" % db.engine)
        m = checked_metrics(db.engine, port)
        for s in held:
            s.close()

        for code in ("200", "201", "400", "403", "409", "411", "413", "422", "429", "503"):
            expected = sum(1 for _, _, status in submissions if str(status) == code)
            for name, labels in (("kestrun_submissions_total", {}),
                                 ("kestrun_http_requests_total",
                                  {"method": "POST", "route": "/api/v1/submissions"})):
                got = value(m, name, code=code, **labels)
                check(got == expected or (got is None and expected == 0 and labels),
                      "%s: %s %s %s: %r, expected %d" % (db.engine, name, labels, code, got,
                                                          expected))
        check(value(m, "kestrun_http_requests_total", method="", route="none", code="404") == 1,
              "%s: the unrouted 404" % db.engine)
        check(value(m, "kestrun_http_open_connections") == 8,
              "%s: open connections %r" % (db.engine, value(m, "kestrun_http_open_connections")))
        check(value(m, "kestrun_http_connections_refused_total", cap="client") == 1 and
              value(m, "kestrun_http_connections_refused_total", cap="all") == 0,
              "%s: connections refused" % db.engine)
        check(value(m, "kestrun_verification_queue_jobs") == 1 and
              0 < value(m, "kestrun_verification_queue_reference_cpu_seconds") <= 60,
              "%s: queue %r jobs, %r CPU-s" % (db.engine, value(m, "kestrun_verification_queue_jobs"),
                                               value(m, "kestrun_verification_queue_reference_cpu_seconds")))
        # Each route's latency histogram counts its answers, its buckets never fall.
        answered = {}
        for (name, labels), n in m.items():
            if name == "kestrun_http_requests_total":
                route = tuple(p for p in labels if p[0] != "code")
                answered[route] = answered.get(route, 0) + n
        for (name, labels), n in m.items():
            if name != "kestrun_http_request_duration_seconds_count":
                continue
            buckets = sorted((float(dict(k[1])["le"]), v) for k, v in m.items()
                             if k[0] == "kestrun_http_request_duration_seconds_bucket" and
                             tuple(p for p in k[1] if p[0] != "le") == labels)
            check(n == answered.get(labels, 0) and buckets[-1] == (float("inf"), n) and
                  all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:])),
                  "%s: histogram of %s: %d answers, %r" % (db.engine, labels, n, buckets))

        # The log is written out within a tenth of a second.
        lines, deadline = [], time.time() + 10
        while len(lines) < answered_in_all(m) and time.time() < deadline:
            time.sleep(0.05)
            with open(log_path) as f:
                lines = [json.loads(line) for line in f]
        check(all(list(line) == ACCESS_FIELDS for line in lines),
              "%s: access log fields %r" % (db.engine, lines[:1]))
        logged = {}
        for line in lines:
            key = (line["method"] if line["route"] != "none" else "", line["route"],
                   str(line["status"]))
            logged[key] = logged.get(key, 0) + 1
        counted = {(dict(k[1])["method"], dict(k[1])["route"], dict(k[1])["code"]): v
                   for k, v in m.items() if k[0] == "kestrun_http_requests_total"}
        check(logged == counted, "%s: access log %r, metrics %r" % (db.engine, logged, counted))
        posted = [line["client"] for line in lines if line["route"] == "/api/v1/submissions"]
        check(posted == ["198.51.100.7"] * len(submissions),
              "%s: submitting clients logged %r" % (db.engine, posted))
        health = [(line["peer"], line["client"]) for line in lines
                  if line["route"] == "/api/v1/health"][-len(clients):]
        check(health == [(source, client) for source, _, client in clients],
              "%s: health clients logged %r" % (db.engine, health))

        os.rename(log_path, log_path + ".1")
        service.process.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while not os.path.exists(log_path) and time.time() < deadline:
            time.sleep(0.02)
        service.request("GET", "/api/v1/health")
        logged, deadline = [], time.time() + 10
        while not logged and time.time() < deadline:
            time.sleep(0.05)
            with open(log_path) as f:
                logged = f.readlines()
        check(len(logged) == 1, "%s: %d lines logged after SIGHUP" % (db.engine, len(logged)))
    finally:
        check(service.stop() == 0, "%s: exit status with metrics" % db.engine)

    service = Service(SERVICE, db, "--workers", "1", "--metrics-listen", "127.0.0.1:%d" % port,
                      port=service.port)
    try:
        deadline, m = time.time() + 120, {}
        while time.time() < deadline and not value(m, "kestrun_verifications_total",
                                                   verdict="verified"):
            time.sleep(0.1)
            m = read_metrics(scrape(port)[2])
        m = checked_metrics(db.engine, port)
        check(value(m, "kestrun_verifications_total", verdict="verified") == 1 and
              value(m, "kestrun_verification_cpu_seconds_total", verdict="verified") > 0 and
              value(m, "kestrun_verification_queue_jobs") == 0,
              "%s: verdict counted %r" % (db.engine, {k: v for k, v in m.items()
                                                       if "verification" in k[0]}))
    finally:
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
    Retry-After, not 500, and the metrics count the failures; when it is back, the service
    serves again without a restart."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(db.postgres).query)
    server_socket = os.path.join(query["host"][0], ".s.PGSQL.%s" % query["port"][0])
    relay_folder = tempfile.mkdtemp(dir=folder)
    relay = socket_relay(server_socket, relay_folder, ".s.PGSQL.%s" % query["port"][0])
    relayed = copy.copy(db)
    relayed.location = db.location.replace(query["host"][0], relay_folder)
    port = free_port()
    service = Service(SERVICE, relayed, "--workers", "1", "--rate-limit", "0",
                      "--metrics-listen", "127.0.0.1:%d" % port)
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
        failed = value(read_metrics(scrape(port)[2]), "kestrun_database_errors_total",
                       kind="unavailable")
        check(failed and failed >= 3, "outage: %r database errors counted" % failed)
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


def verifications_cpu_seconds(process):
    """The CPU time of the service's verifications that have ended: each is a child of its
    verifier process, the service's one child."""
    ticks = 0
    for pid in children_of(process.pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[13]) + int(fields[14])  # the children's user and system time
    return ticks / os.sysconf("SC_CLK_TCK")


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
            spent = verifications_cpu_seconds(service.process)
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
        check(0.5 * result["verify_cpu_seconds"] < spent < 1.5 * result["verify_cpu_seconds"] + 0.5,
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
                metrics_and_access_log(db, base, folder)
                full_disk(folder, g4, db.postgres)
                drain_and_resume(db, base, vocabulary_too=db is databases[0])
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
