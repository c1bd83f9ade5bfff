#!/usr/bin/env python3
"""Writes the seed corpus of dispatch_fuzz: one valid input per path (first byte: mode)."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "dispatch_corpus")
os.makedirs(out, exist_ok=True)
PASS = bytes([0x5a, 0x56, 0x50, 0x4e])  # the default passcode setting


def frame(ftype, sub, data):
    return struct.pack(">HBB", len(data) + 4, ftype, sub) + data


def ipv4(src, dst, payload=b"\xab" * 32):
    total = 28 + len(payload)
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 17, 0, bytes(src), bytes(dst))
    return hdr + b"\0" * 8 + payload


def ipframe(src, dst, ttl, ip, trailer=(), sub=0):
    if trailer:
        sub |= 0x02
    body = b"SU" + bytes([0, ttl]) + struct.pack(">QQ", src, dst) + b"\0" * 8 + ip
    body += b"".join(struct.pack(">Q", t) for t in trailer)
    return frame(4, sub, body)


def node_ping(src, dst, ts, sub=1):
    d = struct.pack(">QQQ", src, dst, ts) + b"\0" * 88 + struct.pack(">H", 9001) + b"\0" * 190
    d += (b"%d --PING-> %d" % (src, dst)).ljust(64, b"\0") + b"\0" * 64
    return frame(9, sub, d)


def node_pong(src, dst, ts, echo, sub=2):
    d = struct.pack(">QQQQ", src, dst, ts, echo) + b"\0" * 88 + struct.pack(">HBB", 32, 1, 0)
    d += bytes([10, 1, 0, src]) + struct.pack(">H", 9001) + b"\0" * 182
    d += (b"%d --PONG-> %d" % (src, dst)).ljust(64, b"\0") + b"\0" * 64
    return frame(9, sub, d)


def notify(src, dst, df):
    d = struct.pack(">QQQ", src, dst, df) + b"\0" * 144
    d += (b"UNIFIED_NOTIFY src=%d dst=%d df=%d" % (src, dst, df)).ljust(192, b"\0") + b"\0" * 64
    return frame(9, 5, d)


def ur0(dst_ip, port, inner):
    return frame(3, 0, bytes(dst_ip) + struct.pack(">H", port) + PASS + inner)


def ur1(dst, kind, addr, port):
    d = struct.pack(">Q", dst) + kind + addr.ljust(16, b"\0") + struct.pack(">H", port)
    d += b"\0" * 21 + PASS + b"\0" * 8
    return frame(70, 0, d)


ip12 = ipv4([10, 1, 0, 2], [10, 1, 0, 1])
def index_frame(sub, size, fields):
    """An index frame of its full size with the given (offset, bytes) fields."""
    body = bytearray(size - 4)
    for off, b in fields:
        body[off - 4:off - 4 + len(b)] = b
    return frame(8, sub, bytes(body))


def uf_frame(src, dst, ip, sub, trailer):
    """An IP frame with a unified-forwarding trailer (source, destination, relaying id, seq)."""
    return frame(4, sub, b"SU" + bytes([0, 5]) + struct.pack(">QQ", src, dst) + b"\0" * 8 + ip
                 + struct.pack(">QQQQ", *trailer))


def be64(v):
    return struct.pack(">Q", v)


def entry4(addr, port):
    return struct.pack("<IBQQ", 2, 0, 0, 0) + bytes(addr) + bytes(12) + struct.pack(">H", port)


KEY = bytes(range(64))
LIST3 = struct.pack("<QQQ", 3, 2, 0) + entry4([127, 0, 0, 1], 40002) + entry4([10, 0, 0, 2], 40003) + bytes(39)

seeds = {
    "ip_for_us": b"\0" + ipframe(2, 1, 5, ip12),
    "ip_transit": b"\0" + ipframe(2, 4, 5, ipv4([10, 1, 0, 2], [10, 1, 0, 4])),
    "ip_relayed_for_us": b"\0" + ipframe(3, 1, 1, ip12, (2,)),
    "ip_relayed_transit": b"\0" + ipframe(3, 4, 3, ip12, (4, 1, 3)),
    "ip_unified": b"\0" + ipframe(2, 1, 5, ip12, sub=0x04),
    "uf_single_for_us": b"\0" + uf_frame(2, 1, ip12, 0x04, (2, 1, 3, 1000)),
    "uf_single_transit": b"\0" + uf_frame(2, 4, ipv4([10, 1, 0, 2], [10, 1, 0, 4]), 0x04, (2, 4, 1, 1001)),
    "uf_multi_for_us": b"\0" + uf_frame(2, 1, ip12, 0x08, (2, 1, 0, 1002)),
    "uf_multi_transit": b"\0" + uf_frame(3, 2, ipv4([10, 1, 0, 3], [10, 1, 0, 2]), 0x08, (3, 2, 1, 1003)),
    "ws_auth": b"\0" + frame(48, 2, struct.pack(">QQ", 2, 1)),
    "ip_trace": b"\0" + ipframe(2, 1, 5, ip12, sub=0x20),
    "ping": b"\1" + node_ping(2, 1, 1000),
    "ping_v6": b"\5" + node_ping(2, 1, 2000),
    "lan_ping": b"\1" + node_ping(3, 1, 3000, sub=4),
    "pong": b"\1" + node_pong(2, 1, 4000, 1000),
    "pong2": b"\1" + node_pong(2, 1, 5000, 5000, sub=3),
    "notify": b"\1" + notify(2, 1, 3),
    "ur0": b"\0" + ur0([127, 0, 0, 1], 40002, ipframe(1, 2, 5, ip12)),
    "ur1_peer": b"\0" + ur1(2, b"4", bytes([127, 0, 0, 1]), 40002),
    "ur1_local": b"\0" + ur1(1, b"6", b"\0" * 15 + b"\1", 40003),
    "index": b"\0" + frame(8, 2, b"\0" * 464),
    "index_post": b"\0" + index_frame(1, 468, [(4, b"pa"), (8, KEY), (72, be64(2)), (104, b"\x23\x29")]),
    "index_request": b"\0" + index_frame(3, 288, [(4, b"ga"), (8, KEY), (72, KEY), (136, be64(2)), (144, be64(3))]),
    "index_request_local": b"\0" + index_frame(7, 288, [(4, b"gb"), (8, KEY), (72, KEY), (136, be64(2)), (144, be64(3))]),
    "index_post_local": b"\0" + index_frame(6, 585, [(4, b"pa"), (8, KEY), (72, be64(2)), (380, LIST3)]),
    "index_echo": b"\0" + index_frame(2, 299, [(8, KEY), (72, be64(1)), (88, b"4\x7f\0\0\x01"), (105, b"\x9c\x42")]),
    "index_push": b"\0" + index_frame(4, 540, [(4, b"C"), (8, KEY), (72, be64(2)), (134, bytes([127, 0, 0, 1, 0x9c, 0x43]))]),
    "index_push_local": b"\0" + index_frame(8, 609, [(4, b"C"), (8, KEY), (72, be64(2)), (404, LIST3)]),
    "index_detect": b"\1" + index_frame(5, 356, [(4, b"d"), (8, KEY), (72, be64(2)), (80, be64(1)), (88, be64(7))]),
    "handshake": b"\0" + frame(6, 2, b"\0" * 347),
    "fragment": b"\0" + frame(7, 0, b"\0" * 64),
    "tun_v4": b"\2" + ipv4([10, 1, 0, 1], [10, 1, 0, 3]),
    "tun_v6": b"\2" + bytes([0x60, 0, 0, 0, 0, 8, 17, 64]) + bytes(16) + bytes([0xfd] + [0] * 14 + [2]) + bytes(8),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
