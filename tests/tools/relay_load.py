#!/usr/bin/env python3
"""Relay load: --clients connections register at once and exchange frames in pairs (i <-> i^1)
for --seconds; then one more client connects while they are all held open. Prints the node's
resident memory, thread count and open descriptors (from /proc/--pid) before, during and after,
and what the extra client got."""
import argparse
import os
import socket
import struct
import sys
import time

from relay_frames import DATA, frame, read_exact, register


def node_stats(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return f"rss {rss / 1024:.1f} MiB, threads {threads}, descriptors {fds}"


def key(i):
    return struct.pack(">I", i) + b"\x5c" * 28


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--size", type=int, default=1400)
    args = ap.parse_args()
    host, port = args.relay.rsplit(":", 1)
    secret = os.environ.get("RELAY_BRIDGE_SECRET", "").encode()

    print("before: " + node_stats(args.pid), flush=True)
    conns = []
    for i in range(args.clients):
        s = socket.create_connection((host, int(port)), timeout=10)
        s.sendall(register(key(i), secret))
        conns.append(s)
    # The relay acknowledges nothing: give the last registrations time to land before frames are
    # addressed to them (a frame to an unregistered key is dropped, and its reader would wait).
    time.sleep(1)
    data = os.urandom(args.size)
    # One frame each way per pair, then every connection reads its frame: a round trip per round.
    rounds = 0
    sampled = None
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        for i, s in enumerate(conns):
            s.sendall(frame(DATA, key(i ^ 1) + data))
        for i, s in enumerate(conns):
            f = read_exact(s, 5 + 32 + args.size)
            if f is None:
                print("FAIL: the relay closed load connection %d" % i)
                return 1
            if f[5:37] != key(i ^ 1) or f[37:] != data:
                print("FAIL: connection %d got a wrong frame" % i)
                return 1
        rounds += 1
        if sampled is None and time.monotonic() > end - args.seconds / 2:
            sampled = node_stats(args.pid)
            print("during: " + sampled, flush=True)
    print(f"exchanged {rounds * args.clients} frames of {args.size} bytes in {args.seconds:.0f} s",
          flush=True)

    extra = socket.create_connection((host, int(port)), timeout=5)
    try:
        got = extra.recv(1)  # before it sends anything: the relay's answer, if any
        print("extra client: " + ("closed without a byte" if got == b"" else "got bytes"), flush=True)
    except socket.timeout:
        print("extra client: served (still connected after 5 s)", flush=True)
    except OSError as e:
        print(f"extra client: {e}", flush=True)
    extra.close()
    print("during (all connected): " + node_stats(args.pid), flush=True)

    for s in conns:
        s.close()
    time.sleep(2)
    print("after: " + node_stats(args.pid), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
