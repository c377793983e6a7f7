#!/usr/bin/env python3
"""The page routes of the real binary over HTTP, in namespaces of its own
(only loopback): every page parsed as HTML, texts in both languages, ids
and query values cleaned or escaped, redirects, the CA download and QR
images decoded back to their text.

Usage: pages_http_test.py <path to velto>
"""
import html.parser
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import namespaces  # noqa: E402

VELTO = None
ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets")
BASE = "http://127.0.0.1:46392"
VOID = {"meta", "link", "img", "input", "br", "hr", "source"}


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children, self.text = tag, dict(attrs), parent, [], ""

    def all_text(self):
        return self.text + "".join(c.all_text() for c in self.children)

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()


class Tree(html.parser.HTMLParser):
    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = self.current = Node("#root", {}, None)
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in VOID:
            self.current = node

    def handle_endtag(self, tag):
        n = self.current
        while n is not self.root and n.tag != tag:
            n = n.parent
        if n is not self.root:
            self.current = n.parent

    def handle_data(self, data):
        self.current.text += data

    def all(self, tag=None, **attrs):
        return [n for n in self.root.walk()
                if (tag is None or n.tag == tag) and all(n.attrs.get(k.rstrip("_").replace("_", "-")) == v for k, v in attrs.items())]

    def one(self, tag=None, **attrs):
        found = self.all(tag, **attrs)
        if len(found) != 1:
            raise AssertionError("%d elements for %s %r" % (len(found), tag, attrs))
        return found[0]

    def by_id(self, ident):
        return self.one(id=ident)


def get(path, headers=None, method="GET", base=BASE):
    req = urllib.request.Request(base + path, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, dict((k.lower(), v) for k, v in r.headers.items()), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict((k.lower(), v) for k, v in e.headers.items()), e.read()


def admin_cookie():
    """Sets the first password (from loopback) once; the session cookie."""
    if not SERVER.cookie:
        req = urllib.request.Request(BASE + "/api/admin/setup", data=b'{"password":"correct horse battery"}',
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=120) as r:
            assert r.status == 204, r.status
            SERVER.cookie = r.headers["Set-Cookie"].split(";")[0]
    return SERVER.cookie


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def page(path, base=BASE):
    status, headers, body = get(path, base=base)
    if status != 200:
        raise AssertionError("%s answered %d" % (path, status))
    return headers, Tree(body.decode("utf-8")), body.decode("utf-8")


class Server:
    cookie = None
    base = BASE

    def start(self, locale=None):
        self.home = tempfile.mkdtemp(prefix="velto-pages-")
        env = {k: v for k, v in os.environ.items() if k not in ("VELTO_LOG", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES")}
        env.update(locale or {})
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.home + "/config", XDG_DATA_HOME=self.home + "/data",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        self.proc = subprocess.Popen([VELTO, "--no-tray"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        deadline = time.time() + 120
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line or line.startswith("  OBS:"):
                # A second server takes the next free ports.
                self.base = line.split()[1].split("/obs/")[0] if line else BASE
                break
        if self.proc.poll() is not None:
            raise AssertionError("velto did not start: " + self.proc.stderr.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)
        self.proc.stdout.close()
        self.proc.stderr.close()


SERVER = Server()


def setUpModule():
    SERVER.start()


def tearDownModule():
    SERVER.stop()


class EveryPage(unittest.TestCase):
    PAGES = ["/abc", "/abc/camera", "/viewer/abc/camera", "/viewer/abc/screen", "/viewer/abc/camera?embed=1",
             "/obs/abc/camera", "/obs/abc/screen"]

    def test_shell_cache_headers_and_one_server_script(self):
        for path in self.PAGES:
            with self.subTest(path=path):
                headers, tree, text = page(path)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(headers["cache-control"], "no-store, no-cache, must-revalidate, max-age=0")
                self.assertEqual(headers["pragma"], "no-cache")
                self.assertTrue(text.startswith('<!doctype html>\n<html lang="en">\n'))
                for tag in ("title", "style", "body", "script"):
                    self.assertEqual(len(tree.all(tag)), 1, tag)
                self.assertTrue(tree.one("script").text.strip().startswith('"use strict";'))
                self.assertNotRegex(tree.one("script").text, r"__[A-Z_]+__")

    def test_scripts_carry_the_shared_helpers_once_ahead_of_their_own(self):
        # The helpers and the page's script are one script element: they must
        # come first, once, and compile together (a page name that clashes
        # with a helper's is a syntax error there, not in either file).
        with open(os.path.join(ASSETS, "templates", "common.js"), encoding="utf-8") as f:
            common = f.read()
        for path in self.PAGES + ["/abc/screen", "/"]:
            with self.subTest(path=path):
                script = page(path)[1].one("script").text
                self.assertTrue(script.startswith("\n" + common + "\n\"use strict\";\n"))
                self.assertEqual(script.count("function randomUuid("), 1)
                check = subprocess.run(["node", "-e", "new (require('vm').Script)(require('fs').readFileSync(0, 'utf8'))"],
                                       input=script, capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stderr)

    def test_head_and_http2_answer_like_get(self):
        status, headers, body = get("/abc", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                              BASE + "/abc/camera?lang=ja"], capture_output=True, text=True).stdout
        self.assertEqual(out, "200 2")


class ConnectPage(unittest.TestCase):
    def test_texts_in_both_languages(self):
        for query, title, prompt, camera in [("", "Connect", "Choose what to send", "Camera"),
                                             ("?lang=en", "Connect", "Choose what to send", "Camera"),
                                             ("?lang=ja", "接続", "送信する内容を選択", "カメラ"),
                                             ("?lang=jp", "接続", "送信する内容を選択", "カメラ"),
                                             ("?lang=JA", "Connect", "Choose what to send", "Camera")]:
            with self.subTest(query=query):
                _, tree, _ = page("/phone1" + query)
                self.assertEqual(tree.one("title").text, title)
                self.assertEqual(tree.one("h1").text, prompt)
                self.assertEqual(tree.one("div", class_="connect-options").attrs["aria-label"], prompt)
                self.assertEqual([n for n in tree.by_id("connect-camera").walk() if n.tag == "h2"][0].text, camera)

    def test_links_ids_and_initial_state(self):
        _, tree, _ = page("/phone1?lang=jp")
        camera, screen = tree.by_id("connect-camera"), tree.by_id("connect-screen")
        self.assertEqual((camera.attrs["href"], camera.attrs["data-source-id"]), ("/phone1/camera?lang=jp", "phone1"))
        self.assertEqual((screen.attrs["href"], screen.attrs["data-source-id"]), ("/phone1/screen?lang=jp", "phone1-screen"))
        for hidden in ("connect-unsupported", "camera-unsupported", "screen-unsupported", "all-unsupported",
                       "connect-blocked"):
            self.assertIn("hidden", tree.by_id(hidden).attrs, hidden)
        self.assertIn("hidden", tree.one("div", class_="connect-options").attrs)
        self.assertIn('const deviceId = "phone1";', tree.one("script").text)
        _, plain, _ = page("/phone1")
        self.assertEqual(plain.by_id("connect-camera").attrs["href"], "/phone1/camera")

    def test_hostile_device_ids_are_cleaned_everywhere(self):
        cases = [("My%20Phone", "My-Phone"), ("%21%21", "default"), ("%E3%82%AB%E3%83%A1%E3%83%A9", "default"),
                 ("a%2Fb", "a-b"), ("%3C%2Fscript%3E%3Cscript%3Ealert(1)", "script--script-alert-1"),
                 ("__CONNECT_JS__", "__CONNECT_JS__"), ("x" * 135, "x" * 135)]
        for path_id, want in cases:
            with self.subTest(path_id=path_id[:40]):
                _, tree, text = page("/" + path_id)
                self.assertEqual(tree.all("dd")[1].text, want)
                self.assertEqual(tree.by_id("connect-camera").attrs["data-source-id"], want)
                self.assertEqual(len(tree.all("script")), 1)
                self.assertIn('const deviceId = "%s";' % want, tree.one("script").text)

    def test_hostile_lang_values_stay_text(self):
        _, tree, text = page("/abc?lang=%22%3E%3Cscript%3Ex%3C%2Fscript%3E%26")
        self.assertEqual(tree.by_id("connect-camera").attrs["href"], '/abc/camera?lang="><script>x</script>&')
        self.assertEqual(len(tree.all("script")), 1)
        self.assertIn("/abc/camera?lang=&quot;&gt;&lt;script&gt;x&lt;/script&gt;&amp;", text)

    def test_refused_queries_and_paths(self):
        for path in ("/abc?lang=ja&lang=en", "/abc/camera?lang=a&lang=b", "/viewer/abc/camera?key=a&key=b",
                     "/%FF", "/qr", "/qr?value=a&value=b",
                     # longer than any claimable id, with "-screen": on every route
                     "/" + "x" * 136, "/" + "x" * 4096 + "/camera", "/obs/" + "x" * 136 + "/camera",
                     # receiver and source ids in a query, camera ids: bounded the same
                     "/abc?receiver=" + "r" * 136, "/abc/camera?source=" + "s" * 136,
                     "/obs/abc/camera?lang=ja&source=" + "%73" * 136, "/?source=" + "s" * 4096,
                     "/camera/" + "c" * 136):
            with self.subTest(path=path[:60]):
                self.assertEqual(get(path)[0], 400)
        for path in ("/abc?receiver=" + "r" * 135, "/abc/camera?source=" + "s" * 135, "/camera/" + "c" * 135):
            with self.subTest(path=path[:60]):
                self.assertNotEqual(get(path)[0], 400)


class CameraPage(unittest.TestCase):
    def test_language_switch_and_texts(self):
        cases = [("/Phone1/camera?lang=jp", "active", "", "背面"), ("/Phone1/camera", "", "active", "Back"),
                 ("/room-avatar/camera?lang=en", "", "active", "Back")]
        for path, ja_class, en_class, back in cases:
            with self.subTest(path=path):
                _, tree, _ = page(path)
                base = path.split("/camera")[0]
                ja, en = tree.one("nav", class_="lang-switch phone-language").children[0::2]
                self.assertEqual((ja.attrs["class"], ja.attrs["href"], ja.text), (ja_class, base + "/camera?lang=ja", "JP"))
                self.assertEqual((en.attrs["class"], en.attrs["href"], en.text), (en_class, base + "/camera?lang=en", "EN"))
                self.assertEqual(tree.one("option", value="environment").text, back)
                self.assertEqual(tree.one("title").text, "Velto")
                self.assertIn("hidden", tree.by_id("controls").attrs)
                self.assertEqual(tree.by_id("avatar-id").attrs, {"id": "avatar-id", "type": "hidden", "value": "none"})

    def test_script_texts_and_device_id(self):
        _, tree, _ = page("/My%20Phone/camera?lang=ja")
        script = tree.one("script").text
        self.assertIn('const deviceId = "My-Phone";', script)
        self.assertIn('accessDenied: "この送信元は別のデバイスで接続済みです。"', script)
        self.assertIn('auto: "自動"', script)
        self.assertEqual(tree.by_id("status").text, "カメラ権限を待機しています。")


class ReceiverPages(unittest.TestCase):
    def receiver_id(self, tree):
        script = tree.one("script").text
        return script.split('const receiverId = "')[1].split('"')[0]

    def device_id(self, tree):
        return tree.one("script").text.split('const deviceId = "')[1].split('"')[0]

    def test_receiver_and_device_ids(self):
        cases = [("/viewer/abc/camera?receiver=viewer-xyz", "viewer-xyz", "abc"),
                 ("/viewer/abc/camera?receiver=%20viewer-a%20b", "viewer-a-b", "abc"),
                 ("/viewer/abc/camera?embed=1", "viewer-dashboard", "abc"),
                 ("/viewer/abc/camera?embed=1&receiver=viewer-", "viewer-dashboard", "abc"),
                 ("/viewer/abc/camera?embed=1&receiver=Viewer-a", "viewer-dashboard", "abc"),
                 ("/viewer/abc/camera?embed=1&receiver=obs", "viewer-dashboard", "abc"),
                 ("/viewer/abc/screen?embed=1", "viewer-dashboard", "abc-screen"),
                 ("/viewer/abc/camera?embed=1&source=screen", "viewer-dashboard", "abc-screen"),
                 ("/viewer/abc/camera?embed=1&source=avatar", "viewer-dashboard", "abc-avatar"),
                 ("/viewer/abc/camera?embed=1&source=Screen", "viewer-dashboard", "abc"),
                 ("/viewer/abc-screen/screen?embed=1", "viewer-dashboard", "abc-screen-screen"),
                 ("/obs/abc/camera?receiver=viewer-x&embed=1&source=screen", "obs", "abc"),
                 ("/obs/abc-screen/camera", "obs", "abc-screen"),
                 ("/obs/a%3Cb/screen", "obs", "a-b-screen")]
        for path, receiver, device in cases:
            with self.subTest(path=path):
                _, tree, _ = page(path)
                self.assertEqual(self.receiver_id(tree), receiver)
                self.assertEqual(self.device_id(tree), device)

    def test_time_based_receiver_id(self):
        before = int(time.time() * 1000)
        _, tree, _ = page("/viewer/abc/camera?embed=true")
        after = int(time.time() * 1000)
        rid = self.receiver_id(tree)
        self.assertTrue(rid.startswith("viewer-"), rid)
        self.assertTrue(before <= int(rid[7:]) <= after, rid)
        self.assertEqual(tree.by_id("info-receiver").text, rid)

    def test_modes_titles_and_wording(self):
        cases = [("/obs/abc/camera", "Velto OBS", "obs", "Camera waiting"),
                 ("/obs/abc/screen?lang=ja", "Velto screen", "obs", "画面待機中"),
                 ("/obs/abc-screen/camera", "Velto OBS", "obs", "Screen waiting"),
                 ("/viewer/abc/camera?embed=1", "Velto viewer", "receiver-page embedded", "Camera waiting"),
                 ("/viewer/abc/camera?embed=1&lang=jp", "Velto Viewer", "receiver-page embedded", "カメラ待機中"),
                 ("/viewer/abc-avatar/camera?embed=1", "Velto viewer", "receiver-page embedded", "Camera waiting")]
        for path, title, main_class, waiting in cases:
            with self.subTest(path=path):
                _, tree, _ = page(path)
                self.assertEqual(tree.one("title").text, title)
                self.assertEqual(tree.one("main").attrs["class"], main_class)
                self.assertEqual(tree.by_id("status").text, waiting)
                self.assertEqual(tree.all("h1"), [])
                self.assertEqual(tree.all("section"), [])
                self.assertIn("hidden", tree.by_id("audio-toggle").attrs)

    def test_full_viewer_panel(self):
        _, tree, _ = page("/viewer/abc/screen?lang=ja&receiver=viewer-1")
        self.assertEqual(tree.one("title").text, "Velto Viewer")
        self.assertEqual(tree.one("h1").text, "Velto Viewer")
        self.assertEqual(tree.one("main").attrs["class"], "receiver-page")
        self.assertEqual([o.text for o in tree.by_id("desired-resolution").children], ["画面待機中"])
        self.assertEqual([o.attrs["value"] for o in tree.by_id("rotate").children], ["0", "90", "180", "270"])
        self.assertEqual([o.text for o in tree.by_id("fit").children], ["フィット", "等倍 (100%)"])
        self.assertEqual(tree.by_id("info-receiver").text, "viewer-1")
        self.assertEqual(tree.by_id("info-connection").text, "待機中")
        for ident in ("info-video", "info-camera", "info-requested", "info-actual", "info-capabilities", "info-receivers"):
            self.assertEqual(tree.by_id(ident).text, "?")
        self.assertEqual(tree.one("a", href="/third-party-licenses").text, "Details")

    def test_the_key_of_the_address_reaches_the_script_escaped(self):
        _, tree, _ = page("/obs/abc/camera?key=%22%3C%2Fscript%3E")
        self.assertIn('const receiverKey = "\\"\\u003c/script>";', tree.one("script").text)


class SystemLanguage(unittest.TestCase):
    """Without a lang query or a settings language the desktop's locale
    decides, request after request, whatever came before."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.start({"LANGUAGE": "ja:en", "LANG": "en_US.UTF-8"})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_the_locale_decides_only_without_a_query(self):
        for path, title, waiting in [("/obs/abc/camera?lang=en", "Velto OBS", "Camera waiting"),
                                     ("/obs/abc/camera", "Velto OBS", "カメラ待機中"),
                                     ("/viewer/abc/screen?embed=1", "Velto Viewer", "画面待機中"),
                                     ("/viewer/abc/screen?embed=1&lang=fr", "Velto viewer", "Screen waiting"),
                                     ("/obs/abc/screen", "Velto screen", "画面待機中")]:
            with self.subTest(path=path):
                _, tree, _ = page(path, self.server.base)
                self.assertEqual(tree.one("title").text, title)
                self.assertEqual(tree.by_id("status").text, waiting)
        self.assertEqual(page("/phone1", self.server.base)[1].one("title").text, "接続")


class ViewerRegistration(unittest.TestCase):
    """A viewer page adds its receiver to the relay only for the administrator
    or with the receiver key; the page renders for everyone."""

    def receivers(self, device):
        status, _, body = get("/api/receivers/" + device)
        self.assertEqual(status, 200)
        return {r["id"]: r for r in json.loads(body)}

    def test_who_registers_a_viewer(self):
        with open(os.path.join(SERVER.home, "data", "Velto", "receiver.key")) as f:
            key = f.read().strip()
        wrong = ("B" if key[0] == "A" else "A") + key[1:]
        admin = {"Cookie": admin_cookie()}
        baseline = self.receivers("never-opened")
        cases = [("no cookie, no key", "/viewer/reg1/camera?receiver=viewer-a", {}, "reg1", None),
                 ("a wrong key", "/viewer/reg2/camera?receiver=viewer-a&key=" + wrong, {}, "reg2", None),
                 ("a shortened key", "/viewer/reg3/camera?receiver=viewer-a&key=" + key[:-1], {}, "reg3", None),
                 ("a forged cookie", "/viewer/reg4/camera?receiver=viewer-a", {"Cookie": "velto_admin=forged"}, "reg4", None),
                 ("the receiver key", "/viewer/reg5/camera?receiver=viewer-a&key=" + key, {}, "reg5", "viewer-a"),
                 ("the admin cookie", "/viewer/reg6/screen?receiver=viewer-b", admin, "reg6-screen", "viewer-b"),
                 ("the key, embedded", "/viewer/reg7/camera?embed=1&source=avatar&key=" + key, {}, "reg7-avatar",
                  "viewer-dashboard"),
                 ("the key on the OBS page", "/obs/reg8/camera?key=" + key, {}, "reg8", None),
                 ("the cookie on the OBS page", "/obs/reg9/screen", admin, "reg9-screen", None)]
        for label, path, headers, device, registered in cases:
            with self.subTest(label):
                status, _, _ = get(path, headers)
                self.assertEqual(status, 200)
                listed = self.receivers(device)
                if registered is None:
                    self.assertEqual(listed.keys(), baseline.keys())
                else:
                    self.assertEqual(listed.keys(), baseline.keys() | {registered})
                    self.assertEqual((listed[registered]["label"], listed[registered]["priority"]), ("Viewer", 50))


class SmallRoutes(unittest.TestCase):
    def location(self, path):
        opener = urllib.request.build_opener(NoRedirect)
        try:
            opener.open(BASE + path, timeout=120)
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Location"), e.read()
        raise AssertionError("no redirect for " + path)

    def test_redirects_to_the_connect_page(self):
        cases = [("/camera/abc", "/abc"), ("/camera/abc?lang=jp", "/abc?lang=ja"), ("/camera/abc?lang=fr", "/abc?lang=en"),
                 ("/device/abc/screen", "/abc"), ("/device/abc/screen?lang=ja", "/abc?lang=ja"),
                 ("/camera/a%20b%21", "/a-b"), ("/camera/%21%21", "/default")]
        for path, want in cases:
            with self.subTest(path=path):
                self.assertEqual(self.location(path), (308, want, b""))

    def test_avatar_pages_are_gone(self):
        for path in ("/abc/avatar", "/viewer/abc/avatar", "/obs/abc/avatar"):
            self.assertEqual(get(path)[0::2], (404, b""))

    def test_ca_download_is_the_ca_file(self):
        status, headers, body = get("/cert")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/x-pem-file")
        self.assertEqual(headers["content-disposition"], 'attachment; filename="velto-local-ca.pem"')
        files = [os.path.join(d, f) for d, _, names in os.walk(os.path.join(SERVER.home, "data")) for f in names
                 if f.endswith(".pem")]
        self.assertIn(body, [open(f, "rb").read() for f in files])
        self.assertTrue(body.startswith(b"-----BEGIN CERTIFICATE-----"))
        self.assertEqual(get("/cert")[2], body)

    def test_qr_images_decode_to_their_text(self):
        texts = ["https://192.168.1.20:46393/phone1", "https://velto-pc.local:46393/cert?x=1&y=2", "カメラ テスト",
                 "x" * 512]
        for text in texts:
            with self.subTest(text=text[:40]):
                status, headers, svg = get("/qr?value=" + urllib.parse.quote(text, safe=""))
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "image/svg+xml; charset=utf-8")
                with tempfile.TemporaryDirectory() as d:
                    with open(d + "/qr.svg", "wb") as f:
                        f.write(svg)
                    subprocess.run(["rsvg-convert", "-o", d + "/qr.png", d + "/qr.svg"], check=True)
                    out = subprocess.run(["zbarimg", "-q", "--raw", "-Sbinary", d + "/qr.png"], capture_output=True)
                self.assertEqual(out.stdout.rstrip(b"\n"), text.encode("utf-8"))

    def test_qr_text_is_bounded_by_its_decoded_bytes(self):
        # The longest address the dashboard shows fits with room; past the
        # bound nothing is drawn, whether or not a symbol could hold it.
        longest = "https://" + "h" * 253 + ":65535/" + "d" * 135 + "?lang=ja"
        cases = [(urllib.parse.quote(longest, safe=""), 200),
                 ("a" * 512, 200), ("a" * 513, 400),
                 ("%61" * 512, 200), ("%61" * 513, 400),  # counted once decoded
                 (urllib.parse.quote("カ" * 170), 200), (urllib.parse.quote("カ" * 171), 400),  # 510 and 513 bytes
                 ("7" * 5000, 400),  # digits would still fit a symbol
                 ("a" * 2332, 400)]
        for value, want in cases:
            with self.subTest(value=value[:30], size=len(value)):
                status, headers, body = get("/qr?value=" + value)
                self.assertEqual(status, want)
                if want == 400:
                    self.assertEqual(body, b"")
                else:
                    self.assertEqual(headers["content-type"], "image/svg+xml; charset=utf-8")


if __name__ == "__main__":
    namespaces.reenter_privately("VELTO_PAGES_STAGE")
    namespaces.prepare_inside()
    VELTO = sys.argv.pop(1)
    unittest.main(verbosity=2)
