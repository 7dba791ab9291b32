#!/usr/bin/env python3
"""Known-pattern traffic for the offload end-to-end test, run inside the test's namespaces.

  offload_traffic.py tcp-server ADDR PORT BYTES   prints "ready", takes one connection: reads
                                                  BYTES, checks them, sends BYTES back, prints "ok"
  offload_traffic.py tcp-client ADDR PORT BYTES   sends BYTES, reads BYTES back, checks them
  offload_traffic.py udp-server ADDR PORT COUNT   reads COUNT datagrams (3 s without one ends
                                                  it), prints how many came, how many were intact
                                                  and how many came after a later one
  offload_traffic.py udp-gso ADDR PORT COUNT      sends COUNT datagrams of 1200 bytes, 40 to a send
                                                  with UDP_SEGMENT (the kernel cuts them)
  offload_traffic.py udp-plain ADDR PORT COUNT    sends the same datagrams one per send, in bursts
                                                  of 40 back to back
  offload_traffic.py tx-checksum-off IFNAME       turns the device's transmit checksum offload off
                                                  (ethtool -K IFNAME tx off): the kernel completes
                                                  every checksum it sends there itself
The pattern is SHAKE-256 output: a byte out of place changes the digest."""
import ctypes
import fcntl
import hashlib
import socket
import struct
import sys
import time

UDP_SEGMENT = 103
SEGMENT = 1200
BURST = 40


def pattern(n, seed):
    return hashlib.shake_256(seed).digest(n)


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def recv_exactly(s, n):
    h = hashlib.sha256()
    got = 0
    while got < n:
        b = s.recv(min(1 << 20, n - got))
        if not b:
            break
        h.update(b)
        got += len(b)
    return got, h.hexdigest()


def tcp_server(addr, port, n):
    ls = socket.socket(family(addr), socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(1)
    ls.settimeout(20)
    print("ready", flush=True)
    c, _ = ls.accept()
    c.settimeout(20)
    got, digest = recv_exactly(c, n)
    if got != n or digest != hashlib.sha256(pattern(n, b"up")).hexdigest():
        print("FAIL: server got %d bytes, digest %s" % (got, digest))
        return 1
    c.sendall(pattern(n, b"down"))
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    print("ok")
    return 0


def tcp_client(addr, port, n):
    s = socket.create_connection((addr, port), timeout=20)
    s.sendall(pattern(n, b"up"))
    got, digest = recv_exactly(s, n)
    if got != n or digest != hashlib.sha256(pattern(n, b"down")).hexdigest():
        print("FAIL: client got %d bytes, digest %s" % (got, digest))
        return 1
    s.close()
    print("ok")
    return 0


def datagram(i):
    return i.to_bytes(4, "big") + pattern(SEGMENT - 4, b"u%d" % i)


def udp_server(addr, port, count):
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((addr, port))
    # The sender may take a while to start on a loaded machine; once datagrams flow, a pause of
    # 3 s means the rest were lost.
    s.settimeout(20)
    print("ready", flush=True)
    got = intact = reordered = 0
    highest = -1
    while got < count:
        try:
            b = s.recv(65536)
        except socket.timeout:
            break
        s.settimeout(3)
        got += 1
        i = int.from_bytes(b[:4], "big")
        if len(b) == SEGMENT and b == datagram(i):
            intact += 1
        if i < highest:
            reordered += 1
        highest = max(highest, i)
    print("received=%d intact=%d reordered=%d" % (got, intact, reordered))
    return 0


def udp_gso(addr, port, count):
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_UDP, UDP_SEGMENT, SEGMENT)
    s.connect((addr, port))
    for first in range(0, count, BURST):
        s.send(b"".join(datagram(i) for i in range(first, min(count, first + BURST))))
        time.sleep(0.005)  # room for the receiver: this checks content, not speed
    return 0


def udp_plain(addr, port, count):
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    s.connect((addr, port))
    for first in range(0, count, BURST):
        burst = [datagram(i) for i in range(first, min(count, first + BURST))]
        for d in burst:  # made first, so that they leave as close together as the kernel allows
            s.send(d)
        time.sleep(0.005)
    return 0


SIOCETHTOOL = 0x8946
ETHTOOL_GTXCSUM = 0x16
ETHTOOL_STXCSUM = 0x17


def ethtool_value(ifname, cmd, data=0):
    """One struct ethtool_value request; returns the value the kernel wrote back."""
    value = ctypes.create_string_buffer(struct.pack("II", cmd, data))
    ifreq = struct.pack("16sP16x", ifname.encode(), ctypes.addressof(value))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s.fileno(), SIOCETHTOOL, ifreq)
    return struct.unpack("II", value.raw[:8])[1]


def tx_checksum_off(ifname):
    ethtool_value(ifname, ETHTOOL_STXCSUM, 0)
    if ethtool_value(ifname, ETHTOOL_GTXCSUM) != 0:
        print("FAIL: %s still offloads transmit checksums" % ifname)
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "tx-checksum-off":
        sys.exit(tx_checksum_off(sys.argv[2]))
    cmd, addr, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    sys.exit({"tcp-server": tcp_server, "tcp-client": tcp_client, "udp-server": udp_server,
              "udp-gso": udp_gso, "udp-plain": udp_plain}[cmd](addr, port, n))
