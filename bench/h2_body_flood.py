#!/usr/bin/env python3
"""Request bodies that never end, over many h2c connections: what the real
velto binary holds while they wait.

Each connection (prior knowledge, on the HTTP port) opens as many streams as
the server allows, each a POST whose body is sent as far as the windows the
server grants and never ended. The probe keeps every connection alive with
PINGs until no window has been granted for a few seconds, then closes them
all. It prints the server's resident memory before, at its peak (VmHWM)
and after, and the body bytes the server accepted in all. The connections
are spread over loopback source addresses (127.0.0.2 ...), `--per-address`
each, so that what is measured is the memory budget, not the per-address
connection cap.

Runs in a network namespace of its own holding only lo (it re-enters itself
through unshare), with a throw-away home.

  bench/h2_body_flood.py [--build build] [--connections 900] [--per-address 200]
"""
import argparse
import os
import resource
import selectors
import shutil
import socket
import tempfile
import time

import benchlib
from benchlib import recv_ready, settled_rss, status_kib

PATH = b"/api/profiles/import"  # the route that takes the largest body


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
HEAD = (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", PATH) +
        literal(b":authority", b"localhost") + literal(b"content-type", b"application/json"))
CHUNK = 16384
STREAMS_AT_MOST = 1 << 31


class Conn:
    def __init__(self, source, port):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.inbox = b""
        self.out = bytearray(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0))
        self.window = 65535          # connection window
        self.initial = 65535         # the server's initial stream window
        self.streams = {}            # id -> window left
        self.max_streams = None
        self.next_id = 1
        self.sent = 0
        self.closed = False

    def on_frames(self):
        granted = False
        while len(self.inbox) >= 9:
            length = int.from_bytes(self.inbox[:3], "big")
            if len(self.inbox) < 9 + length:
                break
            kind, flags = self.inbox[3], self.inbox[4]
            sid = int.from_bytes(self.inbox[5:9], "big") & 0x7FFFFFFF
            payload = self.inbox[9:9 + length]
            self.inbox = self.inbox[9 + length:]
            if kind == SETTINGS and not flags & 1:
                for at in range(0, len(payload), 6):
                    ident, value = int.from_bytes(payload[at:at + 2], "big"), int.from_bytes(payload[at + 2:at + 6], "big")
                    if ident == 3:
                        self.max_streams = value
                    elif ident == 4:
                        for s in self.streams:
                            self.streams[s] += value - self.initial
                        self.initial = value
                self.out += frame(SETTINGS, 1, 0)
                if self.max_streams is None:
                    self.max_streams = 100
                self.open_streams()
            elif kind == WINDOW_UPDATE:
                grant = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                if sid == 0:
                    self.window += grant
                elif sid in self.streams:
                    self.streams[sid] += grant
                granted = True
            elif kind == RST:
                self.streams.pop(sid, None)
            elif kind == GOAWAY:
                self.closed = True
        self.fill()
        return granted

    def open_streams(self):
        while len(self.streams) < min(self.max_streams, STREAMS_AT_MOST):
            self.out += frame(HEADERS, 0x4, self.next_id, HEAD)  # END_HEADERS, the body follows
            self.streams[self.next_id] = self.initial
            self.next_id += 2

    def fill(self):
        for sid in list(self.streams):
            while self.window > 0 and self.streams[sid] > 0:
                n = min(CHUNK, self.window, self.streams[sid])
                self.out += frame(DATA, 0, sid, b"x" * n)
                self.window -= n
                self.streams[sid] -= n
                self.sent += n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(benchlib.ROOT, "build"))
    ap.add_argument("--connections", type=int, default=900)
    ap.add_argument("--per-address", type=int, default=200)
    ap.add_argument("--quiet", type=float, default=4.0, help="seconds without a new window that end the flood")
    ap.add_argument("--streams", type=int, default=1 << 31, help="streams per connection at most")
    args = ap.parse_args()
    global STREAMS_AT_MOST
    STREAMS_AT_MOST = args.streams
    benchlib.enter_namespace("VELTO_H2_BODY_FLOOD_IN_NAMESPACE")
    benchlib.lo_up()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    home = tempfile.mkdtemp(prefix="velto-flood-")
    velto = None
    try:
        velto = benchlib.Velto(args.build, home, *benchlib.free_ports(2))
        time.sleep(0.5)
        before = settled_rss(velto.pid)

        sel = selectors.DefaultSelector()
        conns = []
        for i in range(args.connections):
            c = Conn(f"127.0.0.{2 + i // args.per_address}", velto.port)
            conns.append(c)
            sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
        last_grant = time.monotonic()
        last_ping = 0.0
        while time.monotonic() - last_grant < args.quiet:
            if time.monotonic() - last_ping > 1.0:
                last_ping = time.monotonic()
                for c in conns:
                    if not c.closed:
                        c.out += frame(PING, 0, 0, b"12345678")
            for key, events in sel.select(timeout=0.2):
                c = key.data
                if events & selectors.EVENT_READ:
                    got = recv_ready(c.sock)
                    if got == b"":
                        c.closed = True
                        sel.unregister(c.sock)
                        continue
                    if got:
                        c.inbox += got
                        if c.on_frames():
                            last_grant = time.monotonic()
                if events & selectors.EVENT_WRITE and c.out:
                    try:
                        n = c.sock.send(c.out)
                        del c.out[:n]
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        c.closed = True
                        sel.unregister(c.sock)
            for c in conns:  # write interest only while there is something to send
                if not c.closed:
                    sel.modify(c.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if c.out else 0), c)
        during = status_kib(velto.pid, "VmRSS")
        peak = status_kib(velto.pid, "VmHWM")
        alive = sum(not c.closed for c in conns)
        sent = sum(c.sent for c in conns)
        for c in conns:
            c.sock.close()
        time.sleep(1.0)
        after = settled_rss(velto.pid)
        print(f"h2c body flood: {args.connections} connections ({alive} still open at the end), "
              f"{args.per_address} per source address, streams per connection {conns[0].max_streams}")
        print(f"body bytes sent within the granted windows: {sent / 1048576:.1f} MiB")
        print(f"velto resident memory: before {before / 1024:.1f} MiB, while held {during / 1024:.1f} MiB, "
              f"peak {peak / 1024:.1f} MiB, after {after / 1024:.1f} MiB")
    finally:
        if velto:
            velto.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
