#!/usr/bin/python3
"""A stand-in OAuth 2.0 identity provider for the login tests, on loopback only.

Endpoints (the same on the plain and the TLS listener):
  GET  /authorize  records the query, answers 302 to {redirect_uri}?code={code}&state={state}
  POST /token      checks the form (grant_type, code, client_id, client_secret, redirect_uri)
                   and answers {"access_token": ..., "token_type": "Bearer"}, or 400
                   {"error":"invalid_grant"} when something does not match
  GET  /userinfo   checks "Authorization: Bearer {access_token}" and answers the "user" object
                   as JSON, or 401 {"error":"invalid_token"}
Anything else is 404.

--config names a JSON file, re-read on every request, so a test scripts the provider per case:
  code           the code /authorize hands out (default "c0de/+=:&%? x")
  access_token   the token /token hands out (default "at-123")
  client_id, client_secret   what /token expects (default "cid", "s3cret")
  user           the object /userinfo answers (default {"email": "ada@corp.example"})
  token          {"status": N, "body": TEXT}: answer /token with exactly this, no checks
  userinfo       {"status": N, "body": TEXT}: answer /userinfo with exactly this, no checks
Every request's exact bytes go to {--record-dir}/{endpoint}.last, and a count of them to
{endpoint}.count. The bound ports go to --port-file ("plain" or "plain tls"), written once every
listener is up.
"""
import argparse
import json
import os
import socketserver
import ssl
import threading
import urllib.parse

from raw_http import accept_tls, read_request

parser = argparse.ArgumentParser()
parser.add_argument("--port-file", required=True)
parser.add_argument("--config", required=True)
parser.add_argument("--record-dir", required=True)
parser.add_argument("--listen", default="127.0.0.1")
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--tls-port", type=int, default=None)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

lock = threading.Lock()
# What /authorize handed out, for /token to check: code -> redirect_uri.
issued = {}

DEFAULTS = {
    "code": "c0de/+=:&%? x",
    "access_token": "at-123",
    "client_id": "cid",
    "client_secret": "s3cret",
    "user": {"email": "ada@corp.example"},
}


def config():
    with open(args.config) as f:
        text = f.read()
    merged = dict(DEFAULTS)
    merged.update(json.loads(text or "{}"))
    return merged


def record(endpoint, raw):
    with lock:
        with open(os.path.join(args.record_dir, endpoint + ".last"), "wb") as f:
            f.write(raw)
        count_file = os.path.join(args.record_dir, endpoint + ".count")
        try:
            with open(count_file) as f:
                n = int(f.read() or "0")
        except FileNotFoundError:
            n = 0
        with open(count_file, "w") as f:
            f.write(str(n + 1))


def response(status, body, headers=()):
    reason = {200: "OK", 302: "Found", 400: "Bad Request", 401: "Unauthorized",
              404: "Not Found"}.get(status, "Status")
    out = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for h in headers:
        out += h + "\r\n"
    body_bytes = body.encode()
    out += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body_bytes)
    return out.encode() + body_bytes


def authorize(query):
    cfg = config()
    params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
    redirect = params.get("redirect_uri", "")
    code = cfg["code"]
    with lock:
        issued[code] = redirect
    location = "%s?code=%s&state=%s" % (redirect, urllib.parse.quote(code, safe=""),
                                        urllib.parse.quote(params.get("state", ""), safe=""))
    return response(302, "", ["Location: " + location])


def token(body):
    cfg = config()
    if "token" in cfg:
        return response(cfg["token"]["status"], cfg["token"]["body"])
    form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
    with lock:
        redirect = issued.pop(form.get("code"), None)
    ok = (form.get("grant_type") == "authorization_code" and redirect is not None
          and form.get("redirect_uri") == redirect
          and form.get("client_id") == cfg["client_id"]
          and form.get("client_secret") == cfg["client_secret"])
    if not ok:
        return response(400, '{"error":"invalid_grant"}')
    return response(200, json.dumps({"access_token": cfg["access_token"], "token_type": "Bearer"}))


def userinfo(headers):
    cfg = config()
    if "userinfo" in cfg:
        return response(cfg["userinfo"]["status"], cfg["userinfo"]["body"])
    if headers.get("authorization") != "Bearer " + cfg["access_token"]:
        return response(401, '{"error":"invalid_token"}')
    return response(200, json.dumps(cfg["user"]))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        if self.server.tls:
            conn = accept_tls(conn, args.cert, args.key)
            if conn is None:
                return
        raw = read_request(conn)
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.decode("utf-8", "replace").split("\r\n")
        parts = lines[0].split(" ")
        method, target = (parts[0], parts[1]) if len(parts) >= 2 else ("", "")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        path, _, query = target.partition("?")
        try:
            if method == "GET" and path == "/authorize":
                record("authorize", raw)
                answer = authorize(query)
            elif method == "POST" and path == "/token":
                record("token", raw)
                answer = token(body)
            elif method == "GET" and path == "/userinfo":
                record("userinfo", raw)
                answer = userinfo(headers)
            else:
                record("other", raw)
                answer = response(404, "not found")
            conn.sendall(answer)
            if self.server.tls:
                conn.unwrap()
        except (OSError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, tls):
        self.tls = tls
        super().__init__(address, Handler)


servers = [Server((args.listen, args.port), False)]
if args.tls_port is not None:
    servers.append(Server((args.listen, args.tls_port), True))
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
with open(args.port_file + ".tmp", "w") as f:
    f.write(" ".join(str(s.server_address[1]) for s in servers))
os.rename(args.port_file + ".tmp", args.port_file)
servers[0].serve_forever()
