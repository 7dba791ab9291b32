"""Relay frames for the test tools: the 5-byte header, whole reads, the registration proof."""
import hashlib
import hmac
import struct

LABEL = b"vpn-relay-register"  # the relay's proof label (18 ASCII bytes)
REGISTER, DATA, KEEPALIVE = 1, 2, 3


def frame(kind, payload):
    return struct.pack(">BI", kind, len(payload)) + payload


def register(key, secret):
    """A REGISTER frame for key, with the proof when secret (bytes) is not empty."""
    proof = hmac.new(secret, LABEL + key, hashlib.sha256).digest() if secret else b""
    return frame(REGISTER, key + proof)


def read_exact(sock, n):
    """n bytes, or None when the relay closes the connection first."""
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out
