"""A stranger with many addresses on one LAN, and what the PC, its phones and
its administrator get meanwhile: the pieces the stranger probe and the
through-the-binary test share (imported, not run).

Inside a network namespace, `setup_lan` makes a veth pair (some kernels have
no dummy driver) whose one end holds the server's LAN addresses (IPv4, IPv6
ULA and link-local), the phones' and the stranger's: traffic between them
stays in the namespace, yet the server sees non-loopback peers. A row is one stranger's load (`ROWS`) while the meters
run: the OBS page and the PC's small uploads from 127.0.0.1, the
administrator's sign-in from loopback, a new phone of a source the profile
names every half second at an IPv4 address, at an IPv6 address in the
stranger's /64 and at a link-local neighbour, each loading its connect page,
claiming, offering to "obs" and reading the PC's answer, and a paired phone
opening a second connection beside the one it keeps. `run_row` names the
phones' sources in the profile, runs one row and returns the figures.

    import many_addresses as lan
    lan.setup_lan(32)
    figures = lan.run_row("conn-flood", server, lan.Params(addresses=24), cap_kib=1024 * 1024)
"""
import collections
import dataclasses
import http.client
import json
import multiprocessing
import os
import queue
import resource
import selectors
import socket
import ssl
import subprocess
import threading
import time

import benchlib

MIB = 1024 * 1024
LAN = "lan0"
SERVER_V4, SERVER_V6, SERVER_LL = "192.168.77.1", "fd00:77::1", "fe80::1"
PC = "127.0.0.1"
PHONES = (("phone v4", "192.168.77.50"), ("phone v6", "fd00:77::200"), ("phone link-local", "fe80::200"))
PAIRED = "192.168.77.51"  # a phone paired with "default" (paired_meter)
ADMIN_PASSWORD = "correct horse battery staple"
STRANGER_CREDENTIAL = "s" * 48
MAX_V4 = 100  # 192.168.77.100 .. 199
# A whole /64 of the stranger's own, reachable without adding addresses: a
# local route on lo (AnyIP) for its first 65,536, so that a socket binds any.
ANYIP_PREFIX = "fd00:78::"
PAIRED_CREDENTIAL = "paired-phone-owner-credential-0123456789abcdef"
PAIRED_DEVICE = "paired-phone"  # a source of the profile (configure_sources)
FIRST_CLIENT_PORT = 50000  # the test's server listens on 46392


def stranger_addresses(n):
    """n addresses of one stranger: IPv4 aliases and IPv6 addresses of one
    /64, taken in turn (the IPv6 ones from fd00:77::100 on)."""
    v4 = [f"192.168.77.{100 + i}" for i in range(min(MAX_V4, (n + 1) // 2))]
    v6 = [f"fd00:77::{0x100 + i:x}" for i in range(n - len(v4))]
    mixed = [a for pair in zip(v4, v6) for a in pair] + v4[len(v6):] + v6[len(v4):]
    return mixed[:n]


def setup_lan(strangers):
    """The LAN of this namespace: the server's, the phones' and
    `strangers` stranger addresses (DAD off, so they are usable at once)."""
    lines = [f"link add {LAN} type veth peer name {LAN}p", f"link set {LAN} up", f"link set {LAN}p up",
             f"addr add {SERVER_V4}/24 dev {LAN}",
             f"addr add {SERVER_V6}/64 dev {LAN} nodad",
             f"addr add {SERVER_LL}/64 dev {LAN} nodad"]
    for host in [a for _, a in PHONES] + [PAIRED] + stranger_addresses(strangers):
        lines.append(f"addr add {host}/64 dev {LAN} nodad" if ":" in host else f"addr add {host}/24 dev {LAN}")
    lines.append(f"route add local {ANYIP_PREFIX}/112 dev lo")
    subprocess.run(["ip", "-batch", "-"], input="\n".join(lines) + "\n", text=True, check=True)
    with open("/proc/sys/net/ipv6/ip_nonlocal_bind", "w") as f:
        f.write("1")
    # Clients' ports from above the servers': a flood's closed connections
    # linger on their ports and would keep the next server from its own.
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write(f"{FIRST_CLIENT_PORT} 65535")


_next_port = [20000]


def server_ports(n):
    """n ports below the clients' that nothing in this namespace holds,
    none handed out before."""
    ports = []
    while len(ports) < n:
        port = _next_port[0]
        _next_port[0] += 1
        try:
            for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
                with socket.socket(family) as s:
                    if family == socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    s.bind((host, port))
        except OSError:
            continue
        ports.append(port)
    return ports


def target_of(source):
    """The server address a client at `source` talks to: loopback to
    loopback, the LAN address of its family otherwise."""
    if source.startswith("127."):
        return PC
    if source == "::1":
        return source
    if source.startswith("fe80:"):
        return SERVER_LL
    return SERVER_V6 if ":" in source else SERVER_V4


def sockaddr(host, port):
    if ":" not in host:
        return (host, port)
    return (host, port, 0, socket.if_nametoindex(LAN) if host.startswith("fe80:") else 0)


def open_socket(source, port, timeout=None, blocking=True, sndbuf=None):
    """A TCP socket bound to `source` and connected (or, not blocking,
    connecting) to the server address `target_of(source)`."""
    target = target_of(source)
    s = socket.socket(socket.AF_INET6 if ":" in target else socket.AF_INET, socket.SOCK_STREAM)
    try:
        # As browsers do: http.client sends a body apart from its head, which
        # Nagle's rule would hold back for the server's delayed ACK (40 ms).
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if sndbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        s.bind(sockaddr(source, 0))
        if blocking:
            s.settimeout(timeout)
            s.connect(sockaddr(target, port))
        else:
            s.setblocking(False)
            s.connect_ex(sockaddr(target, port))
    except OSError:
        s.close()
        raise
    return s


class Client:
    """One keep-alive HTTP/1.1 connection from `source` to the server
    address of its family; an exchange that fails gives the error's name
    instead of a status."""

    def __init__(self, port, source, timeout=10):
        self.port, self.source, self.timeout = port, source, timeout
        self.conn = None

    def close(self):
        if self.conn:
            self.conn.close()
        self.conn = None

    def _open(self):
        conn = http.client.HTTPConnection(target_of(self.source), self.port, timeout=self.timeout)
        conn.sock = open_socket(self.source, self.port, self.timeout)
        return conn

    def request(self, method, path, body=None, headers=None, retry=False):
        headers = dict(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body, separators=(",", ":"))
            headers["Content-Type"] = "application/json"
        for attempt in range(2 if retry else 1):
            reused = self.conn is not None
            try:
                if self.conn is None:
                    self.conn = self._open()
                try:
                    self.conn.request(method, path, body=body, headers=headers)
                except OSError:
                    # The server may have answered before taking the whole body
                    # (a 413, say) and closed: its answer is still to be read.
                    if self.conn.sock is None:
                        raise
                answer = self.conn.getresponse()
                data = answer.read()
                if answer.will_close:
                    self.close()
                return answer.status, data
            except (OSError, http.client.HTTPException) as e:
                self.close()
                # Only a kept connection the server had closed is worth a second try.
                if attempt or not (retry and reused) or isinstance(e, TimeoutError):
                    return type(e).__name__, b""
        return "unreachable", b""


def count(statuses):
    return ", ".join(f"{n}x {s}" for s, n in collections.Counter(statuses).most_common()) or "none"


# ---------------------------------------------------------------- HTTP/2 frames by hand

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
HEADER_TABLE_SIZE, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_HEADER_LIST_SIZE = 1, 3, 4, 6
REFUSED_STREAM = 7


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def h2_settings(pairs=()):
    return h2_frame(SETTINGS, 0, 0, b"".join(k.to_bytes(2, "big") + v.to_bytes(4, "big") for k, v in pairs))


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = [first | limit], value - limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def hpack_literal(name, value, indexed=False):
    """A literal field with a new name, no Huffman coding; with `indexed`
    it also goes into the peer's dynamic table."""
    return (b"\x40" if indexed else b"\x00") + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def hpack_named(index, value):
    """A literal field without indexing whose name is the static table's `index`."""
    return hpack_int(index, 4) + hpack_int(len(value), 7) + value


STATIC_METHOD = {b"GET": 0x82, b"POST": 0x83}
CONTENT_TYPE, CONTENT_LENGTH = 31, 28


def request_fields(method, path, extra=()):
    """A request's header block in few bytes: the method and scheme by
    their static index, the rest as literals with a static name."""
    return bytes([STATIC_METHOD[method], 0x86]) + hpack_named(4, path) + hpack_named(1, b"localhost") + b"".join(
        hpack_named(index, value) for index, value in extra)


# The Huffman codes of the digits (RFC 7541, appendix B): enough for :status.
HUFFMAN_DIGITS = {(5, 0): "0", (5, 1): "1", (5, 2): "2", **{(6, 0x19 + d - 3): str(d) for d in range(3, 10)}}
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def huffman_digits(data):
    bits = "".join(f"{b:08b}" for b in data)
    out, at = "", 0
    while at < len(bits):
        for width in (5, 6):
            code = bits[at:at + width]
            if len(code) == width and (width, int(code, 2)) in HUFFMAN_DIGITS:
                out += HUFFMAN_DIGITS[(width, int(code, 2))]
                at += width
                break
        else:
            break  # the padding (all ones) or not a digit
    return out


def hpack_read_int(block, at, prefix_bits):
    """(value, position after it) of an HPACK integer at `at`."""
    limit = (1 << prefix_bits) - 1
    value, at = block[at] & limit, at + 1
    if value < limit:
        return value, at
    shift = 0
    while True:
        b = block[at]
        at += 1
        value += (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def hpack_status(block):
    """The :status of a response header block the server encoded without a
    dynamic table (we announce HEADER_TABLE_SIZE 0); None if not found."""
    at = 0
    try:
        while at < len(block):
            b = block[at]
            if b & 0x80:
                index, at = hpack_read_int(block, at, 7)
                if index in STATIC_STATUS:
                    return STATIC_STATUS[index]
                continue
            if b & 0xE0 == 0x20:  # a table size update
                _, at = hpack_read_int(block, at, 5)
                continue
            index, at = hpack_read_int(block, at, 6 if b & 0x40 else 4)
            if index == 0:  # a new name: skipped
                length, at = hpack_read_int(block, at, 7)
                at += length
            huffman = block[at] & 0x80
            length, at = hpack_read_int(block, at, 7)
            value = bytes(block[at:at + length])
            at += length
            if 8 <= index <= 14:
                text = huffman_digits(value) if huffman else value.decode(errors="replace")
                return int(text) if text.isdigit() else None
    except IndexError:
        pass
    return None


class H2Peer:
    """One h2c connection a `Loop` drives: sends the preface and `settings`,
    acknowledges the server's SETTINGS and PINGs, keeps the windows the
    server grants, and hands the rest to on_ready, on_headers, on_data and
    on_reset."""

    def __init__(self, sock, settings=((HEADER_TABLE_SIZE, 0),)):
        self.sock = sock
        self.out = bytearray(PREFACE + h2_settings(settings))
        self.inbox = bytearray()
        self.connected = self.ready = self.closed = False
        self.goaway = False
        self.server = {MAX_CONCURRENT_STREAMS: 100, INITIAL_WINDOW_SIZE: 65535, HEADER_TABLE_SIZE: 4096,
                       MAX_HEADER_LIST_SIZE: 32 * 1024}
        self.window = 65535
        self.windows = {}  # stream -> what the server lets us send on it
        self.table_update = None  # a smaller table the server asked for: the next block says so first

    def feed(self, data):
        self.inbox += data
        at = 0
        while len(self.inbox) - at >= 9:
            length = int.from_bytes(self.inbox[at:at + 3], "big")
            if len(self.inbox) - at < 9 + length:
                break
            kind, flags = self.inbox[at + 3], self.inbox[at + 4]
            stream = int.from_bytes(self.inbox[at + 5:at + 9], "big") & 0x7FFFFFFF
            payload = bytes(self.inbox[at + 9:at + 9 + length])
            at += 9 + length
            if kind == SETTINGS and not flags & ACK:
                for i in range(0, len(payload) - 5, 6):
                    key, value = int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(payload[i + 2:i + 6], "big")
                    if key == INITIAL_WINDOW_SIZE:
                        for sid in self.windows:
                            self.windows[sid] += value - self.server[INITIAL_WINDOW_SIZE]
                    if key == HEADER_TABLE_SIZE and value < self.server[HEADER_TABLE_SIZE]:
                        self.table_update = value
                    self.server[key] = value
                self.out += h2_frame(SETTINGS, ACK, 0)
                if not self.ready:
                    self.ready = True
                    self.on_ready()
            elif kind == WINDOW_UPDATE and length == 4:
                increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
                if stream == 0:
                    self.window += increment
                elif stream in self.windows:
                    self.windows[stream] += increment
            elif kind == PING and not flags & ACK:
                self.out += h2_frame(PING, ACK, 0, payload)
            elif kind == GOAWAY:
                self.goaway = True
            elif kind == HEADERS:
                self.on_headers(stream, flags, payload)
            elif kind == DATA:
                self.on_data(stream, flags, payload)
            elif kind == RST_STREAM:
                self.windows.pop(stream, None)
                self.on_reset(stream, int.from_bytes(payload[:4], "big"))
        del self.inbox[:at]

    def open_stream(self, sid, block, end_stream):
        if self.table_update is not None:  # "dynamic table size update", as every encoder must
            block = hpack_int(self.table_update, 5, 0x20) + block
            self.table_update = None
        self.out += h2_frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), sid, block)
        if not end_stream:
            self.windows[sid] = self.server[INITIAL_WINDOW_SIZE]

    def send_data(self, sid, payload, last):
        """Queues what the windows allow of `payload`; returns the bytes queued."""
        size = min(len(payload), self.window, self.windows.get(sid, 0), 16384)
        if size <= 0:
            return 0
        end = END_STREAM if last and size == len(payload) else 0
        self.out += h2_frame(DATA, end, sid, payload[:size])
        self.window -= size
        self.windows[sid] -= size
        if end:
            self.windows.pop(sid, None)
        return size

    def on_ready(self):
        pass

    def on_headers(self, sid, flags, block):
        pass

    def on_data(self, sid, flags, payload):
        pass

    def on_reset(self, sid, code):
        pass

    def tick(self, now):
        """Called on every turn of the loop."""


class Loop:
    """A selector loop over non-blocking connections (H2Peer or alike):
    finishes their connects, feeds them what arrives, sends what they queue.
    Connections the server refuses or closes are counted and dropped."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.live = set()
        self.refused = self.closed_by_server = 0

    def add(self, conn):
        self.live.add(conn)
        conn.mask = selectors.EVENT_READ | selectors.EVENT_WRITE  # writable: connected
        self.sel.register(conn.sock, conn.mask, conn)

    def drop(self, conn):
        if conn in self.live:
            self.live.discard(conn)
            self.sel.unregister(conn.sock)
            conn.sock.close()
            conn.closed = True

    def turn(self, timeout=0.1):
        now = time.monotonic()
        for conn in list(self.live):
            conn.tick(now)
        self.flush()
        for key, events in self.sel.select(timeout):
            conn = key.data
            if conn not in self.live:
                continue
            if not conn.connected:
                if not events & selectors.EVENT_WRITE:
                    continue
                if conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    self.refused += 1
                    self.drop(conn)
                    continue
                conn.connected = True
            if events & selectors.EVENT_READ:
                got = benchlib.recv_ready(conn.sock, 262144)
                if got == b"":
                    self.closed_by_server += 1
                    self.drop(conn)
                    continue
                if got:
                    conn.feed(got)
        self.flush()

    def flush(self):
        """Sends what the connections queued; waits to write only where the
        socket took less than all."""
        for conn in list(self.live):
            if not conn.connected:
                continue
            if conn.out:
                try:
                    sent = conn.sock.send(conn.out)
                    del conn.out[:sent]
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed_by_server += 1
                    self.drop(conn)
                    continue
            mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if conn.out else 0)
            if mask != conn.mask:
                conn.mask = mask
                self.sel.modify(conn.sock, mask, conn)

    def close_all(self):
        for conn in list(self.live):
            self.drop(conn)


def open_h2(loop, cls, source, port, *args):
    try:
        conn = cls(open_socket(source, port, blocking=False, sndbuf=64 * 1024), *args)
    except OSError:
        loop.refused += 1
        return None
    loop.add(conn)
    return conn


# ---------------------------------------------------------------- HTTP/1.1 floods

def parse_answer(buf):
    """(status, bytes used) of the first whole HTTP/1.1 answer in buf, or None."""
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    lines = bytes(buf[:head_end]).split(b"\r\n")
    length = 0
    try:
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        status = int(lines[0].split()[1])
    except (ValueError, IndexError):
        return "not HTTP", len(buf)
    if len(buf) < head_end + 4 + length:
        return None
    return status, head_end + 4 + length


def post(path, body, headers=b""):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: lan\r\nContent-Type: application/json\r\n" + headers
            + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def h1_flood(port, sources, request, seconds, stop):
    """One keep-alive connection per entry of `sources` (repeat an address
    for more), each sending request(n) as soon as the last was answered, for
    `seconds`; what the server closes is opened again. Returns the answers'
    statuses and the connections closed or refused."""
    sel = selectors.DefaultSelector()
    statuses, lost = collections.Counter(), collections.Counter()

    def open_one(source):
        s = None
        try:
            s = open_socket(source, port, timeout=2)
            s.sendall(request(sum(statuses.values())))
        except OSError:
            lost["refused"] += 1
            if s:
                s.close()
            return
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, (source, bytearray()))

    def drop(s, source):
        lost["closed"] += 1
        sel.unregister(s)
        s.close()
        if time.monotonic() < end:
            open_one(source)

    end = time.monotonic() + seconds
    for source in sources:
        open_one(source)
    while not stop.is_set() and time.monotonic() < end:
        if not sel.get_map():
            stop.wait(0.2)
            for source in sources:
                open_one(source)
            continue
        for key, _ in sel.select(0.2):
            s, (source, buf) = key.fileobj, key.data
            got = benchlib.recv_ready(s)
            if got is None:
                continue
            if not got:
                drop(s, source)
                continue
            buf += got
            while (answer := parse_answer(buf)) is not None:
                statuses[answer[0]] += 1
                del buf[:answer[1]]
                try:
                    s.setblocking(True)
                    s.sendall(request(sum(statuses.values())))
                    s.setblocking(False)
                except OSError:
                    drop(s, source)
                    break
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return statuses, lost


def signin_flood(port, sources, seconds, stop):
    """Wrong administrator passwords; a 401 is a password that was hashed."""
    def request(n):
        return post("/api/admin/login", json.dumps({"password": f"wrong password {n}"}).encode())
    began = time.monotonic()
    statuses, lost = h1_flood(port, sources, request, seconds, stop)
    elapsed = time.monotonic() - began
    tries = sum(statuses.values())
    return {"outcome": f"{tries} tries ({tries / seconds:.0f}/s): {count(statuses.elements())}"
                       + "".join(f"; {n} {what}" for what, n in lost.items()),
            "hashed": statuses[401], "statuses": dict(statuses), "elapsed": elapsed}


# ---------------------------------------------------------------- the rows

@dataclasses.dataclass
class Params:
    seconds: float = 15.0         # how long each row's stranger keeps on
    addresses: int = 24           # conn-flood: the stranger's addresses ...
    per_address: int = 256        # ... and the connections each opens
    signin_addresses: int = 32    # signin-many: addresses, two connections each
    claim_connections: int = 4    # claims-v6: connections from the one address
    connections: int = 256        # h2-headers and h2-stall: connections from one address
    streams: int = 100            # h2-headers and h2-stall: streams on each
    imports: int = 3              # import-flood: imports uploading at a time, each on a connection of its
                                  # own (more would wait on the address's share of the buffered bytes) ...
    import_connections: int = 24  # ... and at most this many, each filled to its stream limit
    ping_every: float = 20.0      # conn-flood: keeps a connection past the idle deadline
    window_every: float = 30.0    # h2-stall: one more byte of window this often
    idle_addresses: int = 3300    # idle-v6: addresses of one /64, one idle connection each
    tls_v6_addresses: int = 1024  # tls-flood: addresses of the /64, one TLS connection each
    claim_burst: int = 400        # claims-64: claims in flight from one address until it is paced ...
    claim_slots: int = 8          # ... and addresses at it at once
    pipeline_addresses: int = 12  # h1-pipeline: addresses, per_address connections each
    decoded_headers: int = 32 * 1024  # h2-waiting-*: decoded header bytes of each waiting request
    offer_addresses: int = 8      # offer-heads: addresses, one connection each ...
    heads: int = 16               # ... holding this many heads of announced offer bodies
    waiter_addresses: int = 4     # h1-waiters: addresses of the /64, per_address connections each
    event_id_bytes: int = 135     # client-events: the longest id a route takes
    account_connections: int = 4096  # other-account: connections it tries to hold
    meter_timeout: float = 5.0    # how long a meter waits for an answer before it counts as none
    flood_connections: int = 8    # h2-skipped-frames: connections, a few per worker
    churn_connections: int = 64   # noack-churn: connections from one address, each 100 GETs in flight
    spread_addresses: int = 150   # floor-spread: IPv4 addresses, one connection each ...
    spread_heads: int = 1         # ... holding this many offer heads, each group under the shed floor
    many_connections: int = 1024  # account-skipped, lan-skipped, account-h1-flood: connections
    lan_rate: float = 110e6       # lan-skipped: bytes a second, about what one gigabit link carries
    event_addresses: int = 150    # events-many: IPv4 addresses ...
    events_per_address: int = 4   # ... and connections each


class IdleConn(H2Peer):
    """Opens, settles and says nothing but a PING now and then."""

    def __init__(self, sock, every):
        super().__init__(sock)
        self.every, self.next_ping = every, time.monotonic() + every

    def tick(self, now):
        if self.ready and now >= self.next_ping:
            self.next_ping = now + self.every
            self.out += h2_frame(PING, 0, 0, b"stranger")


def row_conn_flood(ctx, stop):
    p = ctx["params"]
    sources = stranger_addresses(p.addresses)
    loop = Loop()
    slots = [(source, None) for source in sources for _ in range(p.per_address)]
    retry_at = [0.0] * len(slots)
    opened = most_held = 0
    end = time.monotonic() + p.seconds
    while not stop.is_set() and time.monotonic() < end:
        now = time.monotonic()
        for i, (source, conn) in enumerate(slots):
            if (conn is None or conn.closed) and now >= retry_at[i]:
                if conn is not None:
                    retry_at[i] = now + 0.5  # what the server closed is opened again, not at once
                    slots[i] = (source, None)
                    continue
                slots[i] = (source, open_h2(loop, IdleConn, source, ctx["h2_port"], p.ping_every))
                opened += 1
        loop.turn(0.1)
        most_held = max(most_held, sum(1 for c in loop.live if c.ready))
    held = sum(1 for c in loop.live if c.ready)
    loop.close_all()
    return {"outcome": f"{len(sources)} addresses x {p.per_address}: {opened} opened, at most {most_held} "
                       f"served at once ({held} at the end), {loop.closed_by_server} closed by the server, "
                       f"{loop.refused} refused", "opened": opened}


def anyip_addresses(n):
    """n addresses of the stranger's AnyIP /64 (setup_lan)."""
    return [f"{ANYIP_PREFIX}{i:x}" for i in range(1, min(n, 0xFFFF) + 1)]


def hold_many(ctx, stop, sources, make):
    """One connection `make(loop, source)` per entry of `sources`, each opened
    again half a second after the server closes it, until the row's time is
    up; returns what happened to them."""
    p = ctx["params"]
    loop = Loop()
    slots = [(source, None) for source in sources]
    retry_at = [0.0] * len(slots)
    opened = most_held = 0
    end = time.monotonic() + p.seconds
    while not stop.is_set() and time.monotonic() < end:
        now = time.monotonic()
        for i, (source, conn) in enumerate(slots):
            if (conn is None or conn.closed) and now >= retry_at[i]:
                if conn is not None:
                    retry_at[i] = now + 0.5
                    slots[i] = (source, None)
                    continue
                slots[i] = (source, make(loop, source))
                opened += 1
        loop.turn(0.1)
        most_held = max(most_held, sum(1 for c in loop.live if c.ready))
    held = sum(1 for c in loop.live if c.ready)
    loop.close_all()
    return {"opened": opened, "most_held": most_held, "held": held, "closed": loop.closed_by_server,
            "refused": loop.refused}


class Prover(IdleConn):
    """An idle connection that proved an owner credential with its one request."""

    def __init__(self, sock, every, device, credential):
        super().__init__(sock, every)
        self.path, self.credential = f"/api/pairing/{device}/access".encode(), credential.encode()

    def on_ready(self):
        self.open_stream(1, request_fields(b"GET", self.path) + hpack_literal(b"x-velto-owner", self.credential),
                         end_stream=True)


def row_first_pairer(ctx, stop):
    """Claims "default" first (trust on first use: a real owner credential),
    then proves it on `per_address` connections from each of 16 addresses."""
    p = ctx["params"]
    sources = stranger_addresses(16)
    claim = Client(ctx["h1_port"], sources[0]).request(
        "POST", "/api/pairing/default/claim", headers={"X-Velto-Owner": STRANGER_CREDENTIAL})[0]
    got = hold_many(ctx, stop, [s for s in sources for _ in range(p.per_address)],
                    lambda loop, s: open_h2(loop, Prover, s, ctx["h2_port"], p.ping_every, "default",
                                            STRANGER_CREDENTIAL))
    got["outcome"] = (f"claim {claim}; 16 addresses x {p.per_address} proving: {got['opened']} opened, at most "
                      f"{got['most_held']} served at once, {got['closed']} closed by the server")
    return got


def row_idle_v6(ctx, stop):
    """One idle h2c connection from each of `idle_addresses` addresses of the
    stranger's own /64."""
    p = ctx["params"]
    got = hold_many(ctx, stop, anyip_addresses(p.idle_addresses),
                    lambda loop, s: open_h2(loop, IdleConn, s, ctx["h2_port"], p.ping_every))
    got["outcome"] = (f"{p.idle_addresses} addresses of one /64: {got['opened']} opened, at most "
                      f"{got['most_held']} served at once, {got['closed']} closed by the server")
    return got


def row_tls_flood(ctx, stop):
    """TLS connections, handshake done and then idle, from `tls_v6_addresses`
    addresses of the stranger's /64 and its IPv4 aliases x `per_address`,
    each opened again when the server ends it."""
    p = ctx["params"]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    tls.set_alpn_protocols(["http/1.1"])
    v4 = [a for a in stranger_addresses(12) if ":" not in a]
    sources = anyip_addresses(p.tls_v6_addresses) + [a for a in v4 for _ in range(p.per_address)]
    slots = [None] * len(sources)
    retry_at = [0.0] * len(sources)
    opened = failed = closed = most_held = 0
    end = time.monotonic() + p.seconds
    while not stop.is_set() and time.monotonic() < end:
        for i, source in enumerate(sources):
            if stop.is_set() or time.monotonic() >= end:
                break
            if slots[i] is not None or time.monotonic() < retry_at[i]:
                continue
            raw = open_socket(source, ctx["https_port"], timeout=2)
            if raw is None:
                failed += 1
                retry_at[i] = time.monotonic() + 0.5
                continue
            try:
                slots[i] = tls.wrap_socket(raw, server_hostname="velto.local")
                slots[i].setblocking(False)
                opened += 1
            except (OSError, ssl.SSLError):
                raw.close()
                failed += 1
                retry_at[i] = time.monotonic() + 0.5
        # What the server ended is seen as a read of nothing.
        for i, s in enumerate(slots):
            if s is None:
                continue
            try:
                if s.recv(1) == b"":
                    raise ConnectionResetError
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            except (OSError, ssl.SSLError):
                pass
            s.close()
            slots[i] = None
            closed += 1
            retry_at[i] = time.monotonic() + 0.5
        most_held = max(most_held, sum(1 for s in slots if s is not None))
        time.sleep(0.1)
    held = sum(1 for s in slots if s is not None)
    for s in slots:
        if s is not None:
            s.close()
    return {"outcome": f"{len(sources)} TLS conns: {opened} opened, at most {most_held} held at once ({held} at "
                       f"the end), {closed} closed by the server, {failed} failed", "opened": opened}


def row_signin_many(ctx, stop):
    p = ctx["params"]
    sources = [a for a in stranger_addresses(p.signin_addresses) for _ in range(2)]
    result = signin_flood(ctx["h1_port"], sources, p.seconds, stop)
    result["outcome"] = f"{p.signin_addresses} addresses: " + result["outcome"]
    return result


def row_claims_v6(ctx, stop):
    p = ctx["params"]
    owner = ("X-Velto-Owner: " + STRANGER_CREDENTIAL + "\r\n").encode()

    def request(n):
        return post(f"/api/pairing/made-up-{n}-{os.getpid()}/claim", b"", owner)
    source = stranger_addresses(2)[1]  # fd00:77::100, in the /64 of the IPv6 phones
    statuses, lost = h1_flood(ctx["h1_port"], [source] * p.claim_connections, request, p.seconds, stop)
    return {"outcome": f"{sum(statuses.values())} claims from {source}: "
                       f"{count(statuses.elements())}" + "".join(f"; {n} {what}" for what, n in lost.items())}


def hoarded_fields(server, decoded):
    """About `decoded` bytes of header fields for the blocks of one
    connection: (the first block's, every later block's). With an HPACK
    table on the server the first stores one large field and every block
    names it again and again by its index, a few bytes on the wire; a
    server without one gets the fields in full each time."""
    name = b"x-filler"
    big = b"v" * max(1, min(server[HEADER_TABLE_SIZE], 4096) - 32 - len(name))
    if server[HEADER_TABLE_SIZE] < 64:  # nothing to name: every byte is sent
        big = b"v" * (4096 - 32 - len(name))
        fields = hpack_literal(name, big) * max(1, decoded // (len(name) + len(big) + 32))
        return fields, fields
    reference = hpack_int(62, 7, 0x80) * max(1, decoded // (len(name) + len(big) + 32))
    return hpack_literal(name, big, indexed=True) + reference[1:], reference


class HeaderHoarder(H2Peer):
    """Opens as many streams as allowed, each a header block that never
    ends, of as many fields as the server's list size allows
    (hoarded_fields: named by index where the server keeps a table)."""

    def __init__(self, sock, streams):
        super().__init__(sock)
        self.streams, self.opened, self.refused, self.wire = streams, 0, 0, 0

    def on_ready(self):
        fields = request_fields(b"POST", b"/api/phone/h/metadata")
        first, again = hoarded_fields(self.server, self.server[MAX_HEADER_LIST_SIZE] - 512)
        for n in range(min(self.streams, self.server[MAX_CONCURRENT_STREAMS])):
            block = fields + (first if n == 0 else again)
            self.open_stream(2 * n + 1, block, end_stream=False)
            self.wire += 9 + len(block)
            self.opened += 1

    def on_reset(self, sid, code):
        self.refused += code == REFUSED_STREAM


def hold_h2(ctx, stop, make, seconds):
    """`make(source)` connections from the stranger's one address, held
    until `seconds` or a stop; returns the loop and the connections."""
    loop = Loop()
    source = stranger_addresses(1)[0]
    conns = [c for c in (make(loop, source) for _ in range(ctx["params"].connections)) if c]
    end = time.monotonic() + seconds
    while not stop.is_set() and time.monotonic() < end and loop.live:
        loop.turn(0.1)
    return loop, conns


def row_h2_headers(ctx, stop):
    p = ctx["params"]
    loop, conns = hold_h2(ctx, stop, lambda loop, s: open_h2(loop, HeaderHoarder, s, ctx["h2_port"], p.streams),
                          p.seconds)
    served = [c for c in conns if c.ready]
    opened, refused = sum(c.opened for c in served), sum(c.refused for c in served)
    wire = sum(c.wire for c in served)
    held = len(loop.live)
    loop.close_all()
    return {"outcome": f"{len(served)}/{len(conns)} connections served ({held} still open), {opened} streams "
                       f"({wire / max(1, opened):.0f} B each on the wire), {refused} refused"}


class StalledReader(H2Peer):
    """Asks for the dashboard page on as many streams as allowed with a
    window of 0, then lets one more byte through on each, every so often."""

    def __init__(self, sock, streams, every):
        super().__init__(sock, ((HEADER_TABLE_SIZE, 0), (INITIAL_WINDOW_SIZE, 0)))
        self.streams, self.every = streams, every
        self.next_byte = time.monotonic() + every
        self.asked, self.answered, self.body = [], 0, 0

    def on_ready(self):
        for n in range(min(self.streams, self.server[MAX_CONCURRENT_STREAMS])):
            self.open_stream(2 * n + 1, request_fields(b"GET", b"/"), end_stream=True)
            self.asked.append(2 * n + 1)

    def on_headers(self, sid, flags, block):
        self.answered += 1

    def on_data(self, sid, flags, payload):
        self.body += len(payload)

    def tick(self, now):
        if self.ready and now >= self.next_byte:
            self.next_byte = now + self.every
            for sid in self.asked:
                self.out += h2_frame(WINDOW_UPDATE, 0, sid, (1).to_bytes(4, "big"))


def row_h2_stall(ctx, stop):
    p = ctx["params"]
    loop, conns = hold_h2(ctx, stop, lambda loop, s: open_h2(loop, StalledReader, s, ctx["h2_port"], p.streams,
                                                             p.window_every), p.seconds)
    served = [c for c in conns if c.ready]
    asked, answered = sum(len(c.asked) for c in served), sum(c.answered for c in served)
    body = sum(c.body for c in served)
    held = len(loop.live)
    loop.close_all()
    return {"outcome": f"{len(served)}/{len(conns)} connections served ({held} still open), {asked} pages asked, "
                       f"{answered} answered, {body} body bytes let through"}


def import_document(size):
    """A profiles document of `size` bytes whose parse is slow and large:
    a list of a million zeros."""
    head, tail = b'{"profiles":[', b"0]}"
    return head + b"0," * ((size - len(head) - len(tail)) // 2) + tail


class Importer(H2Peer):
    """Uploads `at_once` profile imports of `body` at a time on one
    connection, and starts the next as soon as one is sent, without waiting
    for its answer: until the server's stream limit is reached."""

    def __init__(self, sock, at_once, body):
        super().__init__(sock)
        self.at_once, self.body = at_once, body
        self.sending = {}  # stream -> bytes of the body sent
        self.waiting = set()  # sent whole, not answered yet
        self.next_sid, self.sent, self.started = 1, 0, 0
        self.statuses = collections.Counter()
        self.fields = request_fields(b"POST", b"/api/profiles/import", (
            (CONTENT_TYPE, b"application/json"), (CONTENT_LENGTH, str(len(body)).encode())))

    @property
    def full(self):
        return self.closed or self.goaway or (
            self.ready and not self.sending and len(self.waiting) + self.at_once > self.server[MAX_CONCURRENT_STREAMS])

    def start(self):
        while (not self.goaway and len(self.sending) < self.at_once
               and len(self.sending) + len(self.waiting) < self.server[MAX_CONCURRENT_STREAMS]):
            sid, self.next_sid = self.next_sid, self.next_sid + 2
            self.open_stream(sid, self.fields, end_stream=False)
            self.sending[sid] = 0
            self.started += 1

    def on_ready(self):
        self.start()

    def on_headers(self, sid, flags, block):
        self.statuses[hpack_status(block) or "answer"] += 1
        self.finish(sid)

    def on_reset(self, sid, code):
        if sid in self.sending or sid in self.waiting:  # not after its answer
            self.statuses[f"reset {code}"] += 1
        self.finish(sid)

    def finish(self, sid):
        self.waiting.discard(sid)
        self.sending.pop(sid, None)
        self.windows.pop(sid, None)
        self.start()

    def tick(self, now):
        for sid, done in list(self.sending.items()):
            if len(self.out) > 256 * 1024:
                break
            if sid not in self.windows:
                continue
            n = self.send_data(sid, self.body[done:done + 65536], last=done + 65536 >= len(self.body))
            self.sending[sid] += n
            self.sent += n
            if self.sending[sid] == len(self.body):
                del self.sending[sid]
                self.waiting.add(sid)
        self.start()


def row_import_flood(ctx, stop):
    p = ctx["params"]
    body = import_document(2 * MIB)
    loop = Loop()
    source = stranger_addresses(1)[0]
    conns = []
    end = time.monotonic() + p.seconds
    while not stop.is_set() and time.monotonic() < end:
        # Each uploading connection has its own window; a full one keeps its streams waiting.
        if sum(not c.full for c in conns) < p.imports and len(conns) < p.import_connections:
            if conn := open_h2(loop, Importer, source, ctx["h2_port"], 1, body):
                conns.append(conn)
        loop.turn(0.05)
    statuses = sum((c.statuses for c in conns), collections.Counter())
    started, sent = sum(c.started for c in conns), sum(c.sent for c in conns)
    waiting = sum(len(c.waiting) for c in conns if not c.closed)
    closed = sum(c.closed for c in conns)
    loop.close_all()
    return {"outcome": f"{len(conns)} connections ({closed} closed by the server): "
                       f"{started} started, {sent / MIB:.0f} MiB sent, {waiting} unanswered; "
                       f"{count(statuses.elements())}"}


# ---------------------------------------------------------------- rows of a stranger with a whole /64

def tcp_state(sock):
    """The socket's TCP state (TCP_INFO's first byte); 0 when it cannot be read."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return 0


TCP_ESTABLISHED, TCP_SYN_SENT = 1, 2
SILENT_RCVBUF = 4096  # what a client that never reads lets the kernel take for it


class Silent:
    """An HTTP/1.1 connection that sends `request` `times` times (or, with
    times None, as long as the socket takes it) and never reads: the answers
    stay with the server. Closed once its TCP state says the server ended it."""

    def __init__(self, source, port, request, times):
        self.sock = open_socket(source, port, blocking=False, sndbuf=64 * 1024)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SILENT_RCVBUF)
        self.out = bytearray(request * (times or 64))
        self.request, self.endless, self.sent = request, times is None, 0
        self.closed = False

    def pump(self):
        state = tcp_state(self.sock)
        if state not in (TCP_ESTABLISHED, TCP_SYN_SENT):
            self.close()
            return
        if state == TCP_SYN_SENT:
            return
        if self.endless and len(self.out) < 16 * len(self.request):
            self.out += self.request * 64
        try:
            while self.out:
                n = self.sock.send(self.out)
                if n <= 0:
                    break
                del self.out[:n]
                self.sent += n
        except BlockingIOError:
            pass
        except OSError:
            self.close()

    def close(self):
        if not self.closed:
            self.closed = True
            self.sock.close()


def hold_silent(ctx, stop, sources, request, times, reopen_after):
    """One Silent connection per entry of `sources`, each opened again
    `reopen_after` seconds after the server ended it, until the row's time."""
    p = ctx["params"]
    slots, retry_at = [None] * len(sources), [0.0] * len(sources)
    opened = refused = ended = most_held = 0
    end = time.monotonic() + p.seconds
    while not stop.is_set() and time.monotonic() < end:
        now = time.monotonic()
        for i, source in enumerate(sources):
            conn = slots[i]
            if conn is not None and not conn.closed:
                conn.pump()
                if conn.closed:
                    ended += 1
                    slots[i], retry_at[i] = None, now + reopen_after
                continue
            if now >= retry_at[i]:
                try:
                    slots[i] = Silent(source, ctx["h1_port"], request, times)
                    opened += 1
                except OSError:
                    refused += 1
                    retry_at[i] = now + 0.5
        most_held = max(most_held, sum(1 for c in slots if c is not None and not c.closed))
        stop.wait(0.1)
    sent = sum(c.sent for c in slots if c is not None)
    for c in slots:
        if c is not None:
            c.close()
    return {"opened": opened, "refused": refused, "ended": ended, "most_held": most_held, "sent": sent}


def page_request():
    return b"GET / HTTP/1.1\r\nHost: lan\r\n\r\n"


def row_h1_pipeline(ctx, stop):
    """`pipeline_addresses` x `per_address` connections, each asking for the
    dashboard page 4 times in a row and never reading an answer."""
    p = ctx["params"]
    sources = [s for s in stranger_addresses(p.pipeline_addresses) for _ in range(p.per_address)]
    got = hold_silent(ctx, stop, sources, page_request(), 4, 0.5)
    got["outcome"] = (f"{p.pipeline_addresses} addresses x {p.per_address}, 4 pipelined GET / each, never read: "
                      f"{got['opened']} opened, at most {got['most_held']} held, {got['ended']} ended by the server, "
                      f"{got['refused']} refused")
    return got


def row_h1_waiters(ctx, stop):
    """Connections from addresses of the stranger's /64 that send page
    requests as long as the server reads them and never read an answer, each
    opened again at once when the server ends it."""
    p = ctx["params"]
    sources = [s for s in anyip_addresses(p.waiter_addresses) for _ in range(p.per_address)]
    got = hold_silent(ctx, stop, sources, page_request(), None, 0.0)
    got["outcome"] = (f"{p.waiter_addresses} addresses of one /64 x {p.per_address}, endless GET /, never read: "
                      f"{got['opened']} opened, at most {got['most_held']} held, {got['ended']} ended by the server "
                      f"(each opened again), {got['sent'] / MIB:.0f} MiB of requests taken at the end")
    return got


def row_claims_64(ctx, stop):
    """Claims of made-up ids, `claim_burst` at a time from one address of the
    stranger's /64 (over 8 connections) until an answer says it is paced
    (429, 503) or the server ends a connection; then the next address.
    `claim_slots` addresses are at it at once."""
    p = ctx["params"]
    owner = ("X-Velto-Owner: " + STRANGER_CREDENTIAL + "\r\n").encode()
    addresses = iter(anyip_addresses(0xFFFF))
    sel = selectors.DefaultSelector()
    statuses, used, serial = collections.Counter(), [0], [0]
    per_conn = max(1, p.claim_burst // 8)

    def burst():
        reqs = []
        for _ in range(per_conn):
            serial[0] += 1
            reqs.append(post(f"/api/pairing/mu-{os.getpid()}-{serial[0]}/claim", b"", owner))
        return b"".join(reqs)

    def start(slot):
        slot["conns"], slot["owed"], slot["paced"] = [], 0, False
        source = next(addresses, None)
        if source is None:
            return
        used[0] += 1
        for _ in range(8):
            try:
                s = open_socket(source, ctx["h1_port"], timeout=2)
                s.sendall(burst())
            except OSError:
                slot["paced"] = True
                continue
            s.setblocking(False)
            slot["conns"].append(s)
            slot["owed"] += per_conn
            sel.register(s, selectors.EVENT_READ, (slot, bytearray()))

    def finish(slot):
        for s in slot["conns"]:
            sel.unregister(s)
            s.close()
        slot["conns"] = []

    slots = [{} for _ in range(p.claim_slots)]
    for slot in slots:
        start(slot)
    end = time.monotonic() + p.seconds
    while not stop.is_set() and time.monotonic() < end:
        for key, _ in sel.select(0.1):
            s, (slot, buf) = key.fileobj, key.data
            got = benchlib.recv_ready(s)
            if got is None:
                continue
            if not got:
                slot["paced"] = True
                slot["owed"] = 0
                continue
            buf += got
            while (answer := parse_answer(buf)) is not None:
                statuses[answer[0]] += 1
                slot["owed"] -= 1
                slot["paced"] |= answer[0] in (429, 503)
                del buf[:answer[1]]
        for slot in slots:
            if slot.get("paced", True) or not slot.get("conns"):
                finish(slot)
                start(slot)
            elif slot["owed"] <= 0:
                for s in slot["conns"]:  # not paced yet: the next burst from the same address
                    try:
                        s.setblocking(True)
                        s.sendall(burst())
                        s.setblocking(False)
                        slot["owed"] += per_conn
                    except OSError:
                        slot["paced"] = True
    for slot in slots:
        finish(slot)
    return {"outcome": f"{sum(statuses.values())} claims from {used[0]} addresses of one /64: "
                       f"{count(statuses.elements())}", "addresses": used[0]}


class WaitingHoarder(H2Peer):
    """Complete requests for the dashboard page with window 0, so that the
    first answers spend the share and the rest wait for it; each block holds
    about `decoded` bytes of headers (hoarded_fields: a few bytes on the wire
    where the server keeps an HPACK table)."""

    def __init__(self, sock, streams, decoded):
        super().__init__(sock, ((HEADER_TABLE_SIZE, 0), (INITIAL_WINDOW_SIZE, 0)))
        self.streams, self.decoded = streams, decoded
        self.opened = self.refused = self.answered = self.wire = 0

    def on_ready(self):
        fields = request_fields(b"GET", b"/")
        first, again = hoarded_fields(self.server, min(self.decoded, self.server[MAX_HEADER_LIST_SIZE] - 512))
        for n in range(min(self.streams, self.server[MAX_CONCURRENT_STREAMS])):
            block = fields + (first if n == 0 else again)
            self.open_stream(2 * n + 1, block, end_stream=True)
            self.wire += 9 + len(block)
            self.opened += 1

    def on_headers(self, sid, flags, block):
        self.answered += 1

    def on_reset(self, sid, code):
        self.refused += code == REFUSED_STREAM


def waiting_headers(ctx, stop, sources, where, cls=WaitingHoarder):
    p = ctx["params"]
    conns = []

    def make(loop, source):
        conn = open_h2(loop, cls, source, ctx["h2_port"], p.streams, p.decoded_headers)
        if conn:
            conns.append(conn)
        return conn
    got = hold_many(ctx, stop, sources, make)
    served = [c for c in conns if c.ready]
    opened, refused = sum(c.opened for c in served), sum(c.refused for c in served)
    answered, wire = sum(c.answered for c in served), sum(c.wire for c in served)
    got["outcome"] = (f"{where}: {got['opened']} connections opened, at most {got['most_held']} served at once; "
                      f"{opened} complete requests of ~{p.decoded_headers // 1024} KiB decoded headers "
                      f"({wire / max(1, opened):.0f} B each on the wire), {answered} answered, {refused} refused")
    return got


def row_h2_waiting_one(ctx, stop):
    p = ctx["params"]
    return waiting_headers(ctx, stop, [stranger_addresses(1)[0]] * p.connections,
                           f"one address x {p.connections}")


def row_h2_waiting_many(ctx, stop):
    p = ctx["params"]
    v4 = [f"192.168.77.{100 + i}" for i in range(12)]
    sources = [s for s in v4 for _ in range(64)] + [s for s in anyip_addresses(512) for _ in range(2)]
    return waiting_headers(ctx, stop, sources, "12 IPv4 addresses x 64 and 512 of one /64 x 2")


class OfferHeads(H2Peer):
    """`heads` offers whose head announces `length` bytes of body that never
    come; a head the server resets is sent again."""

    def __init__(self, sock, heads, length, tag):
        super().__init__(sock)
        self.heads, self.length, self.tag = heads, length, tag
        self.next_sid, self.live = 1, set()
        self.opened = self.refused = self.answered = 0

    def open_one(self):
        sid, self.next_sid = self.next_sid, self.next_sid + 2
        path = f"/api/phone/{self.tag}-{sid}/offer/obs".encode()
        self.open_stream(sid, request_fields(b"POST", path, ((CONTENT_TYPE, b"application/json"),
                                                              (CONTENT_LENGTH, str(self.length).encode()))),
                         end_stream=False)
        self.live.add(sid)
        self.opened += 1

    def tick(self, now):
        while self.ready and not self.goaway and len(self.live) < self.heads and len(self.out) < 65536:
            self.open_one()

    def on_headers(self, sid, flags, block):
        self.answered += sid in self.live
        self.live.discard(sid)

    def on_reset(self, sid, code):
        self.refused += code == REFUSED_STREAM
        self.live.discard(sid)


def row_offer_heads(ctx, stop):
    """`offer_addresses` IPv4 addresses (each a group of its own), one h2c
    connection each holding `heads` offer heads of 128 KiB announced bodies."""
    p = ctx["params"]
    return hold_offer_heads(ctx, stop, [f"192.168.77.{100 + i}" for i in range(p.offer_addresses)], p.heads, "h")


def hold_offer_heads(ctx, stop, sources, heads, tag):
    """One h2c connection from each of `sources`, each holding `heads` offer
    heads of 128 KiB announced bodies, as hold_many keeps them."""
    conns = []

    def make(loop, source):
        conn = open_h2(loop, OfferHeads, source, ctx["h2_port"], heads, 128 * 1024, f"{tag}{len(conns)}")
        if conn:
            conns.append(conn)
        return conn
    got = hold_many(ctx, stop, sources, make)
    opened = sum(c.opened for c in conns)
    refused, answered = sum(c.refused for c in conns), sum(c.answered for c in conns)
    got["outcome"] = (f"{len(sources)} addresses x {heads} heads of 128 KiB offers: {got['opened']} "
                      f"connections, {opened} heads sent, {answered} answered, {refused} refused")
    return got


def row_client_events(ctx, stop):
    """Client events of made-up relay sessions, each id new and as long as a
    route takes (135 bytes), from 16 addresses of the stranger's /64; every
    hundredth id 32 KiB long."""
    p = ctx["params"]
    body = b'{"phase":"loading","detail":"stranger"}'

    def request(n):
        stem = f"ce-{os.getpid()}-{n}-"
        device = "x" * 32768 if n % 100 == 99 else stem + "x" * (p.event_id_bytes - len(stem))
        return post(f"/api/phone/{device}/client-event", body)
    statuses, lost = h1_flood(ctx["h1_port"], anyip_addresses(16) * 2, request, p.seconds, stop)
    return {"outcome": f"{sum(statuses.values())} client events of distinct ids: {count(statuses.elements())}"
                       + "".join(f"; {n} {what}" for what, n in lost.items())}


NOBODY = 65534  # another local account: a client process run as this uid


def row_other_account(ctx, stop):
    """Another account of the PC (this process turns into uid 65534): polls
    the sign-in with wrong passwords, tries the set-up, and holds as many
    idle h2c connections from 127.0.0.1 as it can open."""
    p = ctx["params"]
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    statuses, done = collections.Counter(), threading.Event()

    def poll():
        n = 0
        while not stop.is_set() and not done.is_set():
            n += 1
            web = Client(ctx["h1_port"], PC, timeout=p.meter_timeout)
            statuses["sign-in %s" % web.request("POST", "/api/admin/login",
                                                 {"password": f"wrong password {n}"})[0]] += 1
            if n % 4 == 0:
                statuses["set-up %s" % web.request("POST", "/api/admin/setup",
                                                    {"password": "the other account's own"})[0]] += 1
            web.close()
            done.wait(0.25)
    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    got = hold_many(ctx, stop, [PC] * p.account_connections,
                    lambda loop, s: open_h2(loop, IdleConn, s, ctx["h2_port"], p.ping_every))
    done.set()
    poller.join(p.meter_timeout + 1)
    got["outcome"] = (f"uid {NOBODY}: {count(statuses.elements())}; {p.account_connections} connections: "
                      f"{got['opened']} opened, at most {got['most_held']} served at once, "
                      f"{got['closed']} closed by the server, {got['refused']} refused")
    got["setup_taken"] = statuses.get("set-up 204", 0)
    return got


class StalledAssetReader(StalledReader):
    """A StalledReader asking for an embedded file, sent from where it lies:
    its answered streams hold only what the stream itself does."""

    def on_ready(self):
        for n in range(min(self.streams, self.server[MAX_CONCURRENT_STREAMS])):
            self.open_stream(2 * n + 1, request_fields(b"GET", b"/favicon.png"), end_stream=True)
            self.asked.append(2 * n + 1)


def row_h2_stall_embedded(ctx, stop):
    p = ctx["params"]
    loop, conns = hold_h2(ctx, stop, lambda loop, s: open_h2(loop, StalledAssetReader, s, ctx["h2_port"],
                                                             p.streams, p.window_every), p.seconds)
    served = [c for c in conns if c.ready]
    asked, answered = sum(len(c.asked) for c in served), sum(c.answered for c in served)
    held = len(loop.live)
    loop.close_all()
    return {"outcome": f"{len(served)}/{len(conns)} connections served ({held} still open), {asked} icons asked, "
                       f"{answered} answered"}


def row_h2_skipped_frames(ctx, stop):
    """h2c connections from the stranger's address, each sending frames of
    an unknown type (nine bytes each, which the server skips) as fast as the
    socket takes them; one the server ends is opened again at once."""
    p = ctx["params"]
    burst = h2_frame(0xFA, 0, 0) * 65536
    sent = [0] * p.flood_connections
    ended = [0] * p.flood_connections
    end = time.monotonic() + p.seconds

    def flood(k, source):
        while not stop.is_set() and time.monotonic() < end:
            try:
                with open_socket(source, ctx["h2_port"], timeout=p.meter_timeout) as s:
                    s.sendall(PREFACE + h2_frame(SETTINGS, 0, 0))
                    while not stop.is_set() and time.monotonic() < end:
                        s.sendall(burst)
                        sent[k] += len(burst)
            except OSError:
                ended[k] += 1

    source = stranger_addresses(1)[0]
    threads = [threading.Thread(target=flood, args=(k, source), daemon=True) for k in range(p.flood_connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(p.seconds + p.meter_timeout + 1)
    return {"outcome": f"{p.flood_connections} connections sent {sum(sent) / 2**20:.0f} MiB of skipped frames, "
                       f"ended by the server {sum(ended)} times"}


def as_other_account():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def row_account_spread(ctx, stop):
    """Another account of the PC holding idle h2c connections from many
    loopback addresses (127.0.1.0/24), each within one address's share."""
    p = ctx["params"]
    as_other_account()
    sources = [f"127.0.1.{1 + n % 250}" for n in range(p.account_connections)]
    got = hold_many(ctx, stop, sources, lambda loop, s: open_h2(loop, IdleConn, s, ctx["h2_port"], p.ping_every))
    got["outcome"] = (f"uid {NOBODY} from 250 loopback addresses, {p.account_connections} connections: "
                      f"{got['opened']} opened, at most {got['most_held']} served at once, "
                      f"{got['closed']} closed by the server, {got['refused']} refused")
    return got


def row_account_connect_close(ctx, stop):
    """Another account of the PC connecting to the plain port and closing at
    once, as fast as it can: each accept finds a peer that has already gone,
    and the time-wait entries its closes leave fill the kernel's TCP table."""
    p = ctx["params"]
    as_other_account()
    made = failed = 0
    end = time.monotonic() + p.seconds
    while not stop.is_set() and time.monotonic() < end:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect((PC, ctx["h1_port"]))
            made += 1
        except OSError:
            failed += 1
        finally:
            s.close()
    return {"outcome": f"uid {NOBODY}: {made} connects closed at once ({made / p.seconds:.0f}/s), {failed} failed"}


class NoSettingsAck:
    """Mixed in before an H2Peer: never acknowledges the server's SETTINGS,
    so the server's HPACK decoder keeps the initial 4 KiB table whatever
    size it asked for, and the blocks name fields through it."""

    def on_ready(self):
        ack = h2_frame(SETTINGS, ACK, 0)
        if self.out.endswith(ack):
            del self.out[-len(ack):]
        self.server[HEADER_TABLE_SIZE] = 4096
        self.table_update = None
        super().on_ready()


class NoAckWaitingHoarder(NoSettingsAck, WaitingHoarder):
    pass


def row_noack_waiting_many(ctx, stop):
    v4 = [f"192.168.77.{100 + i}" for i in range(12)]
    sources = [s for s in v4 for _ in range(64)] + [s for s in anyip_addresses(512) for _ in range(2)]
    return waiting_headers(ctx, stop, sources, "12 IPv4 addresses x 64 and 512 of one /64 x 2, no SETTINGS ACK",
                           NoAckWaitingHoarder)


class NoAckChurn(NoSettingsAck, H2Peer):
    """Keeps `limit` streams open, each a complete GET whose ~30 KiB of
    fields are named through the HPACK table; every stream the server ends
    is replaced at once."""

    def __init__(self, sock, limit):
        super().__init__(sock)
        self.limit, self.next_id, self.open, self.done, self.wire = limit, 1, 0, 0, 0
        self.first = True
        self.out += h2_frame(WINDOW_UPDATE, 0, 0, (2**31 - 1 - 65535).to_bytes(4, "big"))

    def top_up(self):
        first, again = hoarded_fields(self.server, 30 * 1024)
        fields = request_fields(b"GET", b"/no-such-page")
        while self.open < self.limit and not self.goaway:
            block = fields + (first if self.first else again)
            self.first = False
            self.out += h2_frame(HEADERS, END_HEADERS | END_STREAM, self.next_id, block)
            self.wire += 9 + len(block)
            self.next_id += 2
            self.open += 1

    def on_ready(self):
        super().on_ready()
        self.top_up()

    def ended_one(self):
        self.open -= 1
        self.done += 1
        if self.ready:
            self.top_up()

    def on_headers(self, sid, flags, block):
        if flags & END_STREAM:
            self.ended_one()

    def on_data(self, sid, flags, payload):
        if flags & END_STREAM:
            self.ended_one()

    def on_reset(self, sid, code):
        self.ended_one()


def row_noack_churn(ctx, stop):
    """`churn_connections` h2c connections from one address that never
    acknowledge SETTINGS, each keeping 100 GETs of ~30 KiB decoded headers
    in flight."""
    p = ctx["params"]
    conns = []

    def make(loop, source):
        conn = open_h2(loop, NoAckChurn, source, ctx["h2_port"], 100)
        if conn:
            conns.append(conn)
        return conn
    got = hold_many(ctx, stop, [stranger_addresses(1)[0]] * p.churn_connections, make)
    done, wire = sum(c.done for c in conns), sum(c.wire for c in conns)
    got["outcome"] = (f"{got['opened']} connections opened, at most {got['most_held']} at once; {done} streams "
                      f"ended by the server ({done / p.seconds:.0f}/s), {wire / MIB:.1f} MiB sent, "
                      f"~30 KiB decoded each")
    return got


def v4_groups(n):
    """n IPv4 aliases of the LAN from 192.168.77.100 on, each a stranger
    group of its own; those setup_lan did not add are added here."""
    sources = [f"192.168.77.{100 + i}" for i in range(min(n, 155))]
    lines = "".join(f"addr add {a}/24 dev {LAN}\n" for a in sources)
    # -force: an address already there fails its line and the rest go on
    subprocess.run(["ip", "-force", "-batch", "-"], input=lines, text=True, capture_output=True)
    return sources


def row_floor_spread(ctx, stop):
    """`spread_addresses` IPv4 addresses, one h2c connection each holding
    `spread_heads` offer heads of 128 KiB announced bodies: every group
    below the shed floor, the class spent all the same."""
    p = ctx["params"]
    return hold_offer_heads(ctx, stop, v4_groups(p.spread_addresses), p.spread_heads, "f")


def skipped_flood(ctx, stop, sources, rate=0.0):
    """One h2c connection per entry of `sources`, each sent frames of an
    unknown type as fast as it takes them (all together at most `rate`
    bytes a second, if given) until the row's time is up; one the server
    ends is opened again at once from the same address."""
    p = ctx["params"]
    burst = h2_frame(0xFA, 0, 0) * 7282  # about 64 KiB
    end = time.monotonic() + p.seconds
    sel = selectors.DefaultSelector()
    opened = failed = ended = sent = 0

    def connect(source):
        nonlocal opened, failed
        try:
            s = open_socket(source, ctx["h2_port"], timeout=min(p.meter_timeout, max(0.1, end - time.monotonic())))
            s.sendall(PREFACE + h2_frame(SETTINGS, 0, 0))
            s.setblocking(False)
            sel.register(s, selectors.EVENT_WRITE, source)
            opened += 1
        except OSError:
            failed += 1

    for source in sources:
        if stop.is_set() or time.monotonic() >= end:
            break
        connect(source)
    began = time.monotonic()
    while not stop.is_set() and time.monotonic() < end:
        if rate and sent > rate * (time.monotonic() - began):
            stop.wait(0.002)
            continue
        for key, _ in sel.select(0.2):
            try:
                sent += key.fileobj.send(burst)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                ended += 1
                if not stop.is_set() and time.monotonic() < end:
                    connect(key.data)
    live = len(sel.get_map())
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return {"outcome": f"{opened} opened ({failed} failed), {ended} ended by the server, {live} still open at "
                       f"the end, {sent / MIB:.0f} MiB of skipped frames sent"}


def row_account_skipped(ctx, stop):
    """Another account of the PC: `many_connections` h2c connections from
    four loopback addresses, each sending skipped frames at full speed."""
    p = ctx["params"]
    as_other_account()
    got = skipped_flood(ctx, stop, [f"127.0.1.{1 + k % 4}" for k in range(p.many_connections)])
    got["outcome"] = f"uid {NOBODY}: " + got["outcome"]
    return got


def row_lan_skipped(ctx, stop):
    """The same from 12 IPv4 addresses of the LAN, at most `lan_rate`."""
    p = ctx["params"]
    v4 = [f"192.168.77.{100 + i}" for i in range(12)]
    return skipped_flood(ctx, stop, [v4[k % 12] for k in range(p.many_connections)], p.lan_rate)


def row_account_h1_flood(ctx, stop):
    """Another account of the PC: `many_connections` HTTP/1.1 connections
    from four loopback addresses pipelining 404s, reading what comes."""
    p = ctx["params"]
    as_other_account()
    batch = b"GET /no-such-page HTTP/1.1\r\nHost: x\r\n\r\n" * 64
    end = time.monotonic() + p.seconds
    sel = selectors.DefaultSelector()
    opened = failed = sent = got = 0
    for source in [f"127.0.1.{1 + k % 4}" for k in range(p.many_connections)]:
        if stop.is_set() or time.monotonic() >= end:
            break
        try:
            s = open_socket(source, ctx["h1_port"], timeout=min(p.meter_timeout, max(0.1, end - time.monotonic())))
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            opened += 1
        except OSError:
            failed += 1
    while not stop.is_set() and time.monotonic() < end and sel.get_map():
        for key, ready in sel.select(0.2):
            s = key.fileobj
            try:
                if ready & selectors.EVENT_READ:
                    data = s.recv(1 << 16)
                    if not data:
                        raise OSError("closed")
                    got += len(data)
                if ready & selectors.EVENT_WRITE:
                    sent += s.send(batch)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s)
                s.close()
    live = len(sel.get_map())
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return {"outcome": f"uid {NOBODY}: {opened} opened ({failed} failed), {live} open at the end, "
                       f"{sent / MIB:.0f} MiB of requests sent, {got / MIB:.0f} MiB of answers read"}


def row_events_many(ctx, stop):
    """Client events of new made-up ids from `event_addresses` IPv4
    addresses, each its own stranger group, `events_per_address`
    connections each: a configured phone's claim waits its group's turn."""
    p = ctx["params"]
    sources = v4_groups(p.event_addresses)
    body = b'{"phase":"loading","detail":"stranger"}'

    def request(n):
        return post(f"/api/phone/em-{os.getpid()}-{n}/client-event", body)
    statuses, lost = h1_flood(ctx["h1_port"], sources * p.events_per_address, request, p.seconds, stop)
    return {"outcome": f"{len(sources)} addresses x {p.events_per_address}: {sum(statuses.values())} client "
                       f"events of distinct ids: {count(statuses.elements())}"
                       + "".join(f"; {n} {what}" for what, n in lost.items())}


ROWS = collections.OrderedDict([
    ("conn-flood", ("{addresses} addresses x {per_address} idle h2c conns", row_conn_flood, True)),
    ("signin-many", ("wrong passwords from {signin_addresses} addresses", row_signin_many, False)),
    ("claims-v6", ("made-up claims from one IPv6 address", row_claims_v6, False)),
    ("h2-headers", ("{connections} h2c x {streams} unended header blocks", row_h2_headers, False)),
    ("h2-stall", ("{connections} h2c x {streams} '/' with window 0", row_h2_stall, True)),
    ("import-flood", ("unauthenticated 2 MiB imports, {imports} at a time", row_import_flood, True)),
    ("first-pairer", ("first pairer proving on 16 addresses x {per_address}", row_first_pairer, False)),
    ("idle-v6", ("one idle h2c conn from each of {idle_addresses} addresses of one /64", row_idle_v6, True)),
    ("tls-flood", ("{tls_v6_addresses} addr of a /64 + 6 x {per_address}: idle TLS conns", row_tls_flood, False)),
    ("claims-64", ("made-up claims, {claim_burst} per address of a /64", row_claims_64, False)),
    ("h1-pipeline", ("{pipeline_addresses} addr x {per_address} h1 conns, 4 GET / unread", row_h1_pipeline, True)),
    ("h2-waiting-one", ("{connections} h2c x {streams} waiting ~32 KiB heads, 1 addr", row_h2_waiting_one, True)),
    ("h2-waiting-many", ("h2c x {streams} waiting ~32 KiB heads, 1,792 conns", row_h2_waiting_many, True)),
    ("offer-heads", ("{offer_addresses} addr x {heads} h2 heads of 128 KiB offers", row_offer_heads, True)),
    ("h1-waiters", ("{waiter_addresses} addr of a /64 x {per_address} h1 endless unread", row_h1_waiters, True)),
    ("client-events", ("client events of distinct {event_id_bytes} B ids", row_client_events, False)),
    ("other-account", ("other account: sign-ins, set-up, {account_connections} conns", row_other_account, False)),
    ("h2-stall-embedded", ("{connections} h2c x {streams} embedded icons with window 0", row_h2_stall_embedded, False)),
    ("h2-skipped-frames", ("{flood_connections} h2c conns of endless unknown frames", row_h2_skipped_frames, False)),
    ("account-spread", ("other account: {account_connections} conns from 250 loopback addresses",
                        row_account_spread, False)),
    ("account-connect-close", ("other account: connect and close at once", row_account_connect_close, False)),
    ("noack-waiting-many", ("no-ACK h2c x {streams} waiting heads, 1,792 conns", row_noack_waiting_many,
                            False)),
    ("noack-churn", ("no-ACK {churn_connections} h2c x 100 ~30 KiB GETs, churned", row_noack_churn, False)),
    ("floor-spread", ("{spread_addresses} IPv4 addr x {spread_heads} heads of 128 KiB offers", row_floor_spread,
                      False)),
    ("account-skipped", ("other account: {many_connections} h2c of skipped frames", row_account_skipped,
                         False)),
    ("lan-skipped", ("12 IPv4 addr: {many_connections} h2c of skipped frames", row_lan_skipped, False)),
    ("account-h1-flood", ("other account: {many_connections} h1 of pipelined 404s", row_account_h1_flood,
                          False)),
    ("events-many", ("client events from {event_addresses} IPv4 addr x {events_per_address}", row_events_many,
                     False)),
])


# ---------------------------------------------------------------- the PC, the administrator, the phones

class Samples:
    """Timed exchanges: (kind, milliseconds, status)."""

    def __init__(self):
        self.rows = []

    def timed(self, kind, client, method, path, body=None, headers=None):
        t0 = time.perf_counter()
        status, data = client.request(method, path, body, headers, retry=True)
        self.rows.append((kind, (time.perf_counter() - t0) * 1000.0, status))
        return status, data


def rounds(stop):
    """A meter's rounds: the first however soon the stop comes (a meter that
    made no exchange cannot tell a server that never answers from a late
    start on a loaded machine), then more until the stop."""
    yield
    while not stop.is_set():
        yield


def obs_meter(ctx, stop):
    """The OBS page, loaded afresh by the PC four times a second."""
    samples = Samples()
    for _ in rounds(stop):
        client = Client(ctx["h1_port"], PC, timeout=ctx["params"].meter_timeout)
        samples.timed("page", client, "GET", f"/obs/default/camera?key={ctx['receiver_key']}")
        client.close()
        stop.wait(0.25)
    return samples.rows


def upload_meter(ctx, stop):
    """The PC's small uploads, as OBS makes them: a receiver event and a
    candidate, with the receiver key, four times a second."""
    samples, client = Samples(), Client(ctx["h1_port"], PC, timeout=ctx["params"].meter_timeout)
    receiver = {"X-Velto-Receiver": ctx["receiver_key"]}
    candidate = {"candidate": {"candidate": "candidate:1 1 udp 2122260223 192.168.77.1 50000 typ host",
                               "sdpMid": "0", "sdpMLineIndex": 0}}
    for _ in rounds(stop):
        samples.timed("event", client, "POST", "/api/receiver/default/obs/event", {"event": "ice: checking"},
                      receiver)
        samples.timed("candidate", client, "POST", "/api/receiver/default/obs/ice", candidate, receiver)
        stop.wait(0.25)
    client.close()
    return samples.rows


def admin_meter(ctx, stop):
    """The administrator signs in from the PC once a second."""
    samples = Samples()
    for _ in rounds(stop):
        client = Client(ctx["h1_port"], PC, timeout=ctx["params"].meter_timeout)
        samples.timed("sign-in", client, "POST", "/api/admin/login", {"password": ADMIN_PASSWORD})
        client.close()
        stop.wait(1.0)
    return samples.rows


def phone_meter(ctx, stop, source, tag):
    """A new phone of a source the profile names (`configure_sources`) at
    `source` every half second: loads its connect page, claims its id,
    offers to "obs", the PC's receiver reads the offer and answers, the
    phone reads the answer."""
    samples, pc = Samples(), Client(ctx["h1_port"], PC, timeout=ctx["params"].meter_timeout)
    receiver = {"X-Velto-Receiver": ctx["receiver_key"]}
    sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 192.168.77.50\r\n" + "a=candidate:x\r\n" * 40
    n = 0
    for _ in rounds(stop):
        n += 1
        device = f"phone-{tag}-{n}"
        owner = {"X-Velto-Owner": f"{device}-owner-credential-0123456789abcdefghij"}
        phone = Client(ctx["h1_port"], source, timeout=ctx["params"].meter_timeout)  # a new phone: a new connection
        # Each step only while the row lasts: a starved server must not keep the figures from being handed in.
        for step in range(4):
            if stop.is_set():
                break
            if step == 0:
                samples.timed("page", phone, "GET", f"/{device}")
                samples.timed("claim", phone, "POST", f"/api/pairing/{device}/claim", headers=owner)
            elif step == 1:
                pc.request("GET", f"/api/receiver/{device}/obs/offer", headers=receiver, retry=True)
                samples.timed("offer", phone, "POST", f"/api/phone/{device}/offer/obs",
                              {"type": "offer", "sdp": sdp}, owner)
            elif step == 2:
                status, data = pc.request("GET", f"/api/receiver/{device}/obs/offer", headers=receiver, retry=True)
                if status == 200 and b"o=- 4611731400430051336" in data:
                    pc.request("POST", f"/api/receiver/{device}/obs/answer",
                               {"type": "answer", "sdp": sdp.replace("o=-", "o=answer")}, receiver, retry=True)
            else:
                status, data = samples.timed("answer", phone, "GET", f"/api/phone/{device}/answer/obs",
                                             headers=owner)
                if status == 200 and b"o=answer" not in data:
                    samples.rows[-1] = ("answer", samples.rows[-1][1], "no answer in it")
        phone.close()
        stop.wait(0.5)
    pc.close()
    return samples.rows


def paired_meter(ctx, stop):
    """A paired phone of a configured source (paired by `configure_sources`
    before the stranger began): keeps one connection open, and every half
    second opens a second one (as a browser does for a parallel request) and
    offers on it, then asks on the kept one."""
    samples = Samples()
    owner = {"X-Velto-Owner": PAIRED_CREDENTIAL}
    sdp = "v=0\r\no=- 4611731400430051337 2 IN IP4 192.168.77.51\r\n"
    kept = Client(ctx["h1_port"], PAIRED, timeout=ctx["params"].meter_timeout)
    samples.timed("access", kept, "GET", f"/api/pairing/{PAIRED_DEVICE}/access", headers=owner)
    for _ in rounds(stop):
        second = Client(ctx["h1_port"], PAIRED, timeout=ctx["params"].meter_timeout)
        samples.timed("offer", second, "POST", f"/api/phone/{PAIRED_DEVICE}/offer/obs",
                      {"type": "offer", "sdp": sdp}, owner)
        second.close()
        if not stop.is_set():
            samples.timed("access", kept, "GET", f"/api/pairing/{PAIRED_DEVICE}/access", headers=owner)
        stop.wait(0.5)
    kept.close()
    return samples.rows


# What Velto answers when all is well; nginx is judged by whether it answers.
# A candidate past the list's bound (16 KiB: some 90 of the meter's, four a
# second for a long row) is refused with 429 and nothing kept, as it should.
WANTED = {("obs", "page"): {200}, ("uploads", "event"): {204}, ("uploads", "candidate"): {204, 404, 429},
          ("admin", "sign-in"): {204}, "page": {200}, "claim": {204}, "offer": {204}, "answer": {200},
          "access": {204}}


def meters(row=None):
    out = [("obs", obs_meter, ()), ("uploads", upload_meter, ()), ("admin", admin_meter, ())]
    out += [(name, phone_meter, (source, i)) for i, (name, source) in enumerate(PHONES)]
    return out + [("paired phone", paired_meter, ())]


def configure_sources(port, params):
    """Signs in as the administrator from the PC and names every phone the
    meters will bring (and the paired phone's source) as a camera of the
    selected profile, in one import; then pairs the paired phone."""
    def call(method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(PC, port, timeout=params.meter_timeout * 4)
        headers = dict(headers or {})
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        out = answer.status, answer.read(), answer.getheader("set-cookie", "")
        conn.close()
        return out
    status, _, cookie = call("POST", "/api/admin/login", {"password": ADMIN_PASSWORD})
    if status != 204:
        raise RuntimeError(f"the administrator's sign-in answered {status}")
    admin = {"Cookie": cookie.split(";", 1)[0]}
    status, data, _ = call("GET", "/api/profiles/export", headers=admin)
    if status != 200:
        raise RuntimeError(f"the profiles' export answered {status}")
    document = json.loads(data)
    profile = next(p for p in document["profiles"] if p["id"] == document["selected_profile_id"])
    # Two new phones a second each, with room for the warm-up and a slow machine.
    per_meter = int(2 * params.seconds) + 20
    ids = [f"phone-{tag}-{n}" for tag in range(len(PHONES)) for n in range(1, per_meter + 1)] + [PAIRED_DEVICE]
    template = profile["cameras"][0]
    profile["cameras"] += [dict(template, id=device, name=device) for device in ids]
    status, _, _ = call("POST", "/api/profiles/import", document, admin)
    if status != 200:
        raise RuntimeError(f"the profiles' import answered {status}")
    phone = Client(port, PAIRED, timeout=params.meter_timeout * 4)
    status, _ = phone.request("POST", f"/api/pairing/{PAIRED_DEVICE}/claim",
                              headers={"X-Velto-Owner": PAIRED_CREDENTIAL})
    phone.close()
    if status != 204:
        raise RuntimeError(f"the paired phone's claim answered {status}")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


@dataclasses.dataclass
class Meter:
    """What one meter saw: its times, and the exchanges that failed (a
    status not wanted from Velto, no answer from either) or took longer
    than a second."""
    times: list
    failed: collections.Counter
    slow: int
    each: list  # (status, milliseconds) of every exchange
    by_kind: dict = dataclasses.field(default_factory=dict)  # kind: its milliseconds

    def every(self):
        return ", ".join(f"{status} {ms:.0f}" for status, ms in self.each)

    @property
    def p99(self):
        return percentile(self.times, 0.99)

    @property
    def worst(self):
        return max(self.times) if self.times else float("nan")

    def short(self):
        if not self.times:
            return "no exchange"
        text = f"p50 {percentile(self.times, 0.5):.0f} p99 {self.p99:.0f} max {self.worst:.0f} ms (n={len(self.times)})"
        if self.failed:
            text += "; failed: " + ", ".join(f"{k} x{v}" for k, v in self.failed.most_common())
        if self.slow:
            text += f"; {self.slow} over 1 s"
        if len(self.by_kind) > 1:  # where the worst times were
            text += "; worst " + ", ".join(f"{k} {max(t):.0f}" for k, t in self.by_kind.items())
        return text


def judge(name, rows, is_velto):
    times, failed, slow, by_kind = [], collections.Counter(), 0, {}
    if isinstance(rows, dict):  # the meter broke
        failed[rows["outcome"]] += 1
        rows = []
    for kind, ms, status in rows:
        wanted = WANTED.get((name, kind), WANTED.get(kind))
        times.append(ms)
        by_kind.setdefault(kind, []).append(ms)
        slow += ms > 1000
        if not isinstance(status, int) or (is_velto and wanted and status not in wanted):
            failed[f"{kind} {status}"] += 1
    return Meter(times, failed, slow, [(status, ms) for _, ms, status in rows], by_kind)


def load_main(fn, args, ctx, stop, results, name, cpus):
    """A load's process: its processors, every file descriptor it may have,
    and its result on `results` as (name, result)."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        results.put((name, fn(ctx, stop, *args)))
    except Exception as e:  # a load that breaks says so instead of hanging the run
        results.put((name, {"outcome": f"broke: {type(e).__name__}: {e}"}))
        raise


def tcp_memory_pages():
    """The pages the kernel's TCP buffers hold (the machine's, both ends of
    every connection): what a server leaves in its send queues is not in its
    resident size."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1])
    return 0


def tcp_counters():
    """The namespace's TCP counters that say a connection was kept waiting
    by the kernel: accept queues that overflowed, SYN cookies, segments sent
    again."""
    out = {}
    for path in ("/proc/net/netstat", "/proc/net/snmp"):
        with open(path) as f:
            lines = f.read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            for name, value in zip(names.split()[1:], values.split()[1:]):
                out[name] = int(value)
    return {k: out.get(k, 0) for k in ("ListenOverflows", "ListenDrops", "SyncookiesSent", "RetransSegs")}


class TcpMemoryWatch(threading.Thread):
    """The highest tcp_memory_pages() seen, sampled every 50 ms until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.before = self.peak = tcp_memory_pages()
        self.halt = threading.Event()
        self.start()

    def run(self):
        while not self.halt.wait(0.05):
            self.peak = max(self.peak, tcp_memory_pages())

    def stop(self):
        self.halt.set()
        self.join()
        return (self.peak - self.before) * resource.getpagesize() / MIB


def run_row(row, server, params, cap_kib, cpus=None, meter_cpus=None, warm_up=1.0):
    """Runs the row's stranger against `server` (pid, h1_port, h2_port,
    receiver_key: Velto when it has one) with every meter meanwhile,
    each in a process of its own, until `params.seconds`, or the server's
    resident size passes `cap_kib`. Returns the figures."""
    mp = multiprocessing.get_context("fork")
    is_velto = bool(getattr(server, "receiver_key", ""))
    ctx = {"h1_port": server.h1_port, "h2_port": server.h2_port, "receiver_key": getattr(server, "receiver_key", ""),
           "https_port": getattr(server, "https_port", None), "params": params}
    if is_velto:
        configure_sources(server.h1_port, params)
    before = benchlib.settled_rss(server.pid)
    counters = tcp_counters()
    stop, results = mp.Event(), mp.Queue()
    watch = benchlib.MemoryWatch(server.pid, cap_kib)
    tcp = TcpMemoryWatch()
    stranger = mp.Process(target=load_main, args=(ROWS[row][1], (), ctx, stop, results, "stranger", cpus))
    stranger.start()
    time.sleep(warm_up)  # the stranger has its load up before the PC and the phones begin
    procs = [mp.Process(target=load_main, args=(fn, args, ctx, stop, results, name, meter_cpus or cpus))
             for name, fn, args in meters(row)]
    for p in procs:
        p.start()
    got, capped = {}, False
    deadline = time.monotonic() + params.seconds + 30
    while "stranger" not in got and time.monotonic() < deadline:
        if watch.over.is_set() and not stop.is_set():
            capped = True
            stop.set()
        try:
            name, result = results.get(timeout=0.2)
            got[name] = result
        except queue.Empty:
            if not stranger.is_alive() and results.empty():
                break
    peak_hwm = benchlib.status_kib(server.pid, "VmHWM")
    stop.set()
    # A meter may be inside an exchange that takes up to its timeout (twice, with a retry):
    # its figures are waited for that long, not taken for none.
    handed_in_by = time.monotonic() + 2 * params.meter_timeout + 15
    try:
        while len(got) < len(procs) + 1:
            name, result = results.get(timeout=max(0.1, handed_in_by - time.monotonic()))
            got[name] = result
    except queue.Empty:
        pass
    for p in procs + [stranger]:
        p.join(5)
        if p.is_alive():
            p.terminate()
    watch.stop()
    after = benchlib.settled_rss(server.pid)
    return {"before": before / 1024, "peak": max(peak_hwm, watch.peak_kib) / 1024, "after": after / 1024,
            "tcp_mib": tcp.stop(), "capped": capped,
            "kernel": {k: v - counters[k] for k, v in tcp_counters().items()}, "stranger": got.get("stranger", {"outcome": "no result"}),
            "meters": {name: judge(name, got.get(name, []), is_velto) for name, _, _ in meters(row)}}
