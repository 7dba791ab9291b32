#!/usr/bin/python3
"""Mints device tokens for the tests with implementations independent of the node's code.

  mint_token.py pyjwt <key> <claims.json>                     PyJWT, HS256
  mint_token.py raw <key> <header-bytes> <payload-bytes> [pad] hmac + base64 from the standard
                                                               library; the JSON texts are used
                                                               byte for byte; "pad" keeps "="
"""
import base64
import hashlib
import hmac
import json
import sys

mode, key = sys.argv[1], sys.argv[2]
if mode == "pyjwt":
    import jwt

    with open(sys.argv[3]) as f:
        claims = json.load(f)
    print(jwt.encode(claims, key, algorithm="HS256"))
else:
    with open(sys.argv[3], "rb") as f:
        header = f.read()
    with open(sys.argv[4], "rb") as f:
        payload = f.read()
    pad = len(sys.argv) > 5 and sys.argv[5] == "pad"

    def enc(b):
        s = base64.urlsafe_b64encode(b)
        return (s if pad else s.rstrip(b"=")).decode()

    signing_input = enc(header) + "." + enc(payload)
    sig = hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest()
    print(signing_input + "." + enc(sig))
