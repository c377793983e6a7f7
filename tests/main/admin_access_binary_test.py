#!/usr/bin/env python3
"""The administrator's door of the real velto binary, in private namespaces
(as velto_binary_test.py sets them up): the first password only from the PC
by name as well as by address, a sign-in flood from one address that leaves
the phones and the administrator alone, and what a stranger's failed
sign-ins cost him.

Usage: admin_access_binary_test.py <path to velto>
"""
import asyncio
import http.client
import json
import multiprocessing
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velto_binary_test as binary  # noqa: E402  (the namespace set-up, Home and start)

PORT = 46392
PASSWORD = {"password": "correct horse battery"}
FLOOD_LIMIT = 300  # seconds: a flood that is never told to stop still ends
FREE_FAILURES = 5  # then waits of 1 s, 2 s, 4 s ...


def request(method, path, body=None, headers=None, source="127.0.0.1"):
    """One request on a connection of its own from `source`: (status, body, headers)."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60, source_address=(source, 0))
    headers = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body)
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=data, headers=headers)
    answer = conn.getresponse()
    text = answer.read().decode()
    conn.close()
    return answer.status, text, answer


def flood(source, connections, heard, stop, results):
    """Wrong passwords from `source` on `connections` kept-alive connections,
    each with one sign-in in flight, until `stop` is set (at most
    FLOOD_LIMIT seconds); sets `heard` once the free failures are spent
    (however long their hashes took), and puts the count of each status and
    the seconds the flood ran into `results`."""
    # Another account on this computer, where it can be: a stranger, as one
    # on the LAN is, whose hashes never take the PC's places in the lane.
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    body = b'{"password":"not the password"}'
    # Sent to the PC's LAN name, as a stranger on the LAN would: requests
    # that name loopback are the PC's own and have a count of their own.
    login = (b"POST /api/admin/login HTTP/1.1\r\nHost: 192.168.1.10\r\nContent-Type: application/json\r\n"
             b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    counts = {}

    async def one(until):
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0))
        while time.monotonic() < until and not stop.is_set():
            writer.write(login)
            head = await reader.readuntil(b"\r\n\r\n")
            status = int(head[9:12])
            length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
            if length:
                await reader.readexactly(int(length.group(1)))
            counts[status] = counts.get(status, 0) + 1
            if counts.get(401, 0) >= FREE_FAILURES:
                heard.set()
        writer.close()

    async def run():
        until = time.monotonic() + FLOOD_LIMIT
        await asyncio.gather(*(one(until) for _ in range(connections)))

    began = time.monotonic()
    asyncio.run(run())
    results.put((counts, time.monotonic() - began))


class AdminAccess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = binary.Home()
        cls.proc, banner = binary.start(cls.home, "--no-tray")
        cls.key = banner[-1].rsplit("?key=", 1)[1]

    @classmethod
    def tearDownClass(cls):
        binary.shut_down(cls.proc)

    def test_1_the_first_password_is_set_only_by_the_pc_under_a_loopback_name(self):
        # A page whose name was rebound to 127.0.0.1: loopback peer, its own Host.
        for host in ("rebound.example", "rebound.example:%d" % PORT, binary.HOST, binary.LAN_IP):
            status, _, _ = request("POST", "/api/admin/setup", PASSWORD, {"Host": host})
            self.assertEqual(status, 403, host)
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                                  "--max-time", "10", "--http2-prior-knowledge", "-H", "Host: " + host,
                                  "-H", "Content-Type: application/json", "--data", json.dumps(PASSWORD),
                                  "http://127.0.0.1:%d/api/admin/setup" % PORT], capture_output=True, text=True)
            self.assertEqual(out.stdout.strip(), "403 2", host)
        settings = os.path.join(self.home.config, "Velto", "settings.json")
        if os.path.exists(settings):
            self.assertIsNone(json.loads(binary.read(settings)).get("admin_password"))
        status, _, answer = request("POST", "/api/admin/setup", PASSWORD, {"Host": "localhost:%d" % PORT})
        self.assertEqual(status, 204)
        self.assertTrue(answer.getheader("Set-Cookie").startswith("velto_admin="))

    def test_2_a_sign_in_flood_from_one_address_refuses_neither_phone_nor_administrator(self):
        phone = {"X-Velto-Owner": "p" * 48}
        receiver = {"X-Velto-Receiver": self.key}
        # Paired and answered once before: the flood is what is measured,
        # not the disk's flush of a first claim.
        self.assertEqual(request("POST", "/api/pairing/flooded/claim", None, phone)[0], 204)
        self.assertEqual(request("POST", "/api/receiver/flooded/obs/answer", {"type": "answer", "sdp": "v=0"},
                                 receiver)[0], 204)
        results, heard, stop = multiprocessing.Queue(), multiprocessing.Event(), multiprocessing.Event()
        flooder = multiprocessing.Process(target=flood, args=("127.0.0.2", 48, heard, stop, results))
        flooder.start()
        try:
            self.assertTrue(heard.wait(FLOOD_LIMIT), "the flood's guesses were never hashed")
            # The phone's connection is open already, as a polling page's is.
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
            conn.request("GET", "/api/pairing/flooded/access", headers=phone)
            self.assertEqual(conn.getresponse().read(), b"")
            took_ms = []

            def timed(step, method, path, body, headers, expected):
                data = json.dumps(body) if body is not None else None
                started = time.perf_counter()
                conn.request(method, path, body=data,
                             headers=dict(headers, **({"Content-Type": "application/json"} if data else {})))
                answer = conn.getresponse()
                text = answer.read()
                took = time.perf_counter() - started
                self.assertEqual(answer.status, expected, path)
                took_ms.append((took * 1000, step))
                return text

            for i in range(40):
                device = "flooded"
                timed("claim", "POST", "/api/pairing/%s/claim" % device, None, phone, 204)
                offer = {"type": "offer", "sdp": "v=0 %d" % i}
                timed("offer", "POST", "/api/phone/%s/offer/obs" % device, offer, phone, 204)
                self.assertEqual(json.loads(timed("read", "GET", "/api/receiver/%s/obs/offer" % device, None,
                                                  receiver, 200)), offer)
                timed("answer", "POST", "/api/receiver/%s/obs/answer" % device, {"type": "answer", "sdp": "v=0"},
                      receiver, 204)
                time.sleep(0.1)
            conn.close()
            # How long the steps took is the sign-in flood bench's to judge
            # (bench/signin_flood_bench); here, that each was answered.
            took_ms.sort(reverse=True)
            print("slowest steps (ms):", [(round(ms), step) for ms, step in took_ms[:5]], file=sys.stderr)

            # The administrator signs in from another address meanwhile.
            status, _, _ = request("POST", "/api/admin/login", PASSWORD, source="127.0.0.3")
            self.assertEqual(status, 204)
            self.assertTrue(flooder.is_alive(), "the flood ended before the checks")
        finally:
            stop.set()
            flooder.join(timeout=60)
        counts, seconds = results.get(timeout=60)
        # The free guesses were heard, then one each time a wait (1 s, 2 s,
        # 4 s ...) ran out within the flood's time; everything else was
        # refused without a hash.
        waits_run_out = sum(1 for k in range(1, 32) if 2 ** k - 1 <= seconds)
        heard = counts.get(401, 0)
        self.assertTrue(FREE_FAILURES <= heard <= FREE_FAILURES + waits_run_out, (counts, seconds))
        self.assertGreater(counts.get(429, 0), 0, counts)
        self.assertEqual(set(counts) - {401, 429}, set(), counts)
        failures = [line for line in self.home.log().splitlines() if "administrator sign-in failed" in line]
        self.assertEqual(len(failures), heard)
        self.assertIn("WARN", failures[0])
        self.assertIn('peer="127.0.0.2"', failures[0])
        self.assertIn("failures=%d" % heard, failures[-1])

if __name__ == "__main__":
    binary.main()
