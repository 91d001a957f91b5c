#!/usr/bin/env python3
"""A whole run with --upload against a results service on 127.0.0.1:18080.

usage: upload_e2e.py COMMAND...   (COMMAND runs a kestrun built for http://127.0.0.1:18080/kestrun)

The service checks the request head byte for byte and that the body is one line of JSON with every
member in order, answers 201 with a result link and a claim link, and the run must print the
success lines and exit 0.
"""
import json
import socket
import subprocess
import sys
import threading

PORT = 18080
TOP = ["cpu", "model", "cpu_cores", "cpu_threads", "architecture", "l1_cache_kb", "l2_cache_kb",
       "l3_cache_kb", "memory_mb", "operating_system", "compiler", "velmora_version",
       "workload_suite", "duration_ms", "score_details"]
DETAILS = ["minimum_test_seconds", "repeats", "system_environment", "raw_tests", "real_tests"]
ENVIRONMENT = ["kernel", "sample_seconds", "background_cpu_average_percent",
               "background_cpu_peak_percent", "available_memory_mb", "process_count"]
TEST = ["id", "name", "detail", "unit", "start_iterations", "work_per_iteration", "multicore",
        "singlecore"]
RESULT = ["display_metric", "rate", "seconds", "iterations", "threads", "checksum"]
IDS = ["native_integer", "wide_integer", "floating_point", "primes", "extended_instructions",
       "compression", "encryption", "physics", "sorting", "memory_latency", "memory_bandwidth"]

received = {}


def serve(listener):
    conn, _ = listener.accept()
    data = b""
    conn.settimeout(600)
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    received["head"] = head
    received["body"] = body
    answer = json.dumps({"result_url": "http://127.0.0.1:18080/r/4711",
                         "claim_url": "http://127.0.0.1:18080/claim/K3STRUN"})
    conn.sendall(("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                  "Content-Length: %d\r\nConnection: close\r\n\r\n%s" %
                  (len(answer), answer)).encode())
    conn.close()


def keys_in_order(pairs, expected, where, problems):
    keys = [k for k, _ in pairs]
    if keys != expected:
        problems.append(f"{where}: members {keys}, expected {expected}")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(1)
    thread = threading.Thread(target=serve, args=(listener,), daemon=True)
    thread.start()

    run = subprocess.run(sys.argv[1:] + ["--upload", "--no-system-check"],
                         stdin=subprocess.DEVNULL, capture_output=True)
    thread.join(10)
    out = run.stdout.decode()
    problems = []
    if run.returncode != 0:
        problems.append(f"exit status {run.returncode}")
    if run.stderr:
        problems.append("standard error: " + run.stderr.decode())
    tail = ("  Results uploaded (HTTP 201).\n"
            "  View your result: http://127.0.0.1:18080/r/4711\n"
            "  Claim code: K3STRUN\n"
            "  Claim your result: http://127.0.0.1:18080/claim/K3STRUN\n")
    if not out.endswith(tail):
        problems.append("output does not end with the success lines")
    if "Result was not uploaded" in out or "Upload this result" in out:
        problems.append("--upload asked or refused")

    body = received.get("body", b"")
    expected_head = ("POST /kestrun/api/v1/submissions HTTP/1.1\r\n"
                     "Host: 127.0.0.1:18080\r\n"
                     "Content-Type: application/json\r\n"
                     "Content-Length: %d\r\n"
                     "Connection: close" % len(body)).encode()
    if received.get("head") != expected_head:
        problems.append(f"request head {received.get('head')!r}")
    if b"\n" in body:
        problems.append("the document is not one line")
    try:
        # Objects stay lists of (key, value) pairs so that their order can be checked.
        document = json.loads(body, object_pairs_hook=lambda pairs: pairs)
        keys_in_order(document, TOP, "document", problems)
        doc = dict(document)
        details = dict(doc["score_details"])
        keys_in_order(doc["score_details"], DETAILS, "score_details", problems)
        keys_in_order(details["system_environment"], ENVIRONMENT, "system_environment", problems)
        if doc["architecture"] != "PowerPC 32-bit big-endian" or doc["velmora_version"] != "0.4.2":
            problems.append("constants")
        for suite in ("raw_tests", "real_tests"):
            tests = details[suite]
            if [dict(t)["id"] for t in tests] != IDS:
                problems.append(f"{suite}: ids")
            for t in tests:
                keys_in_order(t, TEST, f"{suite} test", problems)
                for which in ("multicore", "singlecore"):
                    result = dict(t)[which]
                    keys_in_order(result, RESULT, f"{suite} {which}", problems)
                    if not isinstance(dict(result)["checksum"], str):
                        problems.append("checksum is not a string")
                if dict(dict(t)["singlecore"])["threads"] != 1:
                    problems.append("singlecore threads")
    except (ValueError, KeyError, TypeError) as error:
        problems.append(f"document does not parse as expected: {error}")

    if problems:
        print(out)
        print(body[:2000])
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(out)
    print(f"the service received {len(body)} bytes of JSON with every member in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
