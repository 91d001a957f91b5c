#!/usr/bin/env python3
"""The README's nginx configuration in front of kestrun-results, for real: Debian's nginx with the
README's block (see nginx_support), the service behind it on loopback with --trusted-proxy, and
clients from loopback aliases (127.0.0.2 and up). Each case is a row of a table:

  upload      an upload through nginx is verified, and the service sees the client's address
              (its access log, its rate limit), whatever X-Forwarded-For the client sends
  body        a 300 KB body is refused by nginx, with a length and chunked: the service never
              sees it
  limit_conn  12 uploads under way from one address: nginx answers 4 of them 503 at once
  readers     slow readers of large CSV answers, more than the service has threads, pipelining
              their requests: the service answers each into nginx's buffers and a normal request
              is answered at once

usage: nginx_test.py KESTRUN_RESULTS RESULTS_BENCH RESULTS_SAMPLE_DOCUMENT [--direct]

--direct runs the row `readers` against the service itself, without nginx, to show what the
proxy removes (not a test: the normal request then waits for a slow reader's write timeout).
"""
import argparse
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from nginx_support import Nginx, nginx_binary
from service_support import Database, Service, with_serial

CSV = b"GET /api/v1/results.csv?state=any&limit=1000 HTTP/1.1\r\nHost: x\r\n\r\n"
HTTP_THREADS = 2
# A held thread waits this long for a slow reader before it gives up (the service's default).
WRITE_TIMEOUT = 5.0


def connect(port, source, receive_buffer=None, timeout=10):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def exchange(port, source, request, timeout=10):
    """Sends one request on a fresh connection: (status, headers in lower case, body)."""
    s = connect(port, source, timeout=timeout)
    s.sendall(request)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    if b"\r\n\r\n" not in data:
        return 0, {}, data
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.lower().split(": ", 1) for line in lines[1:] if ": " in line)
    return int(lines[0].split()[1]), headers, body


def post(body, headers=b""):
    return (b"POST /api/v1/submissions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Content-Length: %d\r\n%s\r\n" % (len(body), headers) + body)


def chunked_post(body):
    return (b"POST /api/v1/submissions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")


def logged(setup):
    """The service's access log, once what it had queued is written out (within 0.1 s)."""
    time.sleep(0.3)
    with open(setup.access_log) as f:
        return [json.loads(line) for line in f]


def row_upload(setup):
    base = setup.document
    before = len(logged(setup))
    status, _, body = exchange(setup.port, "127.0.0.2", post(with_serial(base, 1).encode(),
                                                             b"X-Forwarded-For: 192.0.2.1\r\n"))
    if status != 201:
        return False, "upload answered %d %r" % (status, body[:200])
    rid = int(json.loads(body)["result_url"].rsplit("/", 1)[1])
    state, deadline = "pending", time.time() + 120
    while state == "pending" and time.time() < deadline:
        time.sleep(0.2)
        status, _, body = exchange(setup.port, "127.0.0.2",
                                   b"GET /api/v1/results/%d HTTP/1.1\r\nHost: x\r\n"
                                   b"Connection: close\r\n\r\n" % rid)
        state = json.loads(body)["state"] if status == 200 else "unknown"
    post_line = [line for line in logged(setup)[before:] if line["method"] == "POST"][0]
    # One upload a minute per client: the same client again is refused, another is not.
    again = exchange(setup.port, "127.0.0.2", post(with_serial(base, 2).encode()))[0]
    other = exchange(setup.port, "127.0.0.3", post(with_serial(base, 3).encode()))[0]
    ok = (state == "verified" and post_line["client"] == "127.0.0.2" and
          post_line["peer"] == "127.0.0.1" and again == 429 and other == 201)
    return ok, ("upload %s; the service saw client %s through peer %s (X-Forwarded-For "
                "192.0.2.1 sent); the same client again %d, another client %d" %
                (state, post_line["client"], post_line["peer"], again, other))


def row_body(setup):
    before = len(logged(setup))
    body = b" " * (300 * 1024)
    answers = []
    for name, request in (("with a length", post(body)), ("chunked", chunked_post(body))):
        status, headers, _ = exchange(setup.port, "127.0.0.4", request)
        answers.append((name, status, headers.get("server", "")))
    seen = len(logged(setup)) - before
    ok = all(status == 413 and server.startswith("nginx") for _, status, server in answers) and \
        seen == 0
    return ok, "300 KB body %s; the service saw %d of them" % (
        ", ".join("%s: %d from %s" % a for a in answers), seen)


def row_limit_conn(setup):
    # Uploads whose bodies are still arriving count as connections in use.
    held = []
    for _ in range(12):
        s = connect(setup.port, "127.0.0.5")
        s.sendall(b"POST /api/v1/submissions HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                  b"\r\n" + b" " * 1000)
        held.append(s)
    # nginx refuses at once; a second is plenty to tell those answered from those waiting.
    time.sleep(1.0)
    answered, _, _ = select.select(held, [], [], 0)
    refused = sum(1 for s in answered if s.recv(12) == b"HTTP/1.1 503")
    waiting = len(held) - len(answered)
    other = exchange(setup.port, "127.0.0.6",
                     b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")[0]
    for s in held:
        s.close()
    return refused == 4 and waiting == 8 and other == 200, (
        "12 uploads under way from one address: %d answered 503 at once, %d waiting; another "
        "address answered %d" % (refused, waiting, other))


def row_readers(setup):
    # Each reader asks for more than a connection's buffers hold (the sender's grows to 4 MB
    # here) and reads nothing.
    readers, pipelined = HTTP_THREADS + 2, 60
    before = len(logged(setup))
    held = [connect(setup.port, "127.0.0.7", receive_buffer=4096) for _ in range(readers)]
    for s in held:
        s.sendall(CSV * pipelined)
    # Until the buffers are full and the service answers no more of them: by then, without a
    # proxy, its threads would wait on the readers until their write timeout.
    counts, deadline = [-1], time.time() + 20
    while time.time() < deadline and (len(counts) < 4 or counts[-1] != counts[-4]):
        counts.append(len(logged(setup)) - before)
    start = time.time()
    status = exchange(setup.port, "127.0.0.8",
                      b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                      timeout=3 * WRITE_TIMEOUT)[0]
    took = time.time() - start
    answered = [line for line in logged(setup)[before:] if line["route"] == "/api/v1/results.csv"]
    for s in held:
        s.close()
    size = answered[0]["bytes"] if answered else 0
    ok = status == 200 and took < WRITE_TIMEOUT / 2 and len(answered) >= readers and \
        all(line["status"] == 200 for line in answered)
    return ok, ("%d readers of %d pipelined %d KB CSV answers, reading nothing, %d HTTP threads: "
                "the service answered %d of them, then no more; a normal request %d in %.2f s" %
                (readers, pipelined, size // 1024, HTTP_THREADS, len(answered), status, took))


class Setup:
    """The service on a populated database, behind nginx (or not, with --direct)."""

    def __init__(self, args, folder):
        with open(os.path.join(folder, "sample.json"), "w") as f:
            subprocess.run([args.sample, f.name], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "sample.json")) as f:
            self.document = f.read()
        self.db = Database(folder)
        # Some 110 KB of CSV a page.
        subprocess.run([args.bench, "populate", self.db.location, "100"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.access_log = os.path.join(folder, "access.log")
        self.service = Service(args.service, self.db, "--workers", "1", "--rate-limit", "1",
                               "--http-threads", str(HTTP_THREADS), "--trusted-proxy",
                               "127.0.0.1", "--access-log", self.access_log)
        try:
            self.nginx = None if args.direct else Nginx(self.service.port)
        except Exception:
            self.service.stop()
            raise
        self.port = self.service.port if args.direct else self.nginx.port

    def stop(self):
        if self.nginx:
            self.nginx.stop()
        return self.service.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service")
    parser.add_argument("bench")
    parser.add_argument("sample")
    parser.add_argument("--direct", action="store_true")
    args = parser.parse_args()
    rows = ["readers"] if args.direct else ["upload", "body", "limit_conn", "readers"]
    if not args.direct and not nginx_binary():
        print("nginx is not installed (apt-get install nginx; test.sh installs it)")
        return 1
    folder = tempfile.mkdtemp()
    failed = 0
    setup = None
    try:
        setup = Setup(args, folder)
        for name in rows:
            start = time.time()
            try:
                ok, figures = globals()["row_" + name](setup)
            except Exception as error:  # a row that breaks is a failed row; the others still run
                ok, figures = False, "%s: %s" % (type(error).__name__, error)
            failed += not ok and not args.direct
            print("%-10s %-4s %5.1f s  %s" % (name, "--" if args.direct else "ok" if ok else
                                              "FAIL", time.time() - start, figures), flush=True)
    finally:
        if setup:
            status = setup.stop()
            if status != 0:
                print("service exit status %d" % status)
                failed += 1
            if failed and setup.nginx:
                print("nginx's error log:\n" + setup.nginx.errors())
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
