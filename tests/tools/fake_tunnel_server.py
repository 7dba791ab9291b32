#!/usr/bin/env python3
"""A stand-in tunnel service for the end-to-end tests, speaking the tunnel frame protocol over TLS.

  fake_tunnel_server.py --listen HOST:PORT --cert PEM --key PEM --name NAME --token TOKEN
                        --http HOST:PORT --udp HOST:PORT --events FILE [--refuse REASON]
                        [--ping SECONDS]

One node at a time. AUTH with the expected name and token gets AUTH_OK and, in the same write,
OPEN "relay" for stream 16952269; anything else (or --refuse) gets AUTH_FAIL. Every connection
accepted on the HTTP port becomes a control stream (its bytes in DATA frames, sealed with the
frame key when the token is not empty); every UDP source gets a relay stream (the first takes the
stream opened at AUTH_OK) and its datagrams travel in DATAGRAMS frames. PING every --ping seconds.
Events go to --events, one line each with a monotonic time stamp:
  "<t> listening", "<t> auth <name> ok|refused", "<t> pong", "<t> disconnected",
  "<t> unopenable data" (a DATA payload that failed to open).
"""
import argparse
import asyncio
import hashlib
import hmac
import os
import ssl
import struct
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

# The frame key label: a tunnel service and the node derive the frame key with the same bytes.
LABEL = b"vpn-server tunnel frame key v1"
AUTH, AUTH_OK, AUTH_FAIL, OPEN, DATA, CLOSE, PING, PONG, DATAGRAMS = range(1, 10)
FIRST_RELAY = 16952269

args = None
events = None


def event(text):
    events.write(f"{time.monotonic():.3f} {text}\n")
    events.flush()


def frame(kind, stream, payload=b""):
    return struct.pack(">BII", kind, stream, len(payload)) + payload


class Node:
    """The connected node: its writer, frame key and streams."""

    def __init__(self, writer, key):
        self.writer = writer
        self.aead = ChaCha20Poly1305(key) if key else None
        self.http = {}       # stream id -> client writer
        self.relay_by_src = {}
        self.relay_by_id = {}
        self.free_relay = [FIRST_RELAY]
        self.next_id = 1

    def send(self, data):
        self.writer.write(data)

    def seal(self, data):
        if not self.aead:
            return data
        nonce = os.urandom(12)
        return nonce + self.aead.encrypt(nonce, data, None)

    def open(self, data):
        if not self.aead:
            return data
        try:
            return self.aead.decrypt(data[:12], data[12:], None)
        except (InvalidTag, ValueError):
            return None

    def new_id(self):
        self.next_id += 2
        return self.next_id


node = None
udp = None


async def handle_node(reader, writer):
    global node
    try:
        head = await reader.readexactly(9)
        kind, _, length = struct.unpack(">BII", head)
        payload = await reader.readexactly(length)
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
        writer.close()
        return
    name, _, token = payload.partition(b"\0")
    expected = args.name.encode() + b"\0" + args.token.encode()
    if args.refuse is not None or kind != AUTH or payload != expected:
        event(f"auth {name.decode(errors='replace')} refused")
        writer.write(frame(AUTH_FAIL, 0, (args.refuse or "bad credentials").encode()))
        await writer.drain()
        writer.close()
        return
    event(f"auth {name.decode()} ok")
    key = hmac.new(args.token.encode(), LABEL, hashlib.sha256).digest() if args.token else None
    me = Node(writer, key)
    node = me
    # The first relay stream travels in the same write as AUTH_OK.
    writer.write(frame(AUTH_OK, 0) + frame(OPEN, FIRST_RELAY, b"relay"))
    pinger = asyncio.create_task(ping(me))
    try:
        while True:
            head = await reader.readexactly(9)
            kind, stream, length = struct.unpack(">BII", head)
            payload = await reader.readexactly(length)
            if kind == PONG:
                event("pong")
            elif kind == DATA:
                data = me.open(payload)
                if data is None:
                    event("unopenable data")
                elif stream in me.http:
                    me.http[stream].write(data)
            elif kind == CLOSE:
                client = me.http.pop(stream, None)
                if client:
                    client.close()
            elif kind == DATAGRAMS:
                src = me.relay_by_id.get(stream)
                at = 0
                while src and len(payload) - at >= 2:
                    (n,) = struct.unpack(">H", payload[at:at + 2])
                    at += 2
                    if n == 0 or n > len(payload) - at:
                        break
                    udp.sendto(payload[at:at + n], src)
                    at += n
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        pinger.cancel()
        if node is me:
            node = None
        for client in me.http.values():
            client.close()
        event("disconnected")
        writer.close()


async def ping(me):
    while args.ping > 0:
        await asyncio.sleep(args.ping)
        me.send(frame(PING, 0))


async def handle_http(reader, writer):
    me = node
    if me is None:
        writer.close()
        return
    stream = me.new_id()
    me.http[stream] = writer
    me.send(frame(OPEN, stream, b"control"))
    try:
        while True:
            data = await reader.read(16384)
            if not data:
                break
            me.send(frame(DATA, stream, me.seal(data)))
    except (ConnectionError, OSError):
        pass
    if me.http.pop(stream, None) is not None:
        me.send(frame(CLOSE, stream))
        writer.close()


class Udp(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        global udp
        udp = transport

    def datagram_received(self, data, src):
        me = node
        if me is None:
            return
        stream = me.relay_by_src.get(src)
        if stream is None:
            if me.free_relay:
                stream = me.free_relay.pop()
            else:
                stream = me.new_id()
                me.send(frame(OPEN, stream, b"relay"))
            me.relay_by_src[src] = stream
            me.relay_by_id[stream] = src
        me.send(frame(DATAGRAMS, stream, struct.pack(">H", len(data)) + data))


def split(hostport):
    host, _, port = hostport.rpartition(":")
    return host, int(port)


async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    host, port = split(args.listen)
    tls_server = await asyncio.start_server(handle_node, host, port, ssl=ctx, reuse_address=True)
    host, port = split(args.http)
    http_server = await asyncio.start_server(handle_http, host, port, reuse_address=True)
    loop = asyncio.get_running_loop()
    host, port = split(args.udp)
    await loop.create_datagram_endpoint(Udp, local_addr=(host, port))
    event("listening")
    async with tls_server, http_server:
        await asyncio.gather(tls_server.serve_forever(), http_server.serve_forever())


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    for opt in ("--listen", "--cert", "--key", "--name", "--http", "--udp", "--events"):
        p.add_argument(opt, required=True)
    p.add_argument("--token", default="")
    p.add_argument("--refuse")
    p.add_argument("--ping", type=float, default=1.0)
    args = p.parse_args()
    events = open(args.events, "a")
    asyncio.run(main())
