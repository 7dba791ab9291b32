#!/usr/bin/env python3
# Independent reference for the tunnel's frame protection, on the cryptography package:
#   aead_reference.py key <token>                     -> HMAC-SHA-256(token, label), hex
#   aead_reference.py seal <key> <nonce> <plaintext>  -> nonce ‖ ciphertext ‖ tag, hex
#   aead_reference.py open <key> <sealed>             -> plaintext hex, or "refused"
# Arguments other than the token are hex; empty plaintext is "-".
import hashlib
import hmac
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

LABEL = b"vpn-server tunnel frame key v1"


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


mode = sys.argv[1]
if mode == "key":
    print(hmac.new(sys.argv[2].encode(), LABEL, hashlib.sha256).hexdigest())
elif mode == "seal":
    key, nonce, plain = unhex(sys.argv[2]), unhex(sys.argv[3]), unhex(sys.argv[4])
    print((nonce + ChaCha20Poly1305(key).encrypt(nonce, plain, None)).hex())
elif mode == "open":
    key, sealed = unhex(sys.argv[2]), unhex(sys.argv[3])
    try:
        print(ChaCha20Poly1305(key).decrypt(sealed[:12], sealed[12:], None).hex() or "-")
    except (InvalidTag, ValueError):
        print("refused")
