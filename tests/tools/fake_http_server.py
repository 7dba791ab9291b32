#!/usr/bin/python3
"""A stand-in HTTP(S) service for the HTTP client and billing tests, on loopback only.

Every connection: read the request (head and Content-Length body), store its raw bytes in
--record, add one to the count in --count, then answer according to --mode:
  respond  send the bytes of --response (re-read on every request), or, with --status-file,
           "HTTP/1.1 {status} X\r\nContent-Length: 2\r\n\r\n{}" with the status from that file
  silent   send nothing, hold the connection for --hold seconds, close
  big      send a 200 head and then --big bytes of "a"
  close    close as soon as the connection is set up (after the TLS handshake with --cert)
The bound port is written to --port-file once listening.
"""
import argparse
import socketserver
import ssl
import threading
import time

from raw_http import accept_tls, read_request

parser = argparse.ArgumentParser()
parser.add_argument("--port-file", required=True)
parser.add_argument("--mode", default="respond")
parser.add_argument("--response")
parser.add_argument("--status-file")
parser.add_argument("--record")
parser.add_argument("--count")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--hold", type=float, default=7.0)
parser.add_argument("--big", type=int, default=2 * 1048576)
args = parser.parse_args()

lock = threading.Lock()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        if args.cert:
            conn = accept_tls(conn, args.cert, args.key)
            if conn is None:
                return
        if args.mode == "close":
            conn.close()
            return
        raw = read_request(conn)
        with lock:
            if args.record:
                with open(args.record, "wb") as f:
                    f.write(raw)
            if args.count:
                try:
                    with open(args.count) as f:
                        n = int(f.read() or "0")
                except FileNotFoundError:
                    n = 0
                with open(args.count, "w") as f:
                    f.write(str(n + 1))
        try:
            if args.mode == "silent":
                time.sleep(args.hold)
            elif args.mode == "big":
                conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + b"a" * args.big)
            elif args.status_file:
                with open(args.status_file) as f:
                    status = f.read().strip()
                conn.sendall(("HTTP/1.1 %s X\r\nContent-Length: 2\r\n\r\n{}" % status).encode())
            else:
                with open(args.response, "rb") as f:
                    conn.sendall(f.read())
            if args.cert:
                try:
                    conn.unwrap()
                except (ssl.SSLError, OSError):
                    pass
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(args.port_file + ".tmp", args.port_file)
server.serve_forever()
