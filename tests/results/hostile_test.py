#!/usr/bin/env python3
"""kestrun-results against hostile connections over loopback: each case is a row of a table, with
what was measured. CI runs the small counts; --full runs the counts of the README's figures.

usage: hostile_test.py KESTRUN_RESULTS RESULTS_BENCH [--full] [--rows NAME,...] [--nginx]

  ranges      one GET with 2,700 ranges of a CSV page: answered whole, resident memory kept
  caps        connections per client address over the cap closed at once; the trusted proxy
              not capped
  deadlines   a trickled head cut at the header deadline, an idle keep-alive connection closed,
              the last request a connection may carry answered with Connection: close
  slow        slow connections from one address and from eight (four in CI) others, each
              finishing its head just before the header deadline and starting the next on the
              same connection, while a normal client makes its requests: all answered
  bodies      slow request bodies from eight addresses (four in CI), eight connections each
              trickling a body until the request deadline, while a normal client makes its
              requests: all answered
  flood       an honest upload's wait behind 1 and 40 (--full: 1, 10 and 40) addresses that
              post heavy documents as often as the rate limit lets them, on one worker, sent as
              a flooding job starts: no flooding job started after it comes before it, and its
              wait behind 40 is within twice its wait behind 1. On SQLite, and on PostgreSQL too
              when KESTRUN_TEST_POSTGRES names a server.

One more row measures what the service alone does not withstand and checks nothing; it runs only
when named:

  many        the same slow connections from 70 addresses, more than --connections admits

The clients connect from loopback aliases (127.0.0.2 and up) to a service on 127.0.0.1. With
--nginx, the rows of slow clients and a normal one (slow, bodies, many) go through the README's
nginx configuration instead (see nginx_support), the service trusting it as its proxy.
"""
import argparse
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from nginx_support import Nginx
from service_support import Database, Service, heavy, honest_wait_in_flood

ROWS = ["ranges", "caps", "deadlines", "slow", "bodies", "flood"]
# The service's defaults that the rows measure against.
PER_ADDRESS = 8
KEEP_ALIVE = 2.0
HEADER_TIMEOUT = 5.0
REQUEST_TIMEOUT = 10.0
REQUESTS_PER_CONNECTION = 100
# A sanitizer's build: its resident memory is the sanitizer's, not the service's.
SANITIZED = bool(os.environ.get("KESTRUN_SANITIZER"))


class checked_service(Service):
    """The service, with its exit status after SIGTERM kept: anything but 0 (a crash, or a
    sanitizer's finding) fails the row."""
    statuses = []

    def stop(self, *args):
        status = super().stop(*args)
        checked_service.statuses.append(status)
        return status


def connect(port, source, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


def closed_by_peer(sock, wait):
    """True when the server closes (or resets) the connection within `wait` seconds."""
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def closed_within(socks, wait):
    """How many of the connections the server closes (or resets) within `wait` seconds."""
    closed, deadline = set(), time.time() + wait
    while len(closed) < len(socks) and time.time() < deadline:
        ready, _, _ = select.select([s for s in socks if s not in closed], [], [],
                                    max(0, deadline - time.time()))
        closed.update(s for s in ready if closed_by_peer(s, 0.05))
    return len(closed)


def read_answer(sock):
    """One answer (status line, headers, Content-Length body) from a keep-alive connection:
    (status, headers in lower case, body bytes), or None when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.lower().split(": ", 1) for line in lines[1:] if ": " in line)
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(min(1 << 20, length - len(body)))
        if not chunk:
            return None
        body += chunk
    return int(lines[0].split()[1]), headers, body


def memory_kb(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields


def row_ranges(args, folder):
    runs = 1000 if args.full else 100
    db = Database(folder, name="ranges")
    subprocess.run([args.bench, "populate", db.location, str(runs)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    service = checked_service(args.service, db, "--workers", "0")
    try:
        path = "/api/v1/results.csv?state=any&limit=%d" % runs
        whole = service.request("GET", path)[1]
        before = memory_kb(service.process.pid)
        ranges = ",".join(["0-"] * 2700)
        s = connect(service.port, "127.0.0.2", timeout=120)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nRange: bytes=%s\r\nConnection: close\r\n\r\n"
                   % (path, ranges)).encode())
        received, status = 0, b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            if not status:
                status = chunk[:12]
            received += len(chunk)
        s.close()
        after = memory_kb(service.process.pid)
    finally:
        service.stop()
    growth = (after["VmHWM"] - before["VmHWM"]) / 1024
    ok = status == b"HTTP/1.1 200" and received < len(whole) + 4096 and (growth < 20 or SANITIZED)
    return ok, ("%d KB page, 2,700 ranges: %s, %d KB received; peak resident memory %+.1f MB "
                "(VmHWM %.1f -> %.1f MB)" %
                (len(whole) // 1024, status.decode(errors="replace") or "no answer",
                 received // 1024, growth, before["VmHWM"] / 1024, after["VmHWM"] / 1024))


def row_caps(args, folder):
    db = Database(folder, name="caps")
    service = checked_service(args.service, db, "--workers", "0", "--trusted-proxy", "127.0.0.4")
    try:
        # Closed at once, well within the keep-alive time that closes the others.
        held = [connect(service.port, "127.0.0.2") for _ in range(PER_ADDRESS + 4)]
        closed = closed_within(held, 0.5)
        other = connect(service.port, "127.0.0.3")
        other.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
        other_status = (read_answer(other) or (0,))[0]
        proxy = [connect(service.port, "127.0.0.4") for _ in range(3 * PER_ADDRESS)]
        proxy_closed = closed_within(proxy, 0.5)
        for s in held + proxy + [other]:
            s.close()
    finally:
        service.stop()
    ok = closed == 4 and other_status == 200 and proxy_closed == 0
    return ok, ("%d connections from one address: %d closed at once; another address answered "
                "%d; %d from the trusted proxy: %d closed" %
                (PER_ADDRESS + 4, closed, other_status, 3 * PER_ADDRESS, proxy_closed))


def row_deadlines(args, folder):
    db = Database(folder, name="deadlines")
    service = checked_service(args.service, db, "--workers", "0")
    results = {}

    def trickled_head():
        s = connect(service.port, "127.0.0.2", timeout=30)
        start = time.time()
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n")
        while time.time() - start < REQUEST_TIMEOUT + 5:
            if closed_by_peer(s, 1.0):
                break
            try:
                s.sendall(b"X-Slow: 1\r\n")
            except OSError:
                break
        results["head"] = time.time() - start
        s.close()

    def idle_keep_alive():
        s = connect(service.port, "127.0.0.3", timeout=30)
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
        read_answer(s)
        start = time.time()
        closed_by_peer(s, KEEP_ALIVE + 10)
        results["idle"] = time.time() - start
        s.close()

    def many_requests():
        s = connect(service.port, "127.0.0.4", timeout=30)
        served, last = 0, None
        for _ in range(REQUESTS_PER_CONNECTION + 1):
            try:
                s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
                answer = read_answer(s)
            except OSError:
                answer = None
            if not answer:
                break
            served, last = served + 1, answer[1].get("connection")
        results["served"], results["last"] = served, last
        s.close()

    try:
        threads = [threading.Thread(target=f)
                   for f in (trickled_head, idle_keep_alive, many_requests)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        service.stop()
    ok = (HEADER_TIMEOUT - 0.5 <= results["head"] < REQUEST_TIMEOUT - 2 and
          KEEP_ALIVE - 0.5 <= results["idle"] < KEEP_ALIVE + 1.5 and
          results["served"] == REQUESTS_PER_CONNECTION and results["last"] == "close")
    return ok, ("head sent a line a second closed after %.1f s; idle keep-alive closed after "
                "%.1f s; %d requests on one connection, the last answered Connection: %s" %
                (results["head"], results["idle"], results["served"], results["last"]))


class slow_body_client(threading.Thread):
    """Keeps one connection from `source` busy with a submission whose body trickles in, a
    kilobyte a second, until the server gives up on it; then a fresh one."""

    def __init__(self, port, source, stop):
        super().__init__(daemon=True)
        self.port, self.source, self.stop = port, source, stop
        self.connections = self.answered = 0

    def run(self):
        while not self.stop.is_set():
            try:
                s = connect(self.port, self.source)
                self.connections += 1
                s.sendall(b"POST /api/v1/submissions HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Length: 100000\r\n\r\n")
                while not self.stop.wait(1.0) and not closed_by_peer(s, 0.001):
                    s.sendall(b" " * 1000)
                s.close()
            except OSError:
                self.stop.wait(0.1)


class slow_client(threading.Thread):
    """Keeps one connection from `source` busy: a header line every second, the head finished
    just before the header deadline, the answer read, and the next request on the same
    connection; a fresh connection whenever the server closes one."""

    def __init__(self, port, source, stop):
        super().__init__(daemon=True)
        self.port, self.source, self.stop = port, source, stop
        self.connections = self.answered = 0

    def run(self):
        while not self.stop.is_set():
            try:
                s = connect(self.port, self.source)
            except OSError:
                self.stop.wait(0.1)
                continue
            self.connections += 1
            try:
                while not self.stop.is_set():
                    s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n")
                    for _ in range(int(HEADER_TIMEOUT) - 1):
                        if self.stop.wait(1.0) or closed_by_peer(s, 0.001):
                            raise OSError("closed")
                        s.sendall(b"X-Slow: 1\r\n")
                    self.stop.wait(HEADER_TIMEOUT - int(HEADER_TIMEOUT) + 0.5)
                    s.settimeout(REQUEST_TIMEOUT + 5)
                    s.sendall(b"\r\n")
                    if not read_answer(s):
                        raise OSError("closed")
                    self.answered += 1
            except OSError:
                self.stop.wait(0.1)
            finally:
                s.close()


def normal_requests_among(args, folder, clients, requests, pace):
    """Starts the hostile clients (made by clients(port, stop)), then makes `requests` normal
    requests from 127.0.0.1, one each `pace` seconds on a fresh connection: the latencies of
    those answered, how many were not, and the hostile clients."""
    db = Database(folder, name="normal_%d" % len(os.listdir(folder)))
    service = checked_service(args.service, db, "--workers", "0",
                              *(["--trusted-proxy", "127.0.0.1"] if args.nginx else []))
    proxy, hostile, stop = None, [], threading.Event()
    latencies, failures = [], 0
    try:
        proxy = Nginx(service.port) if args.nginx else None
        port = proxy.port if proxy else service.port
        hostile = clients(port, stop)
        for c in hostile:
            c.start()
        time.sleep(2)
        for _ in range(requests):
            time.sleep(pace)
            start = time.time()
            try:
                s = connect(port, "127.0.0.1", timeout=REQUEST_TIMEOUT)
                s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                answer = read_answer(s)
                s.close()
                ok = answer is not None and answer[0] == 200
            except OSError:
                ok = False
            if ok:
                latencies.append(time.time() - start)
            else:
                failures += 1
    finally:
        stop.set()
        if proxy:
            proxy.stop()
        service.stop()
        for c in hostile:
            c.join()
    return sorted(latencies), failures, hostile


def latency_figures(latencies, requests):
    def ms(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000 \
            if latencies else float("nan")

    return "%d of %d normal requests answered, p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
        len(latencies), requests, ms(0.5), ms(0.99), latencies[-1] * 1000 if latencies else
        float("nan"))


def row_slow(args, folder):
    # The normal requests are spread over more than one slow request's time.
    flood, addresses, requests, pace = (200, 8, 100, 0.1) if args.full else (40, 4, 20, 0.25)

    def clients(port, stop):
        return [slow_client(port, "127.0.0.10", stop) for _ in range(flood)] + \
            [slow_client(port, "127.0.0.%d" % (2 + a), stop)
             for a in range(addresses) for _ in range(PER_ADDRESS)]

    latencies, failures, hostile = normal_requests_among(args, folder, clients, requests, pace)
    return failures == 0, (
        "%d slow connections from one address, %d x %d from others: %s (slow clients: %d "
        "connections opened, %d slow requests answered)" %
        (flood, addresses, PER_ADDRESS, latency_figures(latencies, requests),
         sum(c.connections for c in hostile), sum(c.answered for c in hostile)))


def row_many(args, folder):
    addresses, requests = 70, 20

    def clients(port, stop):
        return [slow_client(port, "127.0.1.%d" % (1 + a), stop)
                for a in range(addresses) for _ in range(PER_ADDRESS)]

    latencies, _, _ = normal_requests_among(args, folder, clients, requests, 0.25)
    return None, "%d x %d slow connections from as many addresses: %s" % (
        addresses, PER_ADDRESS, latency_figures(latencies, requests))


def row_bodies(args, folder):
    addresses, requests = (8, 100) if args.full else (4, 20)

    def clients(port, stop):
        return [slow_body_client(port, "127.0.0.%d" % (2 + a), stop)
                for a in range(addresses) for _ in range(PER_ADDRESS)]

    latencies, failures, _ = normal_requests_among(args, folder, clients, requests, 0.1)
    return failures == 0, "%d x %d connections trickling bodies: %s" % (
        addresses, PER_ADDRESS, latency_figures(latencies, requests))


def row_flood(args, folder):
    if SANITIZED:
        return None, "not measured under a sanitizer: its times are the sanitizer's"
    g4 = os.path.join(folder, "g4.json")
    subprocess.run([args.bench, "g4-document", g4], check=True, stdout=subprocess.DEVNULL)
    honest = open(g4).read()
    # Flooding jobs of about 45 reference CPU-seconds (near the heaviest accepted) or 3.
    counts, iterations, warmup = ((1, 10, 40), 40000, 30) if args.full else ((1, 40), 1800, 5)
    engines = [None]
    if os.environ.get("KESTRUN_TEST_POSTGRES") and shutil.which("psql"):
        engines.append(os.environ["KESTRUN_TEST_POSTGRES"])
    ok, lines = True, []
    for postgres in engines:
        waits = {}
        for addresses in counts:
            db = Database(folder, postgres, "flood_%d" % addresses)
            try:
                r = honest_wait_in_flood(args.service, db, honest,
                                         lambda serial: heavy(honest, serial, iterations),
                                         addresses, warmup, give_up=max(60, iterations / 90))
            finally:
                db.drop()
            waits[addresses] = r["wait"]
            ok = ok and r["state"] == "verified" and r["overtaken"] == 0
            lines.append("%s, %d address%s: %s after %.1f s (own %.2f CPU-s; flooding jobs up to "
                         "%.1f CPU-s; %.1f CPU-s of them verified while it waited, %d started "
                         "after it came; %.0f reference CPU-s queued by %d clients; answers %s)" %
                         (db.engine, addresses, "" if addresses == 1 else "es", r["state"],
                          r["wait"], r["own"], r["longest"], r["work_before"], r["overtaken"],
                          r["queued"], r["clients"], r["answers"]))
        ok = ok and waits[counts[-1]] <= 2 * waits[1]
    return ok, "; ".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service")
    parser.add_argument("bench")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--nginx", action="store_true")
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    failed = 0
    try:
        for name in args.rows.split(","):
            start = time.time()
            checked_service.statuses.clear()
            try:
                ok, figures = globals()["row_" + name](args, folder)
            except Exception as error:  # a row that breaks is a failed row; the others still run
                ok, figures = False, "%s: %s" % (type(error).__name__, error)
            if any(checked_service.statuses):
                ok, figures = False, figures + "; service exit status %s" % checked_service.statuses
            failed += ok is False
            print("%-10s %-4s %5.1f s  %s" % (name, {True: "ok", False: "FAIL", None: "--"}[ok],
                                              time.time() - start, figures), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
