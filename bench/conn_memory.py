#!/usr/bin/env python3
"""Resident memory per held connection, Velto against nginx in the same run.

Each round opens, one kind after another and all held at once:
  - silent TCP connections that never send a byte,
  - HTTP/1.1 connections that made one request and wait for the next,
  - h2c connections that made one request (prior knowledge) and wait,
  - h2c connections that made 200 requests one after another and wait (a
    tenth as many),
  - TLS connections whose client stopped after its ClientHello,
then closes them all. It reports the growth of the server's resident memory
(all its processes) per connection of each kind, and what is left above the
server's starting point once everything has closed.

Runs in a network namespace of its own holding only lo (it re-enters itself
through unshare), with both servers pinned to the same two processors.

  bench/conn_memory.py [--build build] [--rounds 4] [--silent 1000] [--requests 1000] [--tls 500]
"""
import argparse
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import benchlib
from benchlib import free_ports, settled_rss, wait_port


# Connections come from loopback addresses of their own, PER_ADDRESS each, so
# that the server's per-address cap does not refuse what is measured.
PER_ADDRESS = 200
opened = 0


def connect(port):
    global opened
    source = "127.0.0.%d" % (2 + opened // PER_ADDRESS)
    opened += 1
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until(s, done):
    got = b""
    while not done(got):
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the answer was complete")
        got += chunk
    return got


def h1_answered(got):
    head_end = got.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    length = 0
    for line in got[:head_end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(got) >= head_end + 4 + length


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


H2_REQUEST = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) +
              frame(1, 0x5, 1, literal(b":method", b"GET") + literal(b":scheme", b"http") +
                    literal(b":path", b"/none") + literal(b":authority", b"localhost")))


def h2_request(stream):
    return frame(1, 0x5, stream, literal(b":method", b"GET") + literal(b":scheme", b"http") +
                 literal(b":path", b"/none") + literal(b":authority", b"localhost"))


def h2_answered(got, stream_id=1):
    """True once the stream has ended (HEADERS or DATA with END_STREAM)."""
    at = 0
    while at + 9 <= len(got):
        length = int.from_bytes(got[at:at + 3], "big")
        kind, flags = got[at + 3], got[at + 4]
        stream = int.from_bytes(got[at + 5:at + 9], "big") & 0x7FFFFFFF
        if at + 9 + length > len(got):
            return False
        if stream == stream_id and kind in (0, 1) and flags & 0x1:
            return True
        at += 9 + length
    return False


def h2_settings_ack(got):
    return frame(4, 0x1, 0) if got else b""


def open_silent(port, n):
    return [connect(port) for _ in range(n)]


# One connection after another, each answered before the next opens: what
# is measured is what an answered connection keeps, not the transient memory
# of a thousand requests in flight at once.
def open_h1(port, n):
    conns = []
    for _ in range(n):
        s = connect(port)
        s.sendall(b"GET /none HTTP/1.1\r\nHost: localhost\r\n\r\n")
        got = read_until(s, h1_answered)
        if not got.startswith(b"HTTP/1.1 404"):
            raise RuntimeError(f"unexpected HTTP/1.1 answer: {got[:60]!r}")
        conns.append(s)
    return conns


def open_h2c(port, n):
    conns = []
    for _ in range(n):
        s = connect(port)
        s.sendall(H2_REQUEST)
        got = read_until(s, h2_answered)
        s.sendall(h2_settings_ack(got))
        conns.append(s)
    return conns


# A connection a browser page has used for a while: the server keeps some
# state of the streams that have closed.
BUSY_REQUESTS = 200


def open_h2c_busy(port, n):
    conns = []
    for _ in range(n):
        s = connect(port)
        s.sendall(H2_REQUEST)
        got = read_until(s, h2_answered)
        s.sendall(h2_settings_ack(got))
        for stream in range(3, 2 * BUSY_REQUESTS + 1, 2):
            s.sendall(h2_request(stream))
            read_until(s, lambda got, stream=stream: h2_answered(got, stream))
        conns.append(s)
    return conns


def open_tls_stopped(port, n):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    conns = []
    for _ in range(n):
        s = connect(port)
        s.setblocking(False)
        t = ctx.wrap_socket(s, do_handshake_on_connect=False, server_hostname="localhost")
        try:
            t.do_handshake()  # sends the ClientHello, then would wait for the answer
        except ssl.SSLWantReadError:
            pass
        conns.append(t)
    return conns


def close_all(conns):
    for s in conns:
        try:
            s.close()
        except OSError:
            pass


class Server:
    def __init__(self, name, argv, plain_port, h2c_port, tls_port, cores):
        self.name = name
        self.plain_port, self.h2c_port, self.tls_port = plain_port, h2c_port, tls_port
        self.proc = subprocess.Popen(["taskset", "-c", cores] + argv, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for p in {plain_port, h2c_port, tls_port}:
            wait_port(p)
        time.sleep(0.3)
        self.start = settled_rss(self.proc.pid)

    def stop(self):
        benchlib.stop_process(self.proc, 5)


def round_of(server, counts):
    pid = server.proc.pid
    held = []
    per = {}
    before = settled_rss(pid)
    for kind, opener, port, n in (("silent tcp", open_silent, server.plain_port, counts.silent),
                                  ("http/1.1 after 1 request", open_h1, server.plain_port, counts.requests),
                                  ("h2c after 1 request", open_h2c, server.h2c_port, counts.requests),
                                  (f"h2c after {BUSY_REQUESTS} requests", open_h2c_busy, server.h2c_port,
                                   max(1, counts.requests // 10)),
                                  ("tls after ClientHello", open_tls_stopped, server.tls_port, counts.tls)):
        held += opener(port, n)
        now = settled_rss(pid)
        per[kind] = (now - before) / n
        before = now
    close_all(held)
    time.sleep(0.5)
    per["left after closing (MiB)"] = (settled_rss(pid) - server.start) / 1024.0
    return per


def nginx_conf(tmp, plain, h2c, tls, cert, key):
    return benchlib.nginx_conf(tmp, f"""\
  keepalive_requests 100000000;
  server {{ listen 127.0.0.1:{plain} backlog=4096; location / {{ return 404 ""; }} }}
  server {{ listen 127.0.0.1:{h2c} http2 backlog=4096; location / {{ return 404 ""; }} }}
  server {{
    listen 127.0.0.1:{tls} ssl http2 backlog=4096;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {{ return 404 ""; }}
  }}""")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(benchlib.ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--silent", type=int, default=1000)
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--tls", type=int, default=500)
    ap.add_argument("--cores", default="0,1", help="processors both servers are pinned to")
    ap.add_argument("--only", choices=["velto", "nginx"])
    counts = ap.parse_args()
    server_bin = os.path.join(counts.build, "bench", "velto_bench_server")
    if not os.access(server_bin, os.X_OK):
        sys.exit("build the release tree first: scripts/build.sh release")
    for tool in ("nginx", "openssl", "taskset", "ip"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool} (scripts/install-deps.sh installs it)")

    benchlib.enter_namespace("VELTO_CONN_MEMORY_IN_NAMESPACE")
    benchlib.lo_up()
    want = 2 * (counts.silent + 2 * counts.requests + counts.requests // 10 + counts.tls) + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    tmp = tempfile.mkdtemp()
    servers = []
    try:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        static = os.path.join(tmp, "static.bin")
        with open(static, "wb") as f:
            f.write(b"x" * 1024)
        v_plain, v_tls, n_plain, n_h2c, n_tls = free_ports(5)
        if counts.only != "nginx":
            # 0 workers: the runtime sizes itself to the processors it may use.
            servers.append(Server("velto", [server_bin, str(v_plain), str(v_tls), "0", cert, key, static],
                                  v_plain, v_plain, v_tls, counts.cores))
        if counts.only != "velto":
            with open(os.path.join(tmp, "nginx.conf"), "w") as f:
                f.write(nginx_conf(tmp, n_plain, n_h2c, n_tls, cert, key))
            servers.append(Server("nginx", ["nginx", "-p", tmp, "-c", os.path.join(tmp, "nginx.conf")],
                                  n_plain, n_h2c, n_tls, counts.cores))

        print(f"Resident memory per held connection on loopback, servers pinned to processors {counts.cores}; "
              f"{counts.silent} silent, {counts.requests} HTTP/1.1, {counts.requests} h2c, "
              f"{counts.tls} stopped TLS handshakes per round")
        results = {s.name: [] for s in servers}
        for r in range(counts.rounds):
            for s in servers:
                results[s.name].append(round_of(s, counts))
                print(f"round {r + 1} {s.name:6} " +
                      "  ".join(f"{k}: {v:.2f}" for k, v in results[s.name][-1].items()), flush=True)

        kinds = list(next(iter(results.values()))[0].keys())
        print()
        header = f"{'KiB per connection':28}" + "".join(f"{s.name + ' r' + str(i + 1):>11}" for s in servers
                                                      for i in range(counts.rounds))
        print(header)
        for k in kinds:
            print(f"{k:28}" + "".join(f"{results[s.name][i][k]:11.2f}" for s in servers
                                      for i in range(counts.rounds)))
        if len(servers) == 2:
            print()
            print(f"{'worst Velto / nginx':28}{'ratio':>8}  target")
            for k in kinds:
                v = max(x[k] for x in results["velto"])
                n = max(x[k] for x in results["nginx"])
                ratio = v / n if n > 0 else float("inf")
                print(f"{k:28}{ratio:8.2f}  {'met' if ratio <= 2.0 else 'NOT met'} (<= 2.0)")
            left = [x[kinds[-1]] for x in results["velto"]]
            growth = left[-1] - left[0]
            print(f"{'velto growth r1 -> r' + str(counts.rounds) + ' (MiB)':28}{growth:8.2f}")
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
