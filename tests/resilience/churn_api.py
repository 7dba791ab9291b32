#!/usr/bin/env python3
"""Peer churn through the control API for tests/resilience/churn_soak.sh.

Joins (POST /api/v1/join), re-keys (POST /api/v1/rekey) and removals (DELETE /api/v1/peers/{key})
as fast as one client goes, for --seconds: the peers it made climb from --low to --high by joins,
then fall back to --low by removals, again and again; every fourth request re-keys one of them
instead. At each top one more join must get the documented 403 "max peers reached" (the node's
max_peers is --high plus the --static peers). Every other answer must be the operation's success
(200); anything else is a failure, printed with its answer. Prints one summary line:
"requests=N joins=N rekeys=N removals=N refused_at_limit=N failures=N cycles=N peers_min=N
peers_max=N"; exits 1 on any failure.

Usage: churn_api.py --url http://127.0.0.1:PORT --token ADMIN --low N --high N --static N --seconds S
"""
import argparse
import base64
import http.client
import json
import random
import sys
import time
import urllib.parse

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def new_key():
    pub = X25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b64encode(pub).decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--low", type=int, required=True)
    ap.add_argument("--high", type=int, required=True)
    ap.add_argument("--static", type=int, default=0)
    ap.add_argument("--seconds", type=float, required=True)
    a = ap.parse_args()
    url = urllib.parse.urlsplit(a.url)
    headers = {"Authorization": "Bearer " + a.token, "Content-Type": "application/json"}

    def call(method, path, body=None):
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
        try:
            conn.request(method, path, None if body is None else json.dumps(body), headers)
            r = conn.getresponse()
            return r.status, r.read()
        except OSError as e:
            return 0, str(e).encode()
        finally:
            conn.close()

    peers = []  # keys this client made, in no order
    n = {"requests": 0, "joins": 0, "rekeys": 0, "removals": 0, "refused_at_limit": 0,
         "failures": 0, "cycles": 0}
    lo, hi = None, 0  # lo: the fewest peers since the first top
    climbing = True
    end = time.monotonic() + a.seconds

    def check(what, status, body, want, want_body=None):
        n["requests"] += 1
        if status == want and (want_body is None or json.loads(body) == want_body):
            return True
        n["failures"] += 1
        if n["failures"] <= 10:
            print("failure: %s -> %d %s" % (what, status, body[:200].decode(errors="replace")))
        return False

    while time.monotonic() < end:
        if n["requests"] % 4 == 3 and peers:
            i = random.randrange(len(peers))
            key = new_key()
            s, b = call("POST", "/api/v1/rekey", {"old_public_key": peers[i], "new_public_key": key})
            if check("rekey %s -> %s" % (peers[i], key), s, b, 200, {"status": "rekeyed"}):
                peers[i] = key
                n["rekeys"] += 1
            continue
        if climbing and len(peers) >= a.high:
            s, b = call("POST", "/api/v1/join", {"public_key": new_key(), "name": "", "version": "soak"})
            if check("join past the limit", s, b, 403, {"error": "max peers reached"}):
                n["refused_at_limit"] += 1
            climbing = False
            continue
        if not climbing and len(peers) <= a.low:
            climbing = True
            n["cycles"] += 1
        if climbing:
            key = new_key()
            s, b = call("POST", "/api/v1/join", {"public_key": key, "name": "", "version": "soak"})
            if check("join", s, b, 200):
                peers.append(key)
                n["joins"] += 1
        else:
            key = peers.pop(random.randrange(len(peers)))
            s, b = call("DELETE", "/api/v1/peers/" + urllib.parse.quote(key, safe=""))
            if check("removal of " + key, s, b, 200, {"status": "removed"}):
                n["removals"] += 1
            else:
                peers.append(key)
        if n["removals"]:
            lo = len(peers) if lo is None else min(lo, len(peers))
        hi = max(hi, len(peers))

    print(" ".join("%s=%d" % kv for kv in n.items()) + " peers_min=%d peers_max=%d" % (lo or 0, hi))
    sys.exit(1 if n["failures"] else 0)


if __name__ == "__main__":
    main()
