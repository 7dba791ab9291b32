#!/usr/bin/env python3
# Independent reference for the tunnel's frame protection, on the cryptography package. Reads
# one command per line from standard input and prints one answer line for each:
#   key <token>                     -> HMAC-SHA-256(token, label), hex
#   seal <key> <nonce> <plaintext>  -> nonce ‖ ciphertext ‖ tag, hex
#   open <key> <sealed>             -> plaintext hex, or "refused"
# Arguments other than the token are hex; empty bytes are "-".
import hashlib
import hmac
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

LABEL = b"vpn-server tunnel frame key v1"


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def answer(words):
    mode = words[0]
    if mode == "key":
        return hmac.new(words[1].encode(), LABEL, hashlib.sha256).hexdigest()
    if mode == "seal":
        key, nonce, plain = unhex(words[1]), unhex(words[2]), unhex(words[3])
        return (nonce + ChaCha20Poly1305(key).encrypt(nonce, plain, None)).hex()
    key, sealed = unhex(words[1]), unhex(words[2])
    try:
        return ChaCha20Poly1305(key).decrypt(sealed[:12], sealed[12:], None).hex() or "-"
    except (InvalidTag, ValueError):
        return "refused"


for line in sys.stdin:
    if line.strip():
        print(answer(line.split()))
