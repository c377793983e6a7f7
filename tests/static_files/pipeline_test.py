#!/usr/bin/env python3
"""The build's pinned inputs and its attribution document.

  pipeline_test.py <source dir> <build dir> <velto executable>

- The file check refuses missing and differing files with a message naming
  each, and copies only files that match their pins.
- Configuring with a model folder whose files are not the published ones
  fails; the build without models is the tree under test.
- The attribution document names every shared library the executable links
  and titles each licence text with exactly the identifiers its tables use.
"""
import html.parser
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD, VELTO = sys.argv[1], sys.argv[2], sys.argv[3]
VERIFY = os.path.join(SOURCE, "cmake", "VerifyFiles.cmake")


def verify(list_file, src, dest=None):
    args = ["cmake", f"-DLIST={list_file}", f"-DFROM={src}", "-DHINT=install them"]
    if dest:
        args.append(f"-DTO={dest}")
    return subprocess.run(args + ["-P", VERIFY], capture_output=True, text=True)


def sha256(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


class FileCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.src = os.path.join(self.root, "src")
        os.makedirs(os.path.join(self.src, "pkg"))
        self.files = {"pkg/a.wasm": b"\0asm-one", "b.js": b"export {};\n"}
        for rel, data in self.files.items():
            with open(os.path.join(self.src, rel), "wb") as f:
                f.write(data)
        self.list = os.path.join(self.root, "sha256.txt")
        with open(self.list, "w") as f:
            f.write("# pins\n")
            for rel, data in self.files.items():
                f.write(f"{sha256(data)} {len(data)} {rel}\n")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, data, mode):
        with open(os.path.join(self.src, rel), mode) as f:
            f.write(data)

    def test_matching_files_are_copied(self):
        dest = os.path.join(self.root, "out")
        r = verify(self.list, self.src, dest)
        self.assertEqual(r.returncode, 0, r.stderr)
        for rel, data in self.files.items():
            with open(os.path.join(dest, rel), "rb") as f:
                self.assertEqual(f.read(), data)

    def test_differing_and_missing_files_stop_it(self):
        cases = {
            "same size, other bytes": lambda: self.write("b.js", b"export {}!\n", "wb"),
            "other size": lambda: self.write("b.js", b"//", "ab"),
            "missing": lambda: os.remove(os.path.join(self.src, "b.js")),
        }
        for name, spoil in cases.items():
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                spoil()
                dest = os.path.join(self.root, "out")
                r = verify(self.list, self.src, dest)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("b.js", r.stderr)
                self.assertIn("missing" if name == "missing" else "differs", r.stderr)
                self.assertIn("install them", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(dest, "b.js")), "a bad file was copied")

    def test_the_vendor_pins_hold_for_the_installed_packages(self):
        r = verify(os.path.join(SOURCE, "web", "vendor", "sha256.txt"),
                   os.path.join(SOURCE, "web", "vendor", "node_modules"))
        self.assertEqual(r.returncode, 0, r.stderr)


class ModelFolder(unittest.TestCase):
    def test_stand_in_models_fail_the_configuration(self):
        with tempfile.TemporaryDirectory() as tmp:
            models = os.path.join(tmp, "models")
            os.makedirs(models)
            # The published names and sizes, other bytes.
            with open(os.path.join(SOURCE, "web", "models", "sha256.txt")) as f:
                pins = f.read().splitlines()
            for line in pins:
                if line.startswith("#") or not line.strip():
                    continue
                _, size, name = line.split()
                with open(os.path.join(models, name), "wb") as f:
                    f.truncate(int(size))
            r = subprocess.run(["cmake", "-S", SOURCE, "-B", os.path.join(tmp, "build"), "-G", "Ninja",
                                f"-DVELTO_MODEL_DIR={models}"], capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0)
            out = r.stdout + r.stderr
            self.assertIn("selfie_multiclass_256x256.tflite", out)
            self.assertIn("face_landmarker.task", out)
            self.assertIn("differs", out)
            self.assertFalse(os.path.exists(os.path.join(tmp, "build", "build.ninja")))


class Structure(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.stack, self.found, self.text = [], [], {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.stack.append(tag)
        self.found.append((tag, a.get("class", ""), a.get("href", "")))

    def handle_endtag(self, tag):
        while self.stack and self.stack.pop() != tag:
            pass

    def handle_data(self, data):
        if self.stack:
            self.text.setdefault(self.stack[-1], []).append(data)


class Attribution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "web", "attribution.json")) as f:
            cls.data = json.load(f)
        gen = os.path.join(BUILD, "src", "assets", "generated")
        with open(os.path.join(gen, "third-party-licenses.ja.html"), encoding="utf-8") as f:
            cls.ja = f.read()
        with open(os.path.join(gen, "manual", "third-party-licenses.html"), encoding="utf-8") as f:
            cls.manual = f.read()

    def test_every_linked_library_is_listed(self):
        out = subprocess.run(["readelf", "-d", VELTO],
                             capture_output=True, text=True, check=True).stdout
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))
        self.assertTrue(needed)
        listed = {s for lib in self.data["libraries"] for s in lib.get("sonames", [])}
        self.assertEqual(needed - listed, set(), "add these libraries to web/attribution.json")

    def test_both_variants_hold_the_same_rows_and_texts(self):
        for doc in (self.ja, self.manual):
            p = Structure()
            p.feed(doc)
            classes = [c for _, c, _ in p.found]
            self.assertEqual(classes.count("license-page-header"), 1)
            self.assertEqual(classes.count("license-page-brand"), 1)
            self.assertEqual(classes.count("license-table"), 2)
            self.assertEqual(classes.count("license-text"), len(self.data["texts"]))
            rows = doc.count("<tr>")
            self.assertEqual(rows, 2 + len(self.data["libraries"]) +
                             sum(1 for c in self.data["components"] if not c.get("model")))
        self.assertIn("<h1>サードパーティーライセンス</h1>", self.ja)
        for heading in ("同梱コンポーネント", "依存関係", "ライセンス本文"):
            self.assertIn(f"<h2>{heading}</h2>", self.ja)
        self.assertIn('<a href="/">ダッシュボードに戻る</a>', self.ja)
        self.assertIn("<title>Velto Third-party licenses | Brindle Works</title>", self.manual)
        self.assertIn("<h1>Third-party licenses</h1>", self.manual)
        self.assertIn('<a href="index.html">Back to the manual</a>', self.manual)

    def test_tables_and_texts_name_licences_alike(self):
        # Every identifier in a table is the title of one text, and every
        # title is an identifier some table uses, so a reader can match them.
        titles = [i for t in self.data["texts"] for i in t["ids"]]
        self.assertEqual(len(titles), len(set(titles)), "an identifier titles two texts")
        named = set()
        for entry in self.data["components"] + self.data["libraries"]:
            for part in re.split(r" (?:OR|AND|WITH) ", entry["license"]):
                named.add(part)
                self.assertIn(part, titles, f"{entry['name']}: no text titled {part}")
        self.assertEqual(set(titles) - named, set(), "texts titled with identifiers no table uses")

    def test_the_document_titles_each_text_as_the_tables_name_it(self):
        for doc in (self.ja, self.manual):
            summaries = [html.unescape(s) for s in re.findall(r"<summary>(.*?)</summary>", doc)]
            self.assertEqual(summaries, [", ".join(t["ids"]) for t in self.data["texts"]])
            cells = [html.unescape(c) for c in re.findall(r"<td>([^<]*)</td>", doc)]
            for entry in self.data["libraries"]:
                self.assertIn(entry["license"], cells)

    def test_texts_are_escaped(self):
        for pre in re.findall(r"<pre>(.*?)</pre>", self.ja, re.S):
            self.assertNotIn("<", pre)
            self.assertNotIn('"', pre)
        self.assertIn("&lt;", self.ja)  # the GPL's "<https://fsf.org/>" and friends


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
