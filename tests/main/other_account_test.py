#!/usr/bin/env python3
"""Another account on the PC, through the real velto binary in private
namespaces (as velto_binary_test.py sets them up): a client run as uid 65534
reaches Velto from 127.0.0.1 and names localhost, as the PC's own browser
does, yet is a stranger. It cannot set the first password, its failed
sign-ins do not hold back the PC's own, its sign-ins being hashed take none
of the PC's places, and it cannot take the connections the PC may use.

Needs root (to run the client as another account); skipped otherwise.

Usage: other_account_test.py <path to velto>
"""
import http.client
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velto_binary_test as binary  # noqa: E402  (the namespace set-up, Home and start)

PORT = 46392
NOBODY = 65534
PASSWORD = {"password": "correct horse battery"}
WRONG = {"password": "not the password at all"}

# Run by the other account: each line of stdin one JSON request
# [method, path, body or null], sent on a connection of its own from
# 127.0.0.1 naming localhost; prints [status, body] for each.
CLIENT = r"""
import http.client, json, sys
for line in sys.stdin:
    method, path, body = json.loads(line)
    conn = http.client.HTTPConnection("127.0.0.1", %d, timeout=10)
    headers = {"Host": "localhost:%d"}
    if body is not None:
        headers["Content-Type"] = "application/json"
        body = json.dumps(body)
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    print(json.dumps([answer.status, answer.read().decode()]), flush=True)
    conn.close()
""" % (PORT, PORT)

# Run by the other account: opens `n` connections and asks on each, then
# prints how many were answered 200 (those the server kept) and waits for
# its stdin to close before letting them go.
HOARDER = r"""
import socket, sys
n = int(sys.argv[1])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", %d), timeout=10)
    held.append(s)
answered = 0
for s in held:
    try:
        s.sendall(b"GET /cert HTTP/1.1\r\nHost: localhost\r\n\r\n")
        if s.recv(64).startswith(b"HTTP/1.1 200"):
            answered += 1
    except OSError:
        pass
print(answered, flush=True)
sys.stdin.read()
""" % PORT

# Run by the other account: opens `per_address` connections from each of
# the loopback source addresses given and asks on each until every one is
# answered or closed (so the server has accepted them all), then asks again
# on each and prints how many the server still kept, and waits for its
# stdin to close.
SPREAD = r"""
import socket, sys
per_address = int(sys.argv[1])
held = []
for source in sys.argv[2:]:
    for _ in range(per_address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", %d))
        held.append(s)

def answered(s):
    try:
        s.sendall(b"GET /cert HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return False
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                return False
            body += chunk
        return head.startswith(b"HTTP/1.1 200")
    except OSError:
        return False

kept = [s for s in held if answered(s)]
print(sum(1 for s in kept if answered(s)), flush=True)
sys.stdin.read()
""" % PORT

# Run by the other account: sends the JSON body on stdin's first line as a
# sign-in on each of `n` connections, prints "sent" once every one is
# written, and after a second line on stdin reads the answers and prints
# their statuses.
SIGNINS = r"""
import json, socket, sys
n = int(sys.argv[1])
body = sys.stdin.readline().strip().encode()
request = (b"POST /api/admin/login HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/json\r\n"
           b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
held = [socket.create_connection(("127.0.0.1", %d), timeout=30) for _ in range(n)]
for s in held:
    s.sendall(request)
print("sent", flush=True)
sys.stdin.readline()
statuses = []
for s in held:
    head = b""
    while b"\r\n" not in head:
        chunk = s.recv(256)
        if not chunk:
            break
        head += chunk
    statuses.append(int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0)
print(json.dumps(statuses), flush=True)
""" % (PORT, PORT)


def as_nobody(script, *args, stdin=subprocess.PIPE):
    return subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                             sys.executable, "-c", script, *map(str, args)],
                            stdin=stdin, stdout=subprocess.PIPE, text=True)


def ask_as_nobody(requests):
    proc = as_nobody(CLIENT)
    out, _ = proc.communicate("".join(json.dumps(r) + "\n" for r in requests), timeout=60)
    return [tuple(json.loads(line)) for line in out.splitlines()]


def ask_as_pc(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    headers = {"Host": "localhost:%d" % PORT}
    if body is not None:
        headers["Content-Type"] = "application/json"
        body = json.dumps(body)
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    status, text = answer.status, answer.read().decode()
    conn.close()
    return status, text


class OtherAccount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run a client as another account")
        cls.home = binary.Home()
        cls.proc, _ = binary.start(cls.home, "--no-tray")

    @classmethod
    def tearDownClass(cls):
        binary.shut_down(cls.proc)

    def test_1_another_account_cannot_set_the_first_password(self):
        answers = ask_as_nobody([["POST", "/api/admin/setup", PASSWORD], ["GET", "/", None]])
        self.assertEqual(answers[0][0], 403, answers[0])
        self.assertEqual(answers[1][0], 200)
        self.assertIn("const localSetupAllowed = false;", answers[1][1], "the page offers it no set-up")
        settings = os.path.join(self.home.config, "Velto", "settings.json")
        if os.path.exists(settings):
            self.assertIsNone(json.loads(binary.read(settings)).get("admin_password"))
        # The PC's own browser, from the same address with the same name, may.
        self.assertEqual(ask_as_pc("POST", "/api/admin/setup", PASSWORD)[0], 204)

    def test_1b_its_sign_ins_being_hashed_do_not_spend_the_pcs_places(self):
        # Two sign-ins fill one holder's share of the hashing lane; the
        # other account's share is its own, so the PC's sign-in sent while
        # they wait or hash still gets in. Right passwords: the count of
        # failures the next case reads stays untouched.
        signins = as_nobody(SIGNINS, 2)
        try:
            signins.stdin.write(json.dumps(PASSWORD) + "\n")
            signins.stdin.flush()
            self.assertEqual(signins.stdout.readline().strip(), "sent")
            self.assertEqual(ask_as_pc("POST", "/api/admin/login", PASSWORD)[0], 204)
            signins.stdin.write("\n")
            signins.stdin.flush()
            self.assertEqual(json.loads(signins.stdout.readline()), [204, 204], "both its own were served too")
        finally:
            signins.stdin.close()
            signins.wait(timeout=30)
            signins.stdout.close()

    def test_2_its_failed_sign_ins_do_not_hold_back_the_pcs(self):
        # Until it has to wait: five free failures, then 429. Counted as the
        # PC's, the owner's own next sign-in would have to wait as well.
        answers = ask_as_nobody([["POST", "/api/admin/login", WRONG]] * 8)
        statuses = [status for status, _ in answers]
        self.assertEqual(statuses[:5], [401] * 5, statuses)
        self.assertIn(429, statuses, statuses)
        self.assertEqual(ask_as_pc("POST", "/api/admin/login", PASSWORD)[0], 204)

    def test_3_it_holds_a_strangers_share_of_connections_not_the_pcs(self):
        hoarder = as_nobody(HOARDER, 300)
        try:
            answered = int(hoarder.stdout.readline())
            # One address's share, as for a stranger on the LAN; the PC's
            # connections are not limited per address.
            self.assertLessEqual(answered, 256)
            self.assertGreater(answered, 0)
            for _ in range(20):
                self.assertEqual(ask_as_pc("GET", "/cert")[0], 200)
        finally:
            hoarder.stdin.close()
            hoarder.wait(timeout=30)

    def test_4_its_loopback_addresses_are_one_group_of_connections(self):
        # Each of five addresses stays within one address's share (256), yet
        # together they are one account: the server keeps no more than one
        # group's 1,024 of them.
        sources = ["127.0.1.%d" % n for n in range(1, 6)]
        spread = as_nobody(SPREAD, 256, *sources)
        try:
            kept = int(spread.stdout.readline())
            self.assertLessEqual(kept, 1024)
            self.assertGreater(kept, 0)
            for _ in range(20):
                self.assertEqual(ask_as_pc("GET", "/cert")[0], 200)
        finally:
            spread.stdin.close()
            spread.wait(timeout=60)
            spread.stdout.close()


if __name__ == "__main__":
    binary.main()
