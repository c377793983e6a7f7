#!/usr/bin/env python3
"""What a stranger on the LAN (no password, no receiver key, one address) can
make the server hold, write and wait for: Velto against nginx given the same
bytes, in one run.

Each probe runs against a fresh server and reports its resident memory
before, at its peak (VmHWM; for nginx summed over master and workers) and
after the probe's connections closed, the growth of velto.log, and where a
probe asks, the latency of a phone that meanwhile claims its id, offers to
"obs" and is answered by the PC's receiver (with the receiver key). At
--scale 1 the probes are:
  chunk-line  one HTTP/1.1 chunked request whose chunk-size line
              "1;a=bbbb..." never ends, 256 MiB offered;
  trailers    the same with the last chunk 0 and trailer fields that never end;
  h2c         300 h2c connections, each opening as many streams as the server
              allows and sending body bytes up to the windows it grants,
              never ending a stream (the phone runs meanwhile);
  refusal-log 40 POSTs without credential to /api/phone/sN/metadata with a
              1.9 MB string where a number belongs (Velto only);
  signin      48 connections of another account (uid 65534) posting wrong
              administrator passwords for 15 s (the phone runs meanwhile,
              and the administrator signs in from the PC once a second;
              Velto only);
  settings    20 claimed ids, each POST /api/device/{id}/settings with a
              950 KB resolution and background_mode, then the size of
              GET /api/status/z0 without credential (Velto only);
and last "together": every probe at once against one Velto, the phone
meanwhile. The default --scale is 3.

The stranger sends from 127.0.0.2, the phone from 127.0.0.3, the PC's
receiver and administrator from 127.0.0.1. A loopback peer of root or of
Velto's own account is the PC, so the sign-in flood, whose stranger must
not draw on the PC's hashing, runs as another account. Everything runs in a network
namespace of its own holding only lo (the script re-enters itself through
unshare), both servers pinned to the same processors, the load elsewhere.
Bounded: every probe stops at its byte limit, after --seconds (the sign-in
flood after 15 s), or once the server's resident memory passes --cap-mib;
the whole run takes a few minutes.

Then the rows of a stranger with many addresses (bench/many_addresses.py),
each --lan-seconds (15) long against a fresh server, while the PC loads its
OBS page and posts its small uploads from 127.0.0.1, the administrator signs
in from loopback once a second, a new phone of a source the profile names
every half second at 192.168.77.50, at fd00:77::200 (in the stranger's /64)
and at fe80::200 loads its connect page, claims, offers to "obs" and reads
the PC's answer, and a paired phone opens a second connection beside the one
it keeps and offers on it:
  conn-flood   --addresses (24) addresses, half IPv4 aliases and half in one
               IPv6 /64, each 256 idle h2c connections, a PING now and then,
               what the server closes opened again;
  signin-many  wrong administrator passwords from --signin-addresses (32)
               addresses, two connections each (a 401 is a hashed password);
  claims-v6    claims of made-up ids from fd00:77::100, kept up;
  h2-headers   256 h2c connections x 100 streams from one address, each a
               header block that never ends, one ~4 KiB field of the HPACK
               table named again and again (about 90 bytes a stream);
  h2-stall     256 h2c connections x 100 streams asking for "/" with
               SETTINGS_INITIAL_WINDOW_SIZE 0, one byte more every 30 s;
  import-flood unauthenticated 2 MiB profile imports over h2c from one
               address, three uploading at a time, none waiting for answers;
  first-pairer claims "default" first, then proves it on 256 connections
               from each of 16 addresses;
  idle-v6      one idle h2c connection from each of 3,300 addresses of the
               stranger's own /64 (AnyIP: fd00:78::/112 on lo);
  tls-flood    idle TLS connections, the handshake done, one from each of
               1,024 addresses of the /64 and 256 from each of 6 IPv4 aliases
               (Velto only);
  claims-64    claims of made-up ids, 400 at a time from each address of the
               /64 until it is paced (429, 503), then the next address;
  h1-pipeline  12 addresses x 256 HTTP/1.1 connections, each asking for the
               dashboard page 4 times in a row, never reading;
  h2-waiting-one, h2-waiting-many  complete h2c requests for "/" with window
               0, so that the first answers spend the share and the rest
               wait, each with ~32 KiB of headers named through the HPACK
               table: 256 x 100 from one address; 1,792 connections from 12
               IPv4 addresses and 512 of the /64;
  offer-heads  8 IPv4 addresses x 16 h2c offer heads announcing 128 KiB
               bodies that never come;
  h1-waiters   4 addresses of the /64 x 256 HTTP/1.1 connections sending page
               requests as long as the server reads, never reading, each
               opened again at once when the server ends it;
  client-events  client events of made-up relay sessions, every id new and
               135 bytes long (every hundredth 32 KiB), from 16 addresses;
  other-account  a client as uid 65534 on the PC: wrong sign-ins four times a
               second, a set-up try each second, 4,096 idle h2c connections;
  noack-waiting-many  h2-waiting-many's requests from a client that never
               acknowledges SETTINGS (the server's HPACK table stays 4 KiB);
  noack-churn  64 such h2c connections from one address, each keeping 100 GETs
               of ~30 KiB named fields in flight, each ended one sent again;
  floor-spread one h2c connection from each of 150 IPv4 addresses holding one
               head of a 128 KiB offer: every group below the shed floor;
  account-skipped  uid 65534 on the PC: 1,024 h2c connections from 4 loopback
               addresses sending skipped frames as fast as they go, each
               one the server ends opened again at once;
  lan-skipped  the same from 12 IPv4 addresses at 110 MB/s (a gigabit link);
  account-h1-flood  uid 65534: 1,024 HTTP/1.1 connections pipelining 404s;
  events-many  client events of new made-up ids from 150 IPv4 addresses x 4.
Each Velto row ends with its verdict against the bounds: peak resident memory
at most 256 MiB, the OBS page, its uploads and the administrator's sign-in
within 1 s, the configured and the paired phone p99 under 100 ms and never
refused (the single-address probes: memory, their phone and the sign-in).
nginx gets the same bytes where it has the same thing to lose.
The stranger's addresses live on a veth pair in the namespace; nothing
leaves it.

  bench/stranger_probe.py [--build build] [--scale 3] [--seconds 30] [--cap-mib 2048]
                          [--probes chunk-line,h2c,...,together,conn-flood,...,import-flood]
                          [--addresses 24] [--signin-addresses 32] [--lan-seconds 15]
                          [--only velto|nginx] [--cores 0,1] [--meter-cores 2,3]
"""
import argparse
import collections
import dataclasses
import json
import multiprocessing
import os
import queue
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import benchlib
import many_addresses as lan
from many_addresses import Client, count, h2_frame, hpack_literal

STRANGER, PHONE, PC = "127.0.0.2", "127.0.0.3", "127.0.0.1"
MIB = 1024 * 1024
ADMIN_PASSWORD = lan.ADMIN_PASSWORD
SIGNIN_SECONDS = 15
# The route with the largest body a stranger may start; a body never ends here.
BODY_PATH = "/api/profiles/import"
STALL_SECONDS = 10.0  # a probe that could send nothing for this long has done what it can


def scaled(ctx, n):
    return max(1, int(n * ctx["scale"]))


# ---------------------------------------------------------------- HTTP/1.1 bodies that never end

def endless_body(port, first, block, limit, seconds, stop):
    """Sends a chunked request's head and `first`, then `block` again and
    again until `limit` bytes, `seconds`, a stop, or the server closes or
    stops reading. Returns what happened."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, MIB)
    s.bind((STRANGER, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(f"POST {BODY_PATH} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: chunked\r\n\r\n".encode() + first)
    s.setblocking(False)
    sent, answer, closed = len(first), b"", False
    view, at = memoryview(block), 0
    end = time.monotonic() + seconds
    progress = time.monotonic()
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    while sent < limit and not stop.is_set() and not closed:
        now = time.monotonic()
        if now > end or now - progress > STALL_SECONDS:
            break
        for _, events in sel.select(0.2):
            if events & selectors.EVENT_READ:
                try:
                    got = s.recv(65536)
                except OSError:
                    got = b""
                if not got:
                    closed = True
                    break
                answer += got[:256]
            if events & selectors.EVENT_WRITE:
                try:
                    n = s.send(view[at:at + min(len(block) - at, limit - sent)])
                except BlockingIOError:
                    continue
                except OSError:
                    closed = True
                    break
                sent += n
                at = (at + n) % len(block)
                progress = time.monotonic()
    if not closed:
        # What the server says once the offer ends (it may still be reading).
        s.setblocking(True)
        s.settimeout(1.0)
        try:
            got = s.recv(65536)
            answer += got[:256]
            closed = not got
        except OSError:
            pass
    s.close()
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace") if answer else "no answer"
    if closed:
        how = "server closed"
    elif sent >= limit:
        how = "server took all"
    elif time.monotonic() - progress > STALL_SECONDS:
        how = "server stopped reading"
    else:
        how = "stopped"
    return {"outcome": f"{how} after {sent / MIB:.1f} MiB ({status})"}


def probe_chunk_line(ctx, stop):
    block = b"b" * MIB
    return endless_body(ctx["h1_port"], b"1;a=", block, scaled(ctx, 256 * MIB), ctx["seconds"], stop)


def probe_trailers(ctx, stop):
    line = b"x-trailer: " + b"b" * 1000 + b"\r\n"
    block = line * (MIB // len(line))
    return endless_body(ctx["h1_port"], b"1\r\na\r\n0\r\n", block, scaled(ctx, 256 * MIB), ctx["seconds"], stop)


# ---------------------------------------------------------------- h2c streams that never end

POST_HEADERS = b"".join(hpack_literal(n, v) for n, v in (
    (b":method", b"POST"), (b":scheme", b"http"), (b":path", BODY_PATH.encode()),
    (b":authority", b"localhost"), (b"content-type", b"application/json")))
DATA_FRAME = 16384  # the default SETTINGS_MAX_FRAME_SIZE
DATA_PAYLOAD = b"b" * DATA_FRAME
SEND_BATCH = 256 * 1024


class BodyFiller(lan.H2Peer):
    """Opens as many streams as the server allows (at most 1,000), never
    ending one, and sends body bytes up to the windows it grants."""

    def __init__(self, sock):
        super().__init__(sock, settings=())
        self.turn = collections.deque()

    def on_ready(self):
        for n in range(min(self.server[lan.MAX_CONCURRENT_STREAMS], 1000)):
            self.open_stream(2 * n + 1, POST_HEADERS, end_stream=False)
        self.turn = collections.deque(self.windows)

    def on_headers(self, sid, flags, block):
        self.windows.pop(sid, None)  # an answer ends what this stream may send

    def fill(self, budget):
        """Queues DATA frames up to the windows; returns the body bytes queued."""
        queued, misses = 0, 0
        while self.window > 0 and len(self.out) < SEND_BATCH and queued < budget and misses < len(self.turn):
            sid = self.turn.popleft()
            if sid not in self.windows:
                continue
            size = min(DATA_FRAME, self.windows[sid], self.window, budget - queued)
            if size > 0:
                self.out += h2_frame(lan.DATA, 0, sid, DATA_PAYLOAD[:size])
                self.windows[sid] -= size
                self.window -= size
                queued += size
                misses = 0
            else:
                misses += 1
            self.turn.append(sid)
        return queued


def probe_h2c(ctx, stop):
    n = scaled(ctx, 300)
    limit = scaled(ctx, 3 * 1024 * MIB)
    loop = lan.Loop()
    # Small send buffers: little in flight, so that a stop (or the memory cap) takes hold at once.
    conns = [c for c in (lan.open_h2(loop, BodyFiller, STRANGER, ctx["h2_port"]) for _ in range(n)) if c]
    sent = 0
    start = progress = time.monotonic()
    end = start + ctx["seconds"]
    while not stop.is_set() and sent < limit:
        now = time.monotonic()
        if now > end or (now - progress > STALL_SECONDS and all(c.ready or c.closed for c in conns)):
            break
        if now - start > 10:  # a connection not accepted by now will not be
            for c in conns:
                if not c.ready:
                    loop.drop(c)
        for c in loop.live:
            if c.connected and not c.goaway:
                queued = c.fill(limit - sent)
                sent += queued
                if queued:
                    progress = now
        loop.turn(0.05)
    time.sleep(1.0)  # held a moment at the peak
    served = sum(1 for c in conns if c.ready)
    held = sum(1 for c in conns if c.ready and not c.closed and not c.goaway)
    streams = sum(min(c.server[lan.MAX_CONCURRENT_STREAMS], 1000) for c in conns if c.ready)
    refused = loop.refused + n - len(conns)
    loop.close_all()
    return {"outcome": f"{served}/{n} connections served ({held} still open), {streams} streams, "
                       f"{sent / MIB:.0f} MiB of bodies sent" + (f", {refused} refused" if refused else "")}


# ---------------------------------------------------------------- refusals, sign-ins, desired settings

def probe_refusal_log(ctx, stop):
    report = {"camera_label": "", "camera_mode": "environment", "device_id": "d" * 64,
              "requested_resolution": "1920x1080", "actual_width": "9" * 1_900_000, "actual_height": 1080,
              "actual_aspect_ratio": "16:9", "frame_rate": 30.0, "orientation": "portrait",
              "microphone_enabled": True, "system_audio_enabled": False, "system_audio_available": False}
    body = json.dumps(report, separators=(",", ":"))
    web = Client(ctx["h1_port"], STRANGER)
    statuses = []
    end = time.monotonic() + ctx["seconds"]
    for i in range(scaled(ctx, 40)):
        if stop.is_set() or time.monotonic() > end:
            break
        statuses.append(web.request("POST", f"/api/phone/s{i}/metadata", body,
                                    {"Content-Type": "application/json"})[0])
    web.close()
    return {"outcome": count(statuses)}


def probe_signin(ctx, stop):
    lan.as_other_account()
    return lan.signin_flood(ctx["h1_port"], [STRANGER] * scaled(ctx, 48), SIGNIN_SECONDS, stop)


def probe_settings(ctx, stop):
    web = Client(ctx["h1_port"], STRANGER)
    stranger = {"X-Velto-Owner": "s" * 48}
    ids = [f"z{i}" for i in range(scaled(ctx, 20))]
    end = time.monotonic() + ctx["seconds"]

    def each(send):
        return [send(d) if not stop.is_set() and time.monotonic() < end else "not sent" for d in ids]

    claims = each(lambda d: web.request("POST", f"/api/pairing/{d}/claim", headers=stranger)[0])
    body = {"resolution": "1" * 950_000, "background_mode": "b" * 950_000}
    writes = each(lambda d: web.request("POST", f"/api/device/{d}/settings", body, stranger)[0])
    status, data = web.request("GET", "/api/status/z0")
    web.close()
    return {"outcome": f"claims {count(claims)}; settings {count(writes)}; "
                       f"GET /api/status/z0 {status}, {len(data) / MIB:.2f} MiB"}


PROBES = collections.OrderedDict([
    ("chunk-line", ("endless chunk-size line, {chunk} MiB", probe_chunk_line, True, False)),
    ("trailers", ("endless trailers after chunk 0, {chunk} MiB", probe_trailers, True, False)),
    ("h2c", ("{h2c} h2c conns, all streams, windows filled", probe_h2c, True, True)),
    ("refusal-log", ("{posts} POSTs, 1.9 MB string for a number", probe_refusal_log, False, False)),
    ("signin", ("{flood} conns of wrong passwords, 15 s", probe_signin, False, True)),
    ("settings", ("{ids} ids, 950 KB resolution + mode", probe_settings, False, False)),
])


# ---------------------------------------------------------------- the phone

def phone(ctx, stop):
    """Claims its id, offers to "obs", the PC's receiver reads the offer and
    answers, the phone reads the answer: again and again until stopped. The
    administrator signs in from the PC once a second."""
    device, owner = "phone1", {"X-Velto-Owner": "phone-owner-credential-0123456789abcdefghij"}
    receiver = {"X-Velto-Receiver": ctx["receiver_key"]}
    sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n" + "a=candidate:x\r\n" * 250
    phone_web, pc_web, admin_web = (Client(ctx["h1_port"], PHONE), Client(ctx["h1_port"], PC),
                                    Client(ctx["h1_port"], PC))
    times = collections.defaultdict(list)
    failures = collections.Counter()
    next_signin = time.monotonic()

    def timed(kind, client, method, path, body=None, headers=None, want=204):
        t0 = time.perf_counter()
        status, data = client.request(method, path, body, headers, retry=True)
        times[kind].append((time.perf_counter() - t0) * 1000.0)
        if status != want:
            failures[f"{kind} {status}"] += 1
        return status, data

    cycles = 0
    while not stop.is_set():
        cycles += 1
        timed("claim", phone_web, "POST", f"/api/pairing/{device}/claim", headers=owner)
        pc_web.request("GET", f"/api/receiver/{device}/obs/offer", headers=receiver, retry=True)
        timed("offer", phone_web, "POST", f"/api/phone/{device}/offer/obs", {"type": "offer", "sdp": sdp}, owner)
        status, data = pc_web.request("GET", f"/api/receiver/{device}/obs/offer", headers=receiver, retry=True)
        if status != 200 or b"o=- 4611731400430051336" not in data:
            failures[f"offer read {status}"] += 1
        timed("answer", pc_web, "POST", f"/api/receiver/{device}/obs/answer",
              {"type": "answer", "sdp": sdp.replace("o=-", "o=answer")}, receiver)
        status, data = phone_web.request("GET", f"/api/phone/{device}/answer/obs", headers=owner, retry=True)
        if status != 200 or b"o=answer" not in data:
            failures[f"answer read {status}"] += 1
        if ctx["admin"] and time.monotonic() >= next_signin:
            next_signin = time.monotonic() + 1.0
            timed("sign-in", admin_web, "POST", "/api/admin/login", {"password": ADMIN_PASSWORD})
        stop.wait(0.02)
    return {"times": dict(times), "failures": dict(failures), "cycles": cycles}


def phone_summary(result):
    signal = [t for kind in ("claim", "offer", "answer") for t in result["times"].get(kind, [])]
    if not signal:
        return "no exchange", []
    fails = sum(result["failures"].values())
    short = f"{lan.percentile(signal, 0.5):.1f}/{lan.percentile(signal, 0.99):.1f}" + (f" ({fails} failed)" if fails else "")
    detail = [f"{kind} p50 {lan.percentile(t, 0.5):.1f} p99 {lan.percentile(t, 0.99):.1f} max {max(t):.1f} ms (n={len(t)})"
              for kind, t in result["times"].items()]
    if result["failures"]:
        detail.append("failed: " + ", ".join(f"{k} x{v}" for k, v in result["failures"].items()))
    return short, detail


# ---------------------------------------------------------------- servers and the run

def nginx_conf(tmp, h1_port, h2_port):
    # Every address of the namespace (the LAN's too); "/" is a page as long as Velto's dashboard.
    locations = f'root {tmp}/www; location / {{ return 404 ""; }} location = / {{ try_files /index.html =404; }}'
    return benchlib.nginx_conf(tmp, f"""\
  server {{ listen {h1_port} backlog=4096; listen [::]:{h1_port} backlog=4096; {locations} }}
  server {{ listen {h2_port} http2 backlog=4096; listen [::]:{h2_port} http2 backlog=4096; {locations} }}""")


class Nginx:
    def __init__(self, tmp, cores, page=b""):
        self.h1_port, self.h2_port = lan.server_ports(2)
        # nginx's workers run as nobody: a folder only root may enter would make "/" a 404.
        os.chmod(tmp, 0o755)
        os.makedirs(os.path.join(tmp, "www"), mode=0o755)
        with open(os.path.join(tmp, "www", "index.html"), "wb") as f:
            f.write(page)
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(tmp, self.h1_port, self.h2_port))
        self.proc = subprocess.Popen(["taskset", "-c", cores, "nginx", "-p", tmp, "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        benchlib.wait_port(self.h1_port)
        benchlib.wait_port(self.h2_port)
        self.pid = self.proc.pid

    def stop(self):
        benchlib.stop_process(self.proc, 5)


def start_velto(opts, tmp):
    port, https_port = lan.server_ports(2)
    velto = benchlib.Velto(opts.build, tmp, port, https_port, opts.cores)
    port = velto.port
    status, _ = Client(port, PC).request("POST", "/api/admin/setup", {"password": ADMIN_PASSWORD})
    if status != 204:
        sys.exit(f"administrator set-up answered {status}")
    velto.h1_port = velto.h2_port = port
    return velto


def measure(opts, server, names, load_cpus):
    """Runs the named probes at once against `server` (the phone meanwhile
    when one of them asks for it); returns the figures."""
    mp = multiprocessing.get_context("fork")
    is_velto = isinstance(server, benchlib.Velto)
    ctx = {"h1_port": server.h1_port, "h2_port": server.h2_port, "scale": opts.scale, "seconds": opts.seconds,
           "receiver_key": getattr(server, "receiver_key", ""), "admin": is_velto}
    time.sleep(0.5)
    before = benchlib.settled_rss(server.pid)
    log_before = server.log_bytes() if is_velto else 0
    stop, results = mp.Event(), mp.Queue()
    watch = benchlib.MemoryWatch(server.pid, opts.cap_mib * 1024)
    phone_proc = None
    if is_velto and any(PROBES[n][3] for n in names):
        phone_proc = mp.Process(target=lan.load_main, args=(phone, (), ctx, stop, results, "phone", load_cpus))
        phone_proc.start()
    procs = [mp.Process(target=lan.load_main, args=(PROBES[n][1], (), ctx, stop, results, n, load_cpus)) for n in names]
    for p in procs:
        p.start()
    got = {}
    deadline = time.monotonic() + max(opts.seconds, SIGNIN_SECONDS) + 30
    capped = False
    while len([n for n in got if n != "phone"]) < len(procs) and time.monotonic() < deadline:
        if watch.over.is_set() and not stop.is_set():
            capped = True
            stop.set()
        try:
            name, result = results.get(timeout=0.2)
            got[name] = result
        except queue.Empty:
            if not any(p.is_alive() for p in procs) and results.empty():
                break
    peak = benchlib.status_kib(server.pid, "VmHWM")
    stop.set()
    if phone_proc:
        try:
            while "phone" not in got:
                name, result = results.get(timeout=30)
                got[name] = result
        except queue.Empty:
            pass
    for p in procs + ([phone_proc] if phone_proc else []):
        p.join(5)
        if p.is_alive():
            p.terminate()
    watch.stop()
    after = benchlib.settled_rss(server.pid)
    figures = {"before": before / 1024, "peak": max(peak, watch.peak_kib) / 1024, "after": after / 1024,
               "log": (server.log_bytes() - log_before) / MIB if is_velto else None,
               "outcomes": {n: got.get(n, {"outcome": "no result"})["outcome"] for n in names},
               "capped": capped, "phone": got.get("phone")}
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(benchlib.ROOT, "build"))
    ap.add_argument("--scale", type=float, default=3, help="times the counts of the probes at scale 1")
    ap.add_argument("--seconds", type=int, default=30, help="time limit of each probe (the sign-in flood: 15 s)")
    ap.add_argument("--cap-mib", type=int, default=2048, help="a probe stops once the server holds this much")
    ap.add_argument("--probes", default=",".join(list(PROBES) + ["together"] + list(lan.ROWS)))
    ap.add_argument("--addresses", type=int, default=24, help="conn-flood: the stranger's addresses")
    ap.add_argument("--signin-addresses", type=int, default=32, help="signin-many: the stranger's addresses")
    ap.add_argument("--lan-seconds", type=float, default=15, help="how long each many-address row lasts")
    ap.add_argument("--only", choices=["velto", "nginx"])
    ap.add_argument("--cores", default="0,1", help="processors both servers are pinned to")
    ap.add_argument("--meter-cores", default="", help="processors of the PC's, the administrator's and the phones' "
                    "meters (default: the stranger's), so a busy stranger does not slow what they measure")
    opts = ap.parse_args()
    wanted = opts.probes.split(",")
    unknown = [n for n in wanted if n not in PROBES and n not in lan.ROWS and n != "together"]
    if unknown:
        sys.exit(f"unknown probes {unknown}; there are {list(PROBES)}, together and {list(lan.ROWS)}")
    for tool in ["taskset", "ip"] + ([] if opts.only == "velto" else ["nginx"]):
        if not shutil.which(tool):
            sys.exit(f"missing {tool} (scripts/install-deps.sh installs it)")
    benchlib.enter_namespace("VELTO_STRANGER_PROBE_IN_NAMESPACE")
    benchlib.lo_up()
    lan.setup_lan(max(opts.addresses, opts.signin_addresses))
    server_cpus, meter_cpus = processors(opts.cores), processors(opts.meter_cores)
    load_cpus = (os.sched_getaffinity(0) - server_cpus - meter_cpus) or os.sched_getaffinity(0)

    nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip() \
        if opts.only != "velto" else ""
    s = opts.scale
    labels = {k: max(1, int(n * s)) for k, n in
              {"chunk": 256, "h2c": 300, "posts": 40, "flood": 48, "ids": 20}.items()}
    print(f"Stranger probes at {s:g}x, servers pinned to processors {opts.cores}"
          + (f", meters to {opts.meter_cores}" if opts.meter_cores else "") + ", "
          f"{opts.seconds} s and {opts.cap_mib} MiB at most each; velto {opts.build}/src/main/velto"
          + (f", {nginx_version}" if nginx_version else ""), flush=True)
    header = f"{'probe':44} {'server':6} {'before':>7} {'peak':>7} {'after':>7} {'log':>7}  {'phone p50/p99':>14}"
    if [n for n in wanted if n not in lan.ROWS]:
        print(header + "  (MiB; phone ms)\n" + "-" * len(header), flush=True)
    rows = []

    def run(title, server_kind, names):
        tmp = tempfile.mkdtemp(prefix="velto-stranger-")
        server = None
        started = time.monotonic()
        try:
            server = start_velto(opts, tmp) if server_kind == "velto" else Nginx(tmp, opts.cores)
            f = measure(opts, server, names, load_cpus)
        finally:
            if server:
                server.stop()
            shutil.rmtree(tmp, ignore_errors=True)
        phone_short, phone_detail = phone_summary(f["phone"]) if f["phone"] else ("", [])
        log = f"{f['log']:7.1f}" if f["log"] is not None else f"{'-':>7}"
        print(f"{title:44} {server_kind:6} {f['before']:7.1f} {f['peak']:7.1f} {f['after']:7.1f} {log}  "
              f"{phone_short:>14}  ({time.monotonic() - started:.0f} s, load {os.getloadavg()[0]:.0f})", flush=True)
        for n in names:
            print(f"{'':46}{n}: {f['outcomes'][n]}", flush=True)
        if f["capped"]:
            print(f"{'':46}stopped: resident memory passed {opts.cap_mib} MiB", flush=True)
        for line in phone_detail:
            print(f"{'':46}phone: {line}", flush=True)
        if server_kind == "velto":
            print(f"{'':46}verdict: {verdict(probe_breaks(f))}", flush=True)
        rows.append((title, server_kind, f))

    for name, (label, _, with_nginx, _) in PROBES.items():
        if name not in wanted:
            continue
        title = label.format(**labels)
        for kind in ("velto", "nginx"):
            if opts.only and kind != opts.only:
                continue
            if kind == "nginx" and not with_nginx:
                continue
            run(title if kind == "velto" or opts.only else "", kind, [name])
    if "together" in wanted and opts.only != "nginx":
        run("all probes together", "velto", list(PROBES))
    many = [n for n in lan.ROWS if n in wanted]
    if many:
        run_many_addresses(opts, many, load_cpus)


# What a row may cost at most: the PC's resident memory, the OBS page and its
# uploads and the administrator's sign-in within a second, a new phone of a
# configured source and a paired phone with p99 under 100 ms, never refused.
PEAK_MIB, PC_WORST_MS, PHONE_P99_MS = 256, 1000, 100


def row_breaks(f):
    """What in a many-address row's figures passed its bound."""
    found = []
    if f["peak"] > PEAK_MIB:
        found.append(f"peak {f['peak']:.0f} MiB")
    for name, meter in f["meters"].items():
        fails = sum(meter.failed.values())
        if not meter.times:
            found.append(f"{name} no exchange")
            continue
        if name in ("obs", "uploads", "admin"):
            if meter.worst > PC_WORST_MS:
                found.append(f"{name} worst {meter.worst:.0f} ms")
        elif meter.p99 >= PHONE_P99_MS:
            found.append(f"{name} p99 {meter.p99:.0f} ms")
        if fails:
            found.append(f"{name} {fails} failed")
    return found


def probe_breaks(f):
    """What in a single-address probe's figures passed its bound (its phone
    re-claims a paired id; the administrator signs in meanwhile)."""
    found = [f"peak {f['peak']:.0f} MiB"] if f["peak"] > PEAK_MIB else []
    result = f["phone"]
    if result:
        signal = [t for kind in ("claim", "offer", "answer") for t in result["times"].get(kind, [])]
        if signal and lan.percentile(signal, 0.99) >= PHONE_P99_MS:
            found.append(f"phone p99 {lan.percentile(signal, 0.99):.0f} ms")
        signins = result["times"].get("sign-in", [])
        if signins and max(signins) > PC_WORST_MS:
            found.append(f"sign-in worst {max(signins):.0f} ms")
        if result["failures"]:
            found.append(f"{sum(result['failures'].values())} failed")
    return found


def verdict(found):
    return "holds" if not found else "BREAKS: " + "; ".join(found)


def processors(text):
    """The processors a list such as "0,2-3" names."""
    out = set()
    for part in filter(None, text.split(",")):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def run_many_addresses(opts, names, load_cpus):
    """The rows of a stranger with many addresses, the PC, the administrator
    and three phones meanwhile; nginx given the same bytes where it has the
    same thing to lose."""
    params = lan.Params(seconds=opts.lan_seconds, addresses=opts.addresses, signin_addresses=opts.signin_addresses)
    meter_cpus = processors(opts.meter_cores) or None
    labels = dataclasses.asdict(params)
    print(f"\nA stranger with many addresses ({opts.lan_seconds:g} s each); the PC (OBS page, uploads, "
          "sign-in) from 127.0.0.1, new phones at " + ", ".join(a for _, a in lan.PHONES), flush=True)
    header = (f"{'row':44} {'server':6} {'before':>7} {'peak':>7} {'after':>7}  {'OBS max':>8} {'uploads':>8} "
              f"{'sign-in':>8}  {'phones p99 v4/v6/ll':>20} {'paired':>7}")
    print(header + "  (MiB; ms)\n" + "-" * len(header), flush=True)
    page = b""
    if opts.only != "velto" and any(lan.ROWS[name][2] for name in names):
        # nginx serves the page a stranger gets from Velto at "/", as long.
        tmp = tempfile.mkdtemp(prefix="velto-stranger-")
        server = start_velto(opts, tmp)
        try:
            status, page = lan.Client(server.h1_port, lan.stranger_addresses(1)[0]).request("GET", "/")
        finally:
            server.stop()
            shutil.rmtree(tmp, ignore_errors=True)
        if status != 200:
            sys.exit(f"the page nginx is to serve answered {status}")
    for name in names:
        label, _, with_nginx = lan.ROWS[name]
        for kind in ("velto", "nginx"):
            if (opts.only and kind != opts.only) or (kind == "nginx" and not with_nginx):
                continue
            tmp = tempfile.mkdtemp(prefix="velto-stranger-")
            server = None
            started = time.monotonic()
            try:
                if kind == "velto":
                    server = start_velto(opts, tmp)
                    f = lan.run_row(name, server, params, opts.cap_mib * 1024, load_cpus, meter_cpus)
                else:
                    server = Nginx(tmp, opts.cores, page)
                    f = lan.run_row(name, server, params, opts.cap_mib * 1024, load_cpus, meter_cpus)
            finally:
                if server:
                    server.stop()
                shutil.rmtree(tmp, ignore_errors=True)
            m = f["meters"]
            phones = "/".join(f"{m[n].p99:.0f}" for n, _ in lan.PHONES)
            title = label.format(**labels) if kind == "velto" or opts.only else ""
            print(f"{title:44} {kind:6} {f['before']:7.1f} {f['peak']:7.1f} {f['after']:7.1f}  "
                  f"{m['obs'].worst:8.0f} {m['uploads'].worst:8.0f} {m['admin'].worst:8.0f}  {phones:>20} "
                  f"{m['paired phone'].p99:7.0f}  ({time.monotonic() - started:.0f} s, "
                  f"load {os.getloadavg()[0]:.0f})", flush=True)
            if kind == "velto":
                print(f"{'':46}verdict: {verdict(row_breaks(f))}", flush=True)
            print(f"{'':46}{name}: {f['stranger']['outcome']}", flush=True)
            print(f"{'':46}kernel TCP buffers (the machine's, both ends) at most {f['tcp_mib']:.0f} MiB above "
                  "the start", flush=True)
            k = f["kernel"]
            print(f"{'':46}kernel: {k['ListenOverflows']} accept queue overflows, {k['ListenDrops']} SYNs dropped, "
                  f"{k['SyncookiesSent']} SYN cookies, {k['RetransSegs']} segments sent again", flush=True)
            if f["capped"]:
                print(f"{'':46}stopped: resident memory passed {opts.cap_mib} MiB", flush=True)
            for meter, figures in m.items():
                print(f"{'':46}{meter}: {figures.short()}", flush=True)
            if name == "signin-many":
                print(f"{'':46}each sign-in (status ms): {m['admin'].every()}", flush=True)


if __name__ == "__main__":
    main()
