#!/usr/bin/env python3
"""Runs the real velto binary in namespaces of its own (as
velto_binary_test.py does) and sends what a stranger on the LAN might: a
chunked body whose framing never ends, and bodies longer than their route
takes, over HTTP/1.1 and HTTP/2. Each is refused, the connection closed or
the stream answered, and the server's memory stays where it was.

Usage: request_limits_test.py <path to velto>
"""
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velto_binary_test as binary  # noqa: E402

PORT = 46392
MiB = 1024 * 1024
CHUNKED_LOGIN = (b"POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def read_all(sock, limit=10):
    """What comes until the server closes (or `limit` seconds of silence)."""
    sock.settimeout(limit)
    got = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return got, True
            got += piece
    except socket.timeout:
        return got, False
    except ConnectionResetError:
        return got, True


def endless(start, filler, most):
    """Sends `start`, then `filler` again and again until `most` bytes have
    gone or the server closes; returns the answer and the bytes sent."""
    sock = socket.create_connection(("127.0.0.1", PORT))
    answer = []
    reader = threading.Thread(target=lambda: answer.append(read_all(sock, 15)))
    reader.start()
    sent = 0
    try:
        sock.sendall(start)
        while sent < most:
            sock.sendall(filler)
            sent += len(filler)
    except (BrokenPipeError, ConnectionResetError):
        pass
    reader.join()
    sock.close()
    return answer[0], sent


# HTTP/2 by hand: literal fields without indexing or Huffman coding.
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_post(path, length=None):
    fields = (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", path)
              + literal(b":authority", b"x") + literal(b"content-type", b"application/json"))
    if length is not None:
        fields += literal(b"content-length", str(length).encode())
    return fields


class RequestLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = binary.Home()
        cls.proc, _ = binary.start(cls.home, "--no-tray")

    @classmethod
    def tearDownClass(cls):
        binary.shut_down(cls.proc)

    def test_1_chunk_framing_that_never_ends_is_400_and_a_close_with_memory_flat(self):
        peak_before = memory_kib(self.proc.pid, "VmHWM")
        for name, start, filler in (
                ("chunk-size line", CHUNKED_LOGIN + b"1;a=", b"b" * 65536),
                ("chunk-size line after a chunk", CHUNKED_LOGIN + b"3\r\n{\"p\r\n1;a=", b"b" * 65536),
                ("one trailer field", CHUNKED_LOGIN + b"0\r\nx-t: ", b"v" * 65536),
                ("trailer fields", CHUNKED_LOGIN + b"0\r\n", b"x-t: v\r\n" * 8192)):
            with self.subTest(name):
                (answer, closed), sent = endless(start, filler, 256 * MiB)
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:200])
                self.assertTrue(closed)
                self.assertGreater(sent, 1 * MiB)  # the server read on for a while before it closed
        grown = memory_kib(self.proc.pid, "VmHWM") - peak_before
        self.assertLess(grown, 16 * 1024, "peak resident memory grew by %d KiB" % grown)
        self.assertEqual(binary.curl("http://127.0.0.1:%d/cert" % PORT), "200 1.1")

    def test_2_http1_bodies_over_their_routes_limit_are_413_before_they_are_sent(self):
        # The administrator's routes answer a head without a session first,
        # whatever its length: the body is not read either way.
        for path, length, status, text in (
                ("/api/admin/login", 5000, b"413 Payload Too Large", b"length limit exceeded"),
                ("/api/phone/x1/offer/obs", 300 * 1024, b"413 Payload Too Large", b"length limit exceeded"),
                ("/api/profiles/import", 2 * MiB + 1, b"401 Unauthorized", b""),
                ("/api/profiles/import", 1 * MiB, b"401 Unauthorized", b"")):
            with self.subTest(path, length=length):
                sock = socket.create_connection(("127.0.0.1", PORT))
                sock.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % (path.encode(), length))
                answer, closed = read_all(sock)
                sock.close()
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status + b"\r\n"), answer[:200])
                self.assertIn(text, answer)
                self.assertTrue(closed)

    def test_3_http2_bodies_over_their_routes_limit_are_413_from_the_head_or_as_data_arrives(self):
        sock = socket.create_connection(("127.0.0.1", PORT))
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
        # Declared: answered from the head, no DATA sent.
        sock.sendall(frame(1, 0x4, 1, h2_post(b"/api/admin/login", 5000)))
        # Undeclared: answered with the DATA that goes past the limit.
        sock.sendall(frame(1, 0x4, 3, h2_post(b"/api/phone/x1/metadata")) + frame(0, 0, 3, b"{" * 16384)
                     + frame(0, 0, 3, b"{" * 16384) + frame(0, 0, 3, b"{"))
        sock.settimeout(60)
        pending, refused = b"", set()
        deadline = time.time() + 120
        while refused != {1, 3} and time.time() < deadline:
            piece = sock.recv(65536)
            if not piece:
                break
            pending += piece
            while len(pending) >= 9 and len(pending) >= 9 + int.from_bytes(pending[:3], "big"):
                size = int.from_bytes(pending[:3], "big")
                kind, stream = pending[3], int.from_bytes(pending[5:9], "big") & 0x7FFFFFFF
                if kind == 0 and b"length limit exceeded" in pending[9:9 + size]:
                    refused.add(stream)
                pending = pending[9 + size:]
        sock.close()
        self.assertEqual(refused, {1, 3})


if __name__ == "__main__":
    binary.main()
