#!/usr/bin/env python3
"""UDP-to-relay bridge for tests: carries one WireGuard peer's datagrams over the node's relay.

It registers --key (the local peer's public key, base64) on the relay, with the proof when the
RELAY_BRIDGE_SECRET environment variable is set, then:
  datagram on --listen (from wireguard-go)   -> DATA frame to --peer (the remote peer's key)
  DATA frame from the relay                  -> datagram to --wg (the local wireguard-go port)
and sends a KEEPALIVE every --keepalive seconds so that the relay keeps the connection.
It exits when the relay closes the connection."""
import argparse
import base64
import os
import select
import socket
import struct
import sys
import time

from relay_frames import DATA, KEEPALIVE, frame, read_exact, register


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--listen", required=True)
    ap.add_argument("--wg", required=True)
    ap.add_argument("--keepalive", type=float, default=20.0)
    args = ap.parse_args()
    key = base64.b64decode(args.key)
    peer = base64.b64decode(args.peer)
    secret = os.environ.get("RELAY_BRIDGE_SECRET", "").encode()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(addr(args.listen))
    wg = addr(args.wg)
    tcp = socket.create_connection(addr(args.relay), timeout=5)
    tcp.settimeout(None)
    tcp.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tcp.sendall(register(key, secret))
    print("registered", flush=True)

    next_keepalive = time.monotonic() + args.keepalive
    while True:
        wait = max(0.0, next_keepalive - time.monotonic())
        ready, _, _ = select.select([udp, tcp], [], [], wait)
        if udp in ready:
            datagram = udp.recv(65535)
            tcp.sendall(frame(DATA, peer + datagram))
        if tcp in ready:
            header = read_exact(tcp, 5)
            if header is None:
                print("relay closed the connection", flush=True)
                return 1
            kind, length = struct.unpack(">BI", header)
            payload = read_exact(tcp, length)
            if payload is None:
                return 1
            if kind == DATA and len(payload) >= 32 and payload[:32] == peer:
                udp.sendto(payload[32:], wg)
        if time.monotonic() >= next_keepalive:
            tcp.sendall(frame(KEEPALIVE, b""))
            next_keepalive = time.monotonic() + args.keepalive


if __name__ == "__main__":
    sys.exit(main())
