#!/usr/bin/env python3
"""Runs the real velto binary inside private network, UTS and mount
namespaces (loopback and one dummy LAN interface), with temporary home and
XDG folders and a fake xdg-open, and checks what a user sees: the banner, the
answers on both ports over HTTP/1.1 and HTTP/2, the files on disk, the log,
Ctrl-C, the report of a failed start, and what a stranger on the LAN can
and cannot do to the relay and the pairing.

Usage: velto_binary_test.py <path to velto>
"""
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import namespaces  # noqa: E402  (tests/support)

VELTO = None
LAN_IP = "192.168.77.5"
HOST = "velto-test-pc"


def setup_network():
    namespaces.prepare_inside()
    for cmd in (["ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"],
                ["ip", "addr", "add", LAN_IP + "/24", "dev", "d0"],
                ["ip", "link", "set", "d0", "up"],
                ["ip", "link", "set", "d1", "up"],
                ["hostname", HOST]):
        subprocess.run(cmd, check=True)
    os.makedirs("/run/dbus")
    os.makedirs("/run/avahi-daemon")


def read(path):
    with open(path) as f:
        return f.read()


def curl(*args):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", "--max-time", "10"]
                         + list(args), capture_output=True, text=True)
    return out.stdout.strip()


class Home:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velto-home-")
        self.config = os.path.join(self.dir, "config")
        self.data = os.path.join(self.dir, "data")
        self.bin = os.path.join(self.dir, "bin")
        self.opened = os.path.join(self.dir, "opened")
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            # What it was handed, then what it was asked to open.
            f.write('#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink "$fd"; done >> "' + self.opened + '.fds"\n'
                    'printf "%s\\n" "$@" >> "' + self.opened + '"\n')
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)

    def env(self):
        env = dict(os.environ)
        for k in ("VELTO_LOG", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            env.pop(k, None)
        env.update(HOME=self.dir, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=self.data,
                   PATH=self.bin + ":" + env.get("PATH", "/usr/bin:/bin"),
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        return env

    def write_settings(self, text):
        os.makedirs(os.path.join(self.config, "Velto"), exist_ok=True)
        with open(os.path.join(self.config, "Velto", "settings.json"), "w") as f:
            f.write(text)

    def log(self):
        path = os.path.join(self.data, "Velto", "logs", "velto.log")
        return read(path) if os.path.exists(path) else ""


def start(home, *args, env=None):
    proc = subprocess.Popen([VELTO, *args], env=env or home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    deadline = time.time() + 120  # a loaded machine makes the CA slowly
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if line.startswith("  OBS:"):
            return proc, lines
    proc.kill()
    raise AssertionError("no banner; stdout: %r stderr: %r" % (lines, proc.stderr.read()))


class HeadlessRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.proc, cls.banner = start(cls.home, "--no-tray")

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        cls.proc.stdout.close()
        cls.proc.stderr.close()

    def test_1_banner_names_every_address(self):
        self.assertEqual(self.banner[0], "Velto dashboard")
        self.assertEqual(self.banner[1], "  Local:  http://localhost:46392/")
        self.assertEqual(self.banner[2], "  HTTPS:  https://localhost:46393/")
        # No avahi-daemon here: nothing advertises the .local name, so it is not offered.
        self.assertFalse([line for line in self.banner if line.startswith("  mDNS:")], self.banner)
        self.assertIn("  LAN:    https://%s:46393/" % LAN_IP, self.banner)
        self.assertIn("  CA:     http://localhost:46392/cert", self.banner)
        key = read(os.path.join(self.home.data, "Velto", "receiver.key"))
        self.assertRegex(key, r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(self.banner[-1], "  OBS:    http://127.0.0.1:46392/obs/default/camera?key=" + key)

    def test_2_both_ports_answer_over_http1_and_http2(self):
        self.assertEqual(curl("http://127.0.0.1:46392/no-such/route/here"), "404 1.1")
        self.assertEqual(curl("--http2-prior-knowledge", "http://127.0.0.1:46392/no-such/route/here"), "404 2")
        self.assertEqual(curl("-g", "http://[::1]:46392/no-such/route/here"), "404 1.1")
        ca = os.path.join(self.home.data, "Velto", "certificates", "velto-ca.pem")
        self.assertEqual(curl("--cacert", ca, "https://localhost:46393/no-such/route/here"), "404 2")
        self.assertEqual(curl("--cacert", ca, "--http1.1", "https://localhost:46393/no-such/route/here"), "404 1.1")
        self.assertEqual(curl("--cacert", ca, "--resolve", "%s.local:46393:%s" % (HOST, LAN_IP),
                              "https://%s.local:46393/no-such/route/here" % HOST), "404 2")

    def test_3_opens_the_dashboard_and_keeps_private_files(self):
        deadline = time.time() + 120
        while not os.path.exists(self.home.opened) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(read(self.home.opened), "http://localhost:46392/\n")
        handed = read(self.home.opened + ".fds").split()
        self.assertEqual([t for t in handed if t.startswith("socket:")], [], "Velto's sockets reach the browser")
        certs = os.path.join(self.home.data, "Velto", "certificates")
        for name, mode in (("velto-ca-key.pem", 0o600), ("velto-server-key.pem", 0o600)):
            self.assertEqual(os.stat(os.path.join(certs, name)).st_mode & 0o777, mode, name)
        self.assertEqual(os.stat(os.path.join(self.home.data, "Velto", "receiver.key")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.join(self.home.data, "Velto", "logs")).st_mode & 0o777, 0o700)
        # Nothing changed, so nothing was written to the settings.
        self.assertFalse(os.path.exists(os.path.join(self.home.config, "Velto", "settings.json")))

    def test_4_ctrl_c_shuts_down_in_order(self):
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.proc.wait(timeout=60), 0)
        self.assertEqual(self.proc.stdout.read(), "")
        log = self.home.log()
        self.assertRegex(log, r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velto: shutdown requested\n")
        self.assertEqual(curl("http://127.0.0.1:46392/"), "000 0")


def browse_velto():
    out = subprocess.run(["timeout", "10", "avahi-browse", "-pt", "_https._tcp"], capture_output=True, text=True)
    return [line for line in out.stdout.splitlines() if ";Velto;" in line]


def start_bus_and_avahi():
    # What an earlier daemon left would pass the waits below before the new one listens.
    for left in ("/run/dbus/system_bus_socket", "/run/avahi-daemon/pid"):
        if os.path.exists(left):
            os.remove(left)
    dbus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"])
    deadline = time.time() + 120
    while not os.path.exists("/run/dbus/system_bus_socket") and time.time() < deadline:
        time.sleep(0.05)
    avahi = subprocess.Popen(["avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return dbus, avahi


def shut_down(proc):
    """Ends a Velto of a test class as Ctrl-C does (SIGTERM), and closes its pipes."""
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    proc.stdout.close()
    proc.stderr.close()


def stop(*procs):
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
        proc.wait()


class MdnsAdvertisement(unittest.TestCase):
    """With a real avahi-daemon on the namespace's own system bus."""

    def test_advertised_while_running_and_withdrawn_on_ctrl_c(self):
        dbus, avahi = start_bus_and_avahi()
        try:
            time.sleep(1.5)  # the daemon probes its own host name first
            home = Home()
            env_bus = "unix:path=/run/dbus/system_bus_socket"
            env = home.env()
            env["DBUS_SYSTEM_BUS_ADDRESS"] = env_bus
            proc, banner = start(home, "--no-tray", env=env)
            self.assertIn("  mDNS:   https://%s.local:46393/" % HOST, banner)
            found = []
            deadline = time.time() + 120
            while not found and time.time() < deadline:
                found = browse_velto()
            self.assertTrue(found, "Velto was not advertised")
            self.assertTrue(any(";d0;IPv4;Velto;" in line for line in found), found)
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=60), 0)
            proc.stdout.close()
            proc.stderr.close()
            deadline = time.time() + 120
            while browse_velto() and time.time() < deadline:
                time.sleep(0.2)
            self.assertEqual(browse_velto(), [])
        finally:
            stop(avahi, dbus)

    def test_the_dashboard_follows_the_daemon_stopping_and_coming_back(self):
        dbus, avahi = start_bus_and_avahi()
        proc = None
        try:
            time.sleep(1.5)
            home = Home()
            env = home.env()
            env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/run/dbus/system_bus_socket"
            proc, banner = start(home, "--no-tray", env=env)
            self.assertIn("  mDNS:   https://%s.local:46393/" % HOST, banner)
            status, _, cookie = call("POST", "/api/admin/setup", {"password": "a good password"})
            self.assertEqual(status, 204)
            page = call("GET", "/", cookie=cookie)[1]
            shown = '<p id="network-mdns-state" class="network-mdns-state">'
            self.assertIn('<p id="network-mdns-state" class="network-mdns-state" hidden>', page)
            self.assertIn('"mdns_advertised":true}', call("GET", "/api/status")[1])

            stop(avahi)
            deadline = time.time() + 120
            while shown not in page and time.time() < deadline:
                time.sleep(0.2)
                page = call("GET", "/", cookie=cookie)[1]
            self.assertIn(shown + "mDNS is not running", page)
            self.assertIn('"mdns_advertised":false}', call("GET", "/api/status")[1])
            self.assertIn("velto::mdns: mDNS service failed", home.log())

            # The daemon restarted: Velto is found again without a restart of its own.
            if os.path.exists("/run/avahi-daemon/pid"):
                os.remove("/run/avahi-daemon/pid")
            avahi = subprocess.Popen(["avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for("the advertisement again", lambda: '"mdns_advertised":true}' in call("GET", "/api/status")[1])
            wait_for("Velto on the LAN again", lambda: any(";d0;IPv4;Velto;" in line for line in browse_velto()))
            self.assertIn('<p id="network-mdns-state" class="network-mdns-state" hidden>',
                          call("GET", "/", cookie=cookie)[1])
            self.assertIn('velto::mdns: mDNS service registered again service="Velto._https._tcp.local."', home.log())
        finally:
            if proc:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=60), 0)
                proc.stdout.close()
                proc.stderr.close()
            stop(avahi, dbus)


# "Velto #2" as avahi-browse -p writes it.
SECOND_NAME = "Velto\\032\\0352"


def browse_names(interface):
    """The instance names avahi-browse lists for _https._tcp on `interface` (IPv4)."""
    out = subprocess.run(["timeout", "10", "avahi-browse", "-pt", "_https._tcp"], capture_output=True, text=True)
    fields = [line.split(";") for line in out.stdout.splitlines()]
    return {f[3] for f in fields if len(f) > 4 and f[0] == "+" and f[1] == interface and f[2] == "IPv4"}


def wait_for(what, ready, limit=120):
    deadline = time.time() + limit
    while not ready():
        if time.time() > deadline:
            raise AssertionError("waited %ds for %s" % (limit, what))
        time.sleep(0.2)


class Rival:
    """Another PC on a link of its own: a veth pair (r0 here, r1 in a network
    namespace of the test's own) and an avahi-daemon there, without D-Bus,
    that holds "Velto" as a static service."""

    folder = "/run/velto-rival"

    def __init__(self):
        os.makedirs(self.folder + "/services", exist_ok=True)
        with open(self.folder + "/avahi-daemon.conf", "w") as f:
            f.write("[server]\nhost-name=rival\nuse-ipv6=no\nallow-interfaces=r1\nenable-dbus=no\n"
                    "[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\npublish-hinfo=no\n")
        with open(self.folder + "/services/velto.service", "w") as f:
            f.write("<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                    "<service-group><name>Velto</name><service><type>_https._tcp</type><port>443</port></service>"
                    "</service-group>\n")
        for cmd in (["ip", "netns", "add", "rival"],
                    ["ip", "link", "add", "r0", "type", "veth", "peer", "name", "r1", "netns", "rival"],
                    ["ip", "addr", "add", "192.168.66.1/24", "dev", "r0"],
                    ["ip", "link", "set", "r0", "up", "multicast", "on"]):
            subprocess.run(cmd, check=True)
        # The daemon's run and services folders, seen only in its own namespace.
        self.daemon = subprocess.Popen(
            ["ip", "netns", "exec", "rival", "sh", "-c",
             "ip link set lo up && ip addr add 192.168.66.2/24 dev r1 && ip link set r1 up multicast on && "
             "mount -t tmpfs none /run/avahi-daemon && mount --bind %s/services /etc/avahi/services && "
             "exec avahi-daemon --no-chroot --no-drop-root --no-rlimits -f %s/avahi-daemon.conf"
             % (self.folder, self.folder)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        stop(self.daemon)
        subprocess.run(["ip", "netns", "delete", "rival"])  # takes the veth pair with it
        subprocess.run(["rm", "-rf", self.folder])


class MdnsNameTaken(unittest.TestCase):
    """ "Velto" is taken before Velto starts: by another program on this PC, or
    by another PC on the link. Velto goes on as "Velto #2", and the .local
    address is still offered, in the banner and first in the dashboard."""

    def run_velto_after(self, holder, interface):
        dbus, avahi = start_bus_and_avahi()
        proc = None
        other = None
        try:
            time.sleep(1.5)  # the daemon probes its own host name first
            other = holder()
            wait_for("the first Velto", lambda: "Velto" in browse_names(interface))
            home = Home()
            env = home.env()
            env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/run/dbus/system_bus_socket"
            proc, banner = start(home, "--no-tray", env=env)
            self.assertIn("  mDNS:   https://%s.local:46393/" % HOST, banner)
            wait_for("Velto #2", lambda: SECOND_NAME in browse_names(interface))
            self.assertIn(SECOND_NAME, browse_names("d0"))
            log = home.log()
            self.assertIn('velto::mdns: mDNS service name collision service="Velto._https._tcp.local."', log)
            self.assertNotIn("mDNS service registration failed", log)

            status, _, cookie = call("POST", "/api/admin/setup", {"password": "a good password"})
            self.assertEqual(status, 204)
            page = call("GET", "/", cookie=cookie)[1]
            offered = next(line for line in page.splitlines() if line.startswith("const hostOptions = "))
            self.assertTrue(offered.startswith('const hostOptions = [{ id: "mdns", label: "PC name .local (%s.local)"'
                                               % HOST), offered[:120])
            self.assertNotIn('"mdns-off"', offered)
            self.assertIn('"mdns_advertised":true}', call("GET", "/api/status")[1])
            return log
        finally:
            if proc:
                shut_down(proc)
            if other:
                other.close()
            stop(avahi, dbus)

    def test_a_name_held_by_another_program_on_this_pc(self):
        class Publish:
            def __init__(self):
                self.proc = subprocess.Popen(["avahi-publish", "-s", "Velto", "_https._tcp", "1234"],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def close(self):
                stop(self.proc)

        log = self.run_velto_after(Publish, "d0")
        self.assertIn('mDNS service registered service="Velto #2._https._tcp.local."', log)

    def test_a_name_held_by_another_pc_on_the_link(self):
        log = self.run_velto_after(Rival, "r0")
        self.assertIn('mDNS service renamed service="Velto #2._https._tcp.local."', log)


class ReceiverKey(unittest.TestCase):
    def test_the_key_opens_the_receiver_routes_survives_a_restart_and_stays_out_of_the_log(self):
        home = Home()
        env = home.env()
        env["VELTO_LOG"] = "http::request=debug"
        keys = []
        for run in range(2):
            proc = subprocess.Popen([VELTO, "--no-tray"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
            try:
                line = ""
                deadline = time.time() + 120
                while not line.startswith("  OBS:") and time.time() < deadline:
                    line = proc.stdout.readline()
                key = line.rstrip("\n").rsplit("?key=", 1)[1]
                keys.append(key)
                offer = "http://127.0.0.1:46392/api/receiver/default/obs/offer"
                self.assertEqual(curl(offer), "401 1.1")
                self.assertEqual(curl("-H", "X-Velto-Receiver: " + key, offer), "200 1.1")
                self.assertEqual(curl("--http2-prior-knowledge", "-H", "X-Velto-Receiver: " + key, offer), "200 2")
                # What the OBS page's address would log.
                curl("http://127.0.0.1:46392/obs/default/camera?key=" + key)
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=60), 0)
                proc.stdout.close()
                proc.stderr.close()
        self.assertEqual(keys[0], keys[1])
        log = home.log()
        self.assertIn('uri="/obs/default/camera?key=[redacted]"', log)
        self.assertNotIn(keys[0], log)

        # A damaged key file is replaced by a new key.
        with open(os.path.join(home.data, "Velto", "receiver.key"), "w") as f:
            f.write(keys[0] + "\n")
        proc, banner = start(home, "--no-tray")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)
        proc.stdout.close()
        proc.stderr.close()
        new_key = banner[-1].rsplit("?key=", 1)[1]
        self.assertNotEqual(new_key, keys[0])
        self.assertEqual(read(os.path.join(home.data, "Velto", "receiver.key")), new_key)
        self.assertIn("receiver key file was unusable; a new key replaces it", home.log())


def call(method, path, body=None, cookie=None):
    """One request to the HTTP port: (status, body, the session cookie it set)."""
    conn = http.client.HTTPConnection("127.0.0.1", 46392, timeout=60)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if cookie:
        headers["Cookie"] = cookie
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    answer = conn.getresponse()
    text = answer.read().decode()
    set_cookie = (answer.getheader("set-cookie") or "").split(";")[0]
    conn.close()
    return answer.status, text, set_cookie


class StoredEffects(unittest.TestCase):
    def test_a_blur_set_before_a_restart_survives_a_microphone_toggle_after_it(self):
        home = Home()
        settings = "/api/device/default/settings"
        password = {"password": "a good password"}

        proc, _ = start(home, "--no-tray")
        try:
            status, _, cookie = call("POST", "/api/admin/setup", password)
            self.assertEqual(status, 204)
            self.assertEqual(call("POST", settings, {"background_mode": "blur", "background_blur": 12}, cookie)[0], 204)
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=60), 0)
            proc.stdout.close()
            proc.stderr.close()

        proc, _ = start(home, "--no-tray")
        try:
            status, _, cookie = call("POST", "/api/admin/login", password)
            self.assertEqual(status, 204)
            # The phone is asked for the stored effect right after the start.
            desired = json.loads(call("GET", settings, cookie=cookie)[1])
            self.assertEqual((desired["background_mode"], desired["background_blur"]), ("blur", 12))
            self.assertEqual(call("POST", settings, {"microphone_enabled": False}, cookie)[0], 204)
            desired = json.loads(call("GET", settings, cookie=cookie)[1])
            self.assertEqual((desired["background_mode"], desired["background_blur"], desired["microphone_enabled"]),
                             ("blur", 12, False))
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=60), 0)
            proc.stdout.close()
            proc.stderr.close()
        document = json.loads(read(os.path.join(home.config, "Velto", "profiles.json")))
        profile = next(p for p in document["profiles"] if p["id"] == document["selected_profile_id"])
        camera = next(c for c in profile["cameras"] if c["id"] == "default")
        self.assertEqual((camera["background_mode"], camera["background_blur"]), ("blur", 12))


class ConnectionHistory(unittest.TestCase):
    """Offers from a phone on the LAN count for its network; settings.json
    follows within a second and at a clean exit, and a kill -9 loses no more
    than the last second."""

    OFFERS = 40

    def offers_from_the_lan(self, device):
        phone = {"X-Velto-Owner": "h" * 72, "Content-Type": "application/json"}
        conn = http.client.HTTPConnection(LAN_IP, 46392, timeout=60, source_address=(LAN_IP, 0))
        try:
            conn.request("POST", "/api/pairing/%s/claim" % device, headers=phone)
            answer = conn.getresponse()
            answer.read()
            self.assertEqual(answer.status, 204)
            for i in range(self.OFFERS):
                conn.request("POST", "/api/phone/%s/offer/obs" % device,
                             body=json.dumps({"type": "offer", "sdp": "v=0 %d" % i}), headers=phone)
                answer = conn.getresponse()
                answer.read()
                self.assertEqual(answer.status, 204)
        finally:
            conn.close()

    def stored_count(self, home):
        settings = json.loads(read(os.path.join(home.config, "Velto", "settings.json")))
        return sum(entry["successful_connections"] for entry in settings["network"]["connection_history"])

    def test_counts_survive_a_clean_exit_and_a_kill_after_a_second(self):
        home = Home()
        for ending in ("SIGTERM", "kill -9 a second and a half later"):
            proc, _ = start(home, "--no-tray")
            try:
                self.offers_from_the_lan("lan-phone")
            finally:
                if ending == "SIGTERM":
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=60), 0)
                else:
                    time.sleep(1.5)
                    proc.kill()
                    proc.wait()
                proc.stdout.close()
                proc.stderr.close()
            if ending == "SIGTERM":
                self.assertEqual(self.stored_count(home), self.OFFERS)
        self.assertEqual(self.stored_count(home), 2 * self.OFFERS)
        settings = json.loads(read(os.path.join(home.config, "Velto", "settings.json")))
        self.assertIn("lan-phone", settings["device_owners"])


def post_json(path, body, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", 46392, timeout=60)
    conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json", **(headers or {})})
    status = conn.getresponse().status
    conn.close()
    return status


class LogLines(unittest.TestCase):
    def test_texts_from_clients_are_escaped_and_carry_no_key(self):
        home = Home()
        env = home.env()
        env["VELTO_LOG"] = "http::request=debug"
        proc, banner = start(home, "--no-tray", env=env)
        key = banner[-1].rsplit("?key=", 1)[1]
        try:
            # A control of every kind a phone could send in its report.
            detail = "a\x1b[2Jb\x85c\u2028d\u2029e\u202ef\u2066g\x7fh\x00i"
            self.assertEqual(post_json("/api/phone/cam1/client-event", {"phase": "one\ntwo\r", "detail": detail}),
                             204)
            # What an older receiver page reports: its whole address.
            page = "http://127.0.0.1:46392/obs/cam1/camera?key=%s&lang=ja" % key
            self.assertEqual(post_json("/api/receiver/cam1/obs/event", {"event": "page loaded (obs): " + page},
                                       {"X-Velto-Receiver": key}), 204)
            # A request target with bytes outside UTF-8 (the request records are on).
            import socket
            with socket.create_connection(("127.0.0.1", 46392), timeout=60) as s:
                s.sendall(b"GET /x\xff\xe2\x80\xae HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while s.recv(4096):
                    pass
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=60), 0)
            proc.stdout.close()
            proc.stderr.close()
        with open(os.path.join(home.data, "Velto", "logs", "velto.log"), "rb") as f:
            raw = f.read()
        log = raw.decode("utf-8")  # well-formed throughout
        for line in log.splitlines():
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT[\d:.]+Z ", "a line that a client's text began")
        for c in "\x1b\x85\u2028\u2029\u202e\u2066\x7f\x00\r":
            self.assertNotIn(c, log, "raw U+%04X" % ord(c))
        self.assertIn('phase="one\\ntwo\\r" detail="a\\u{1b}[2Jb\\u{85}c\\u{2028}d\\u{2029}e\\u{202e}f'
                      '\\u{2066}g\\u{7f}h\\0i"', log)
        self.assertNotIn(key, log)
        self.assertIn('camera?key=[redacted]&lang=ja"', log)
        self.assertIn('uri="/x\\xff\\u{202e}"', log)


class RefusalFlood(unittest.TestCase):
    """A stranger's refused requests, as fast as one connection sends them,
    add to the log one share of their kind and one line with the count."""

    SHARE = 16 * 1024  # what the log keeps of one kind of record a minute

    def test_refusals_without_a_credential_leave_one_share_and_a_count_in_the_log(self):
        home = Home()
        proc, _ = start(home, "--no-tray")
        log_file = os.path.join(home.data, "Velto", "logs", "velto.log")
        before = os.path.getsize(log_file)
        web = Client()
        began = time.time()
        sent = 0
        try:
            # A 1.9 MB string where a number belongs; then many small ones.
            big = json.dumps({"actual_width": "7" * 1900000})
            small = json.dumps({"actual_width": "7" * 200})
            for i in range(440):
                status, answer, _ = web.request("POST", "/api/phone/s%d/metadata" % i, big if i < 40 else small)
                self.assertIn(status, (413, 422), i)
                self.assertLess(len(answer), 400, "a refusal quotes only the start of the value")
                sent += 1
        finally:
            web.close()
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=60), 0)
            proc.stdout.close()
            proc.stderr.close()
        took = time.time() - began
        log = home.log()
        grown = os.path.getsize(log_file) - before
        refusals = [line for line in log.splitlines() if "rejecting request status=" in line]
        counts = [line for line in log.splitlines() if "similar records suppressed" in line]
        self.assertEqual(len(counts), 1, counts)
        self.assertRegex(counts[0], r"Z TRACE http::rejection: similar records suppressed "
                                    r'record="rejecting request" count=\d+$')
        self.assertEqual(len(refusals) + int(counts[0].rsplit("=", 1)[1]), sent)
        if took < 55:  # within one minute's share
            self.assertLess(grown, self.SHARE + 4096, "%d bytes for %d refusals" % (grown, sent))
        for line in refusals:
            self.assertLess(len(line), 2048, line[:200])


class FailedStart(unittest.TestCase):
    def test_broken_settings_report_the_chain_and_exit_one(self):
        home = Home()
        home.write_settings('{"http_port": 70000}')
        proc = subprocess.run([VELTO, "--no-tray"], env=home.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "")
        settings = os.path.join(home.config, "Velto", "settings.json")
        self.assertEqual(proc.stderr,
                         "Error: failed to load application settings\n\nCaused by:\n"
                         "    0: failed to parse %s\n"
                         "    1: invalid value: integer `70000`, expected u16 at line 1 column 19\n" % settings)
        self.assertNotIn("failed", home.log())
        # The listeners were not bound, or were closed again.
        self.assertEqual(curl("http://127.0.0.1:46392/"), "000 0")

    def test_half_a_certificate_authority_stops_start_up_after_binding(self):
        home = Home()
        certs = os.path.join(home.data, "Velto", "certificates")
        os.makedirs(certs)
        with open(os.path.join(certs, "velto-ca.pem"), "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\n")
        proc = subprocess.run([VELTO, "--no-tray"], env=home.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "")
        self.assertTrue(proc.stderr.startswith("Error: failed to prepare local certificates\n\nCaused by:\n"),
                        proc.stderr)
        self.assertIn("CA certificate files are incomplete in " + certs, proc.stderr)

    def test_without_a_desktop_the_tray_cannot_be_made(self):
        home = Home()
        env = home.env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        proc = subprocess.run([VELTO], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(proc.stdout.startswith("Velto dashboard\n"))
        self.assertTrue(proc.stderr.startswith("Error: failed to create tray icon\n\nCaused by:\n    "), proc.stderr)

    def test_a_busy_port_moves_the_server_and_the_certificate(self):
        import socket
        # Taken on both families: one free family would be enough for a listener.
        busy4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        busy4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past earlier tests' TIME_WAIT
        busy4.bind(("0.0.0.0", 46393))
        busy4.listen()
        busy6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        busy6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        busy6.bind(("::", 46393))
        busy6.listen()
        home = Home()
        proc, banner = start(home, "--cli")
        try:
            self.assertIn("  HTTPS:  https://localhost:46394/", banner)
            ca = os.path.join(home.data, "Velto", "certificates", "velto-ca.pem")
            self.assertEqual(curl("--cacert", ca, "https://localhost:46394/no-such/route/here"), "404 2")
            meta = read(os.path.join(home.data, "Velto", "certificates", "velto-cert-meta.json"))
            self.assertIn('"https_port": 46394', meta)
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=60), 0)
            busy4.close()
            busy6.close()
            proc.stdout.close()
            proc.stderr.close()

    def test_a_port_held_on_ipv4_alone_is_not_velto_s(self):
        import socket
        # Another program on the IPv4 half only: 127.0.0.1 would reach it.
        busy4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        busy4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past earlier tests' TIME_WAIT
        busy4.bind(("0.0.0.0", 46393))
        busy4.listen()
        try:
            home = Home()
            proc, banner = start(home, "--cli")
            try:
                self.assertIn("  HTTPS:  https://localhost:46394/", banner)
                ca = os.path.join(home.data, "Velto", "certificates", "velto-ca.pem")
                self.assertEqual(curl("--cacert", ca, "https://127.0.0.1:46394/no-such/route/here"), "404 2")
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=60), 0)
                proc.stdout.close()
                proc.stderr.close()

            proc = subprocess.run([VELTO, "--no-tray", "--https-port", "46393"], env=home.env(), capture_output=True,
                                  text=True, timeout=30)
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stderr,
                             "Error: failed to bind configured HTTPS port 46393\n\nCaused by:\n"
                             "    0: failed to bind IPv4 HTTPS listener on port 46393\n"
                             "    1: Address already in use\n")
            # Its IPv6 half was let go again.
            self.assertEqual(curl("-g", "http://[::1]:46393/"), "000 0")
        finally:
            busy4.close()


class Client:
    """One kept-alive HTTP/1.1 connection to the plain port."""

    def __init__(self, source=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", 46392, timeout=60,
                                               source_address=(source, 0) if source else None)

    def request(self, method, path, body=None, headers=None):
        headers = dict(headers or {})
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=data, headers=headers)
        answer = self.conn.getresponse()
        return answer.status, answer.read().decode(), answer.getheader("Set-Cookie")

    def close(self):
        self.conn.close()


class StrangerOnTheLan(unittest.TestCase):
    """Floods of requests that need no credential, or only one the stranger
    makes up, leave the relay and the pairing to the real phone; values
    beyond what a browser sends are refused."""

    FLOOD = 1100  # more than the relay's sessions and the registry's places
    STRANGER = "s" * 72

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.proc, banner = start(cls.home, "--no-tray")
        cls.key = banner[-1].rsplit("?key=", 1)[1]
        cls.web = Client()

    @classmethod
    def tearDownClass(cls):
        cls.web.close()
        shut_down(cls.proc)

    def call(self, method, path, body=None, headers=None):
        return self.web.request(method, path, body, headers)

    sources = 0

    def flood(self, path_of, headers=None, body=None, per_address=None):
        """FLOOD posts; with `per_address`, from that many each of fresh
        loopback addresses (claims of new ids are paced per address)."""
        client = self.web
        for i in range(self.FLOOD):
            if per_address and i % per_address == 0:
                StrangerOnTheLan.sources += 1
                if client is not self.web:
                    client.close()
                client = Client("127.0.%d.%d" % (1 + self.sources // 250, 1 + self.sources % 250))
            status, _, _ = client.request("POST", path_of(i), body, headers)
            self.assertEqual(status, 204, path_of(i))
        if client is not self.web:
            client.close()

    def negotiate(self, device, credential):
        phone = {"X-Velto-Owner": credential}
        receiver = {"X-Velto-Receiver": self.key}
        self.assertEqual(self.call("POST", "/api/pairing/%s/claim" % device, headers=phone)[0], 204)
        self.assertEqual(self.call("GET", "/api/pairing/%s/access" % device, headers=phone)[0], 204)
        offer = {"type": "offer", "sdp": "v=0 of " + device}
        self.assertEqual(self.call("POST", "/api/phone/%s/offer/obs" % device, offer, phone)[0], 204)
        status, body, _ = self.call("GET", "/api/receiver/%s/obs/offer" % device, headers=receiver)
        self.assertEqual((status, json.loads(body)), (200, offer))
        answer = {"type": "answer", "sdp": "v=0 for " + device}
        self.assertEqual(self.call("POST", "/api/receiver/%s/obs/answer" % device, answer, receiver)[0], 204)
        status, body, _ = self.call("GET", "/api/phone/%s/answer/obs" % device, headers=phone)
        self.assertEqual((status, json.loads(body)), (200, answer))

    def test_1_floods_leave_room_for_a_new_phone_and_keep_a_used_one(self):
        event = {"phase": "boot", "detail": ""}
        self.flood(lambda i: "/api/phone/made-up-%d/client-event" % i, body=event)
        stranger = {"X-Velto-Owner": self.STRANGER}
        # From one address a claim flood is paced: a burst, then 429.
        one = Client("127.0.0.9")
        began = time.monotonic()
        paced = [one.request("POST", "/api/pairing/paced-%d/claim" % i, headers=stranger)[0] for i in range(80)]
        took = time.monotonic() - began
        one.close()
        # One more each second the claims took: a slow machine may see one or two.
        self.assertGreaterEqual(paced.count(204), 64, paced)
        self.assertLessEqual(paced.count(204), 64 + int(took), paced)
        self.assertEqual(paced[-1], 429)
        self.flood(lambda i: "/api/pairing/claimed-%d/claim" % i, headers=stranger, per_address=50)
        self.negotiate("real-phone", "p" * 72)

        # A second flood replaces only claims of devices nobody answered.
        self.flood(lambda i: "/api/phone/again-%d/client-event" % i, body=event)
        self.flood(lambda i: "/api/pairing/again-%d/claim" % i, headers=stranger, per_address=50)
        phone = {"X-Velto-Owner": "p" * 72}
        self.assertEqual(self.call("GET", "/api/pairing/real-phone/access", headers=phone)[0], 204)
        self.negotiate("second-phone", "q" * 72)
        settings = json.loads(read(os.path.join(self.home.config, "Velto", "settings.json")))
        self.assertEqual(len(settings["device_owners"]), 1024)
        self.assertNotIn("real-phone", settings["unconnected_device_owners"])

    def test_2_values_beyond_what_browsers_send_are_413_with_an_empty_body(self):
        phone = {"X-Velto-Owner": "b" * 72}
        self.assertEqual(self.call("POST", "/api/pairing/big/claim", headers=phone)[0], 204)
        # The camera of the default profile, so that a change would also reach profiles.json.
        self.assertEqual(self.call("POST", "/api/pairing/default/claim", headers=phone)[0], 204)
        receiver = {"X-Velto-Receiver": self.key}
        # Just past their bounds, well within the route's body limit.
        texts = {"resolution": "1920x1080" + "x" * 24, "background_mode": "x" * 17}
        devices = ("big", "big-screen", "default")
        settings_before = [self.call("GET", "/api/device/%s/settings" % d, headers=phone) for d in devices]
        profiles_before = read(os.path.join(self.home.config, "Velto", "profiles.json"))
        metadata = {"camera_label": "x" * 20000, "camera_mode": "", "device_id": "", "requested_resolution": "",
                    "actual_aspect_ratio": "", "orientation": ""}
        capabilities = {"cameras": [], "active_device_id": "", "active_label": "x" * 40000,
                        "resolution_results": []}
        for path, body, headers in (
                ("/api/phone/big/offer/obs", {"type": "offer", "sdp": "x" * 70000}, phone),
                ("/api/receiver/big/obs/answer", {"type": "answer", "sdp": "x" * 70000}, receiver),
                ("/api/phone/big/ice/obs", {"candidate": {"candidate": "x" * 3000}}, phone),
                ("/api/receiver/big/obs/ice", {"candidate": {"candidate": "x" * 3000}}, receiver),
                ("/api/phone/big/metadata", metadata, phone),
                ("/api/phone/big/capabilities", capabilities, phone),
                ("/api/device/big/settings", texts, phone),
                ("/api/device/default/settings", texts, phone),
                ("/api/device/big-screen/settings", {"avatar_id": "x" * 65}, phone),
                ("/api/device/default/settings", {"background_color": "#00ff00" + "0" * 10}, phone)):
            status, body, _ = self.call("POST", path, body, headers)
            self.assertEqual((status, body), (413, ""), path)
        for device, before in zip(devices, settings_before):
            status, body, _ = self.call("GET", "/api/status/" + device)
            self.assertNotIn("xxxx", body)
            self.assertEqual(self.call("GET", "/api/device/%s/settings" % device, headers=phone), before, device)
        self.assertEqual(read(os.path.join(self.home.config, "Velto", "profiles.json")), profiles_before)

    def test_3_a_selection_in_a_relay_full_of_live_phones_succeeds(self):
        stranger = {"X-Velto-Owner": self.STRANGER}
        owned = json.loads(read(os.path.join(self.home.config, "Velto", "settings.json")))["device_owners"]
        report = {"camera_label": "", "camera_mode": "", "device_id": "", "requested_resolution": "",
                  "actual_aspect_ratio": "", "orientation": ""}
        busy = 0
        for device in owned:
            status, _, _ = self.call("POST", "/api/phone/%s/metadata" % device, report, stranger)
            busy += status == 204
        self.assertGreater(busy, 1000)
        status, _, cookie = self.call("POST", "/api/admin/setup", {"password": "correct horse battery"})
        self.assertEqual(status, 204)
        admin = {"Cookie": cookie.split(";", 1)[0]}
        camera = {"id": "studio", "name": "Studio", "resolution": "1920x1080", "rotate": "0", "mirror": "false",
                  "fit": "contain"}
        self.assertEqual(self.call("POST", "/api/profiles/default/cameras", camera, admin)[0], 200)
        status, _, _ = self.call("POST", "/api/profiles/default/cameras/studio/select", headers=admin)
        self.assertEqual(status, 200)
        status, body, _ = self.call("GET", "/api/device/studio/settings", headers=admin)
        self.assertEqual((status, json.loads(body)["resolution"]), (200, "1920x1080"))

    def test_4_an_administrators_switch_in_a_relay_full_of_live_phones_holds(self):
        # The relay of test_3, every place held by a phone that has just spoken.
        stranger = {"X-Velto-Owner": self.STRANGER}
        owned = json.loads(read(os.path.join(self.home.config, "Velto", "settings.json")))["device_owners"]
        report = {"camera_label": "", "camera_mode": "", "device_id": "", "requested_resolution": "",
                  "actual_aspect_ratio": "", "orientation": ""}
        for device in owned:
            self.call("POST", "/api/phone/%s/metadata" % device, report, stranger)
        status, _, cookie = self.call("POST", "/api/admin/login", {"password": "correct horse battery"})
        self.assertEqual(status, 204)
        admin = {"Cookie": cookie.split(";", 1)[0]}

        # "default" and "studio" are a profile's sources and take none of the
        # made-up ids' places: the stranger takes what is left of them.
        for i in range(16):
            filler = {"X-Velto-Owner": "f%d" % i + "f" * 70}
            self.assertEqual(self.call("POST", "/api/pairing/filler-%d/claim" % i, headers=filler)[0], 204)
            if self.call("POST", "/api/phone/filler-%d/metadata" % i, report, filler)[0] == 503:
                break
        else:
            self.fail("the relay never filled")
        # A new phone's own write still meets the bound ...
        late = {"X-Velto-Owner": "l" * 72}
        self.assertEqual(self.call("POST", "/api/pairing/late-phone/claim", headers=late)[0], 204)
        self.assertEqual(self.call("POST", "/api/device/late-phone/settings", {"microphone_enabled": False},
                                   late)[0], 503)
        # ... the dashboard's microphone switches on a screen source and on a
        # camera nobody selected do not.
        for source in ("studio-screen", "spare-camera"):
            path = "/api/device/%s/settings" % source
            self.assertEqual(self.call("POST", path, {"microphone_enabled": False}, admin)[0], 204, source)
            status, body, _ = self.call("GET", path, headers=admin)
            self.assertEqual((status, json.loads(body)["microphone_enabled"]), (200, False), source)
            status, body, _ = self.call("GET", "/api/status/" + source)
            self.assertFalse(json.loads(body)["desired_settings"]["microphone_enabled"], source)


class ConnectionFlood(unittest.TestCase):
    """A stranger's address that opens connection after connection gets its
    share and no more; a phone and its receiver on other addresses go on."""

    FLOOD = 400  # past one address's share

    def test_a_flood_from_one_address_leaves_the_phone_its_road(self):
        import socket
        home = Home()
        proc, banner = start(home, "--no-tray")
        key = banner[-1].rsplit("?key=", 1)[1]
        flood = []
        # A stranger on the LAN: a loopback address is the PC itself.
        stranger = "192.168.77.20"
        subprocess.run(["ip", "addr", "add", stranger + "/24", "dev", "d0"], check=False, capture_output=True)
        try:
            for port in (46392, 46393):
                for _ in range(self.FLOOD):
                    s = socket.socket()
                    s.bind((stranger, 0))
                    s.settimeout(10)
                    s.connect((LAN_IP, port))
                    flood.append(s)
            # Those past the share are closed at once; the rest stay open, silent.
            time.sleep(1)
            closed = 0
            for s in flood:
                s.settimeout(0.01)
                try:
                    closed += s.recv(1) == b""
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed += 1
            self.assertGreaterEqual(closed, 2 * self.FLOOD - 256)
            self.assertLess(closed, 2 * self.FLOOD)

            phone_side = Client("127.0.0.3")
            receiver_side = Client("127.0.0.4")
            phone = {"X-Velto-Owner": "p" * 72}
            receiver = {"X-Velto-Receiver": key}
            self.assertEqual(phone_side.request("POST", "/api/pairing/cam/claim", headers=phone)[0], 204)
            offer = {"type": "offer", "sdp": "v=0 of cam"}
            self.assertEqual(phone_side.request("POST", "/api/phone/cam/offer/obs", offer, phone)[0], 204)
            status, body, _ = receiver_side.request("GET", "/api/receiver/cam/obs/offer", headers=receiver)
            self.assertEqual((status, json.loads(body)), (200, offer))
            answer = {"type": "answer", "sdp": "v=0 for cam"}
            self.assertEqual(receiver_side.request("POST", "/api/receiver/cam/obs/answer", answer, receiver)[0], 204)
            status, body, _ = phone_side.request("GET", "/api/phone/cam/answer/obs", headers=phone)
            self.assertEqual((status, json.loads(body)), (200, answer))
            phone_side.close()
            receiver_side.close()
        finally:
            for s in flood:
                s.close()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=60), 0)
            proc.stdout.close()
            proc.stderr.close()


def main():
    """Runs the tests of the file started as a script against the velto its
    first argument names, in private namespaces."""
    global VELTO
    VELTO = os.path.abspath(sys.argv[1])
    namespaces.reenter_privately("VELTO_TEST_NAMESPACE")
    del sys.argv[1]
    setup_network()
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
