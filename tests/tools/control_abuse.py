#!/usr/bin/env python3
"""Clients that abuse the node's control API, for tests/resilience/control_abuse.sh.

  idle  --port P --connections N --polls K --token T
      Holds N connections open without sending a byte, then polls K times with the token (each a
      new connection, 20 ms apart) and expects the fixed 503 each time; closes one idle connection
      and polls without pause until a poll is served. Prints key=value lines:
        busy=<polls answered with the fixed 503> busy_p50_ms= busy_max_ms= other=<other answers>
        served_after_close_ms=<close to the first served answer> served_status=
  flood --port P --requests R --seconds S --first 127.0.0.A --sources M --workers W
      R requests with bad bearer tokens, request i from address A + (i mod M), paced evenly over S
      seconds (0: as fast as W workers go). Prints status_<code>=<count> lines, errors=<count>
      (no answer), elapsed_s=.

Every socket has a 5 s timeout; each phase is bounded in count and time.
"""
import argparse
import ipaddress
import socket
import statistics
import sys
import threading
import time

BUSY = b"HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"


def request(port, token, source=None, path="/api/v1/peers"):
    """One request on a new connection; returns the whole answer (until the server closes)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(5)
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Authorization: Bearer {token}\r\n\r\n".encode())
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:  # a refusal written before our request was read
                return out
            if not chunk:
                return out
            out += chunk
    finally:
        s.close()


def status_of(answer):
    parts = answer.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def idle(args):
    held = []
    for _ in range(args.connections):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(("127.0.0.1", args.port))
        held.append(s)
    busy_ms, other = [], 0
    for _ in range(args.polls):
        start = time.monotonic()
        try:
            answer = request(args.port, args.token)
        except OSError:
            answer = b""
        if answer == BUSY:
            busy_ms.append((time.monotonic() - start) * 1000)
        else:
            other += 1
        time.sleep(0.02)
    held.pop().close()
    closed = time.monotonic()
    served, status = None, 0
    while time.monotonic() - closed < 5:
        try:
            answer = request(args.port, args.token)
        except OSError:
            continue
        if answer != BUSY:
            served, status = (time.monotonic() - closed) * 1000, status_of(answer)
            break
    print(f"busy={len(busy_ms)}")
    print(f"busy_p50_ms={statistics.median(busy_ms) if busy_ms else 0:.2f}")
    print(f"busy_max_ms={max(busy_ms) if busy_ms else 0:.2f}")
    print(f"other={other}")
    print(f"served_after_close_ms={'none' if served is None else f'{served:.2f}'}")
    print(f"served_status={status}")
    for s in held:
        s.close()


def flood(args):
    first = ipaddress.IPv4Address(args.first)
    counts, lock = {}, threading.Lock()
    next_index = [0]
    start = time.monotonic()

    def worker():
        while True:
            with lock:
                i = next_index[0]
                if i >= args.requests:
                    return
                next_index[0] += 1
            if args.seconds > 0:
                delay = start + i * args.seconds / args.requests - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            source = str(first + i % args.sources)
            try:
                key = f"status_{status_of(request(args.port, f'bad-token-{i}', source))}"
            except OSError:
                key = "errors"
            with lock:
                counts[key] = counts.get(key, 0) + 1

    threads = [threading.Thread(target=worker) for _ in range(args.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts.setdefault("errors", 0)
    for key in sorted(counts):
        print(f"{key}={counts[key]}")
    print(f"elapsed_s={time.monotonic() - start:.2f}")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    i = sub.add_parser("idle")
    i.add_argument("--port", type=int, required=True)
    i.add_argument("--connections", type=int, required=True)
    i.add_argument("--polls", type=int, default=20)
    i.add_argument("--token", required=True)
    f = sub.add_parser("flood")
    f.add_argument("--port", type=int, required=True)
    f.add_argument("--requests", type=int, required=True)
    f.add_argument("--seconds", type=float, default=0)
    f.add_argument("--first", default="127.0.0.101")
    f.add_argument("--sources", type=int, default=50)
    f.add_argument("--workers", type=int, default=8)
    args = p.parse_args()
    idle(args) if args.mode == "idle" else flood(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
