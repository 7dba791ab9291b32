"""Shared by the stand-in HTTP services in tests/tools: one request read off a socket as raw bytes."""
import socket
import ssl


def read_request(conn):
    """The request's exact bytes: head, blank line and Content-Length bytes of body (what arrived
    before a 5-second silence or the end of the stream, if it came short)."""
    data = b""
    conn.settimeout(5)
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip() or b"0")
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head + b"\r\n\r\n" + rest
    except (socket.timeout, OSError, ssl.SSLError):
        return data


def accept_tls(conn, cert, key):
    """The server side of a TLS handshake on an accepted socket; None when it fails."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    try:
        return ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        return None
