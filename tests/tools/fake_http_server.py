#!/usr/bin/python3
"""A stand-in HTTP(S) service for the HTTP client and billing tests, on loopback only.

Every connection: read the request (head and Content-Length body), store its raw bytes in
--record, add one to the count in --count, then answer according to --mode:
  respond  send the bytes of --response (re-read on every request), or, with --status-file,
           "HTTP/1.1 {status} X\r\nContent-Length: 2\r\n\r\n{}" with the status from that file
  silent   send nothing, hold the connection for --hold seconds, close
  big      send a 200 head and then --big bytes of "a"
  close    close as soon as the connection is set up (after the TLS handshake with --cert)
  routes   answer by method and path from the JSON object in --routes, e.g.
           {"GET /a": ["HTTP/1.1 200 OK\r\n\r\none", null]}: each route's answers in turn, the
           last one repeating; null closes without answering; an unknown route gets a 404
With --record-dir every request is also kept there as 001, 002, ... in arrival order.
The bound port is written to --port-file once listening (--listen, default 127.0.0.1:0).
"""
import argparse
import json
import os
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
parser.add_argument("--listen", default="127.0.0.1:0")
parser.add_argument("--routes")
parser.add_argument("--record-dir")
args = parser.parse_args()

lock = threading.Lock()
served = {}  # route -> answers given so far (under lock)
requests_seen = 0


def route_answer(raw):
    """The next answer of the request's route: bytes, or None to close without answering."""
    line = raw.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
    route = " ".join(line[:2]).split("?", 1)[0] if len(line) >= 2 else ""
    with open(args.routes) as f:
        routes = json.load(f)
    if route not in routes:
        return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    answers = routes[route]
    with lock:
        n = served.get(route, 0)
        served[route] = n + 1
    answer = answers[min(n, len(answers) - 1)]
    return None if answer is None else answer.encode()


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
        global requests_seen
        with lock:
            requests_seen += 1
            if args.record_dir:
                with open(os.path.join(args.record_dir, "%03d" % requests_seen), "wb") as f:
                    f.write(raw)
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
            elif args.mode == "routes":
                answer = route_answer(raw)
                if answer is None:
                    conn.close()
                    return
                conn.sendall(answer)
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


host, _, port = args.listen.rpartition(":")
server = Server((host, int(port)), Handler)
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(args.port_file + ".tmp", args.port_file)
server.serve_forever()
