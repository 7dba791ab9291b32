#!/usr/bin/env python3
"""A faulty UDP link for tests/resilience/netem.sh, where the kernel has no netem qdisc.

Relays datagrams between one client and a target: what the client sends (to --listen) goes to
--target from a socket of the proxy's own, and the target's answers go back to the client's last
address. On the client's way each datagram is lost with --loss, otherwise delayed by a normal
draw of --delay-ms +- --jitter-ms (at least 0, so datagrams overtake each other: reordering) and,
with --duplicate, sent twice (each copy with its own delay), as netem on the client's side would
do. The way back is clean. On SIGTERM prints "received=N lost=N duplicated=N forwarded=N
returned=N" and ends.

Usage: faulty_link.py --listen IP:PORT --target IP:PORT [--loss 0.02] [--duplicate 0.01]
                      [--delay-ms 50] [--jitter-ms 10]
"""
import argparse
import asyncio
import random
import signal
import socket


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=addr, required=True)
    ap.add_argument("--target", type=addr, required=True)
    ap.add_argument("--loss", type=float, default=0.02)
    ap.add_argument("--duplicate", type=float, default=0.01)
    ap.add_argument("--delay-ms", type=float, default=50)
    ap.add_argument("--jitter-ms", type=float, default=10)
    a = ap.parse_args()
    loop = asyncio.get_running_loop()
    n = {"received": 0, "lost": 0, "duplicated": 0, "forwarded": 0, "returned": 0}
    client = [None]

    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(a.listen)
    front.setblocking(False)
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((a.listen[0], 0))
    back.connect(a.target)
    back.setblocking(False)

    def forward(data):
        n["forwarded"] += 1
        try:
            back.send(data)
        except OSError:
            pass

    def from_client():
        while True:
            try:
                data, src = front.recvfrom(65535)
            except BlockingIOError:
                return
            client[0] = src
            n["received"] += 1
            if random.random() < a.loss:
                n["lost"] += 1
                continue
            copies = 1
            if random.random() < a.duplicate:
                n["duplicated"] += 1
                copies = 2
            for _ in range(copies):
                delay = max(0.0, random.gauss(a.delay_ms, a.jitter_ms)) / 1000
                loop.call_later(delay, forward, data)

    def from_target():
        while True:
            try:
                data = back.recv(65535)
            except (BlockingIOError, ConnectionRefusedError):
                return
            if client[0]:
                n["returned"] += 1
                front.sendto(data, client[0])

    loop.add_reader(front, from_client)
    loop.add_reader(back, from_target)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    print(" ".join("%s=%d" % kv for kv in n.items()), flush=True)


asyncio.run(main())
