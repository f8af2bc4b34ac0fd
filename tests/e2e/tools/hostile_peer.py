#!/usr/bin/env python3
"""Peers of blockferry-server for the hostile-input scenarios: attackers that
abuse the protocol, and a well-behaved client that measures how long its
acknowledgements take meanwhile. Block messages are built by hand (frame,
"abc", a zstd frame of raw or run-length blocks, MessagePack), so nothing
beyond python3 is needed.

  hostile_peer.py victim PORT SOURCE BLOCKS SIZE   send BLOCKS blocks of SIZE
        bytes one at a time; print each acknowledgement's latency (ms) and a
        summary line "latency_ms min=.. median=.. p90=.. p99=.. max=.. acked=N/BLOCKS"
  hostile_peer.py slow PORT SOURCES...             per source address: announce
        an 8 MiB frame, send one byte, hold it; prints "holding N"; runs until
        killed
  hostile_peer.py storm PORT SOURCE FRAMES         a block of 1 MiB, then FRAMES
        ctlEndIncremental frames in one write, again and again as answers
        come, until killed; prints "bursts N" after each burst answered
  hostile_peer.py churn PORT SOURCE              connect and leave at once, again
        and again until killed, sending a block of 1 MiB every 50th time so
        that its agent has files: every departure that leaves the agent with
        no connection asks for them to be synced; prints "departures N" every 100
  hostile_peer.py bare PORT COUNT                  COUNT connections from
        127.0.N.M addresses that send nothing and close
  hostile_peer.py rle PORT SOURCE DEVNO COUNT      COUNT blocks of 8 MiB of
        0x01 at consecutive offsets, a few hundred bytes each on the wire;
        prints "acked N refused_at K" (K = -1 when none was refused)
"""
import socket
import statistics
import struct
import sys
import time

MIB = 1 << 20
END = b"ctlEndIncremental\0"


def zstd_frame(content, rle_byte=None):
    """A zstd frame of raw blocks (or run-length blocks of rle_byte) with the
    content size in a single-segment header."""
    n = len(content) if rle_byte is None else content
    if n < 256:
        header = bytes([0x20, n])
    elif n < 65536 + 256:
        header = bytes([0x60]) + struct.pack("<H", n - 256)
    else:
        header = bytes([0xA0]) + struct.pack("<I", n)
    out = b"\x28\xb5\x2f\xfd" + header
    left, at = n, 0
    while True:
        size = min(left, 128 * 1024)
        last = 1 if size == left else 0
        if rle_byte is None:
            bh = last | (0 << 1) | (size << 3)
            out += struct.pack("<I", bh)[:3] + content[at:at + size]
        else:
            bh = last | (1 << 1) | (size << 3)
            out += struct.pack("<I", bh)[:3] + bytes([rle_byte])
        at += size
        left -= size
        if last:
            return out


def msgpack_uint(v):
    if v < 128:
        return bytes([v])
    if v < 256:
        return b"\xcc" + bytes([v])
    if v < 65536:
        return b"\xcd" + struct.pack(">H", v)
    if v < 1 << 32:
        return b"\xce" + struct.pack(">I", v)
    return b"\xcf" + struct.pack(">Q", v)


def bin_header(n):
    if n < 256:
        return b"\xc4" + bytes([n])
    if n < 65536:
        return b"\xc5" + struct.pack(">H", n)
    return b"\xc6" + struct.pack(">I", n)


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def block_message(devno, offset, data):
    content = b"\x93" + msgpack_uint(devno) + msgpack_uint(offset) + bin_header(len(data)) + data
    return frame(b"abc" + zstd_frame(content))


def rle_block_message(devno, offset, byte, length):
    """The content is the MessagePack head, then `length` bytes of `byte`: the
    head goes as a raw block, the rest as run-length blocks."""
    head = b"\x93" + msgpack_uint(devno) + msgpack_uint(offset) + bin_header(length)
    n = len(head) + length
    out = b"\x28\xb5\x2f\xfd" + bytes([0xA0]) + struct.pack("<I", n)
    out += struct.pack("<I", 0 | (len(head) << 3))[:3] + head
    left = length
    while left:
        size = min(left, 128 * 1024)
        last = 1 if size == left else 0
        out += struct.pack("<I", last | (1 << 1) | (size << 3))[:3] + bytes([byte])
        left -= size
    return frame(b"abc" + out)


def connect(port, source, host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if source:
        s.bind((source, 0))
    s.connect((host, port))
    return s


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        got = s.recv(n - len(buf))
        if not got:
            return None
        buf += got
    return buf


def read_reply(s):
    """(type, devno, offset, size) of one reply, or None at the end."""
    prefix = read_exact(s, 4)
    if prefix is None:
        return None
    image = read_exact(s, struct.unpack(">I", prefix)[0])
    if image is None or len(image) != 36:
        return None
    order = ">" if image[3] & 1 else "<"
    return struct.unpack(order + "iiqi", image[16:36])


def percentile(q, p):
    """The p-th percentile of the sorted list q (nearest rank)."""
    return q[max(0, -(-len(q) * p // 100) - 1)]


def victim(port, source, blocks, size):
    s = connect(port, source)
    s.settimeout(120)
    lat = []
    for i in range(blocks):
        data = bytes((i * 7 + j) & 0xFF for j in range(256)) * (size // 256)
        t0 = time.monotonic()
        s.sendall(block_message(0, i * size, data))
        while True:
            try:
                r = read_reply(s)
            except socket.timeout:
                r = None
            if r is None or r[0] not in (1, 2):
                break
        if r is None:
            break
        lat.append((time.monotonic() - t0) * 1000)
        print(f"ack {i} {lat[-1]:.1f} ms", flush=True)
    if lat:
        q = sorted(lat)
        print(f"latency_ms min={q[0]:.1f} median={statistics.median(q):.1f} "
              f"p90={percentile(q, 90):.1f} p99={percentile(q, 99):.1f} max={q[-1]:.1f} "
              f"acked={len(lat)}/{blocks}", flush=True)
    else:
        print(f"latency_ms acked=0/{blocks}", flush=True)
    return 0 if len(lat) == blocks else 1


def hold_forever(socks, what):
    print(f"holding {len(socks)} {what}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


def slow(port, sources):
    socks = []
    for src in sources:
        try:
            s = connect(port, src)
            s.sendall(struct.pack(">I", 8 * MIB + 1000))
            time.sleep(0.01)
            s.sendall(b"a")
            socks.append(s)
        except OSError as e:
            print(f"{src}: {e}", flush=True)
    hold_forever(socks, "slow frames")


def storm(port, source, frames):
    s = connect(port, source)
    burst = frame(END) * frames
    bursts = 0
    while True:
        # Fresh bytes on the attacker's image, so that each of its syncs has
        # something to write, then the burst.
        data = bytes([bursts & 0xFF]) * MIB
        s.sendall(block_message(0, (bursts % 64) * MIB, data) + burst)
        answers = 0
        while answers < frames:
            r = read_reply(s)
            if r is None:
                print(f"closed after {bursts} bursts", flush=True)
                return 0
            if r[0] == 2:
                answers += 1
        bursts += 1
        print(f"bursts {bursts}", flush=True)


def churn(port, source):
    departures = 0
    while True:
        try:
            s = connect(port, source)
            if departures % 50 == 0:
                data = bytes([departures & 0xFF]) * MIB
                s.sendall(block_message(0, (departures // 50 % 64) * MIB, data))
            s.close()
            departures += 1
            if departures % 100 == 0:
                print(f"departures {departures}", flush=True)
        except OSError:
            time.sleep(0.01)


def bare(port, count):
    done = 0
    for i in range(count):
        src = f"127.0.{2 + i // 250}.{1 + i % 250}"
        try:
            s = connect(port, src)
            s.close()
            done += 1
        except OSError:
            pass
    print(f"bare connections {done}", flush=True)


def rle(port, source, devno, count):
    s = connect(port, source)
    s.settimeout(30)
    acked, refused_at = 0, -1
    for i in range(count):
        try:
            s.sendall(rle_block_message(devno, i * 8 * MIB, 1, 8 * MIB))
            r = read_reply(s)
            while r is not None and r[0] in (1, 2):
                r = read_reply(s)
        except OSError:
            r = None
        if r is None:
            refused_at = i
            break
        acked += 1
    print(f"acked {acked} refused_at {refused_at}", flush=True)


def main(argv):
    cmd, port = argv[1], int(argv[2])
    if cmd == "victim":
        return victim(port, argv[3], int(argv[4]), int(argv[5]))
    if cmd == "slow":
        return slow(port, argv[3:])
    if cmd == "storm":
        return storm(port, argv[3], int(argv[4]))
    if cmd == "churn":
        return churn(port, argv[3])
    if cmd == "bare":
        return bare(port, int(argv[3]))
    if cmd == "rle":
        return rle(port, argv[3], int(argv[4]), int(argv[5]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
