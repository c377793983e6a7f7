#!/usr/bin/env python3
"""Takes the manual's two dashboard screenshots from Velto's own pages:
Velto runs in network namespaces of its own (only loopback), a phone page in
Chromium sends the fake camera (a synthetic moving picture), and the
dashboard is photographed in the links view and in the camera viewer at the
sizes the manual shows (1024x603 and 1024x604, 8-bit RGBA), each from a window
large enough for what the picture's caption names.

Run by hand from the repository root after a build, as root (the namespaces
need it), and commit the pictures it writes:

    python3 assets/tools/take_manual_screenshots.py [path to velto]

It needs what the browser tests need (chromium, web/dev's playwright-core).
"""
import os
import struct
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import namespaces  # noqa: E402

STAGE = "VELTO_SCREENSHOT_STAGE"
OUT = os.path.join(ROOT, "assets", "static", "manual", "img")


def main():
    velto = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "main", "velto"))
    if not os.access(velto, os.X_OK):
        sys.exit(f"no velto at {velto}: build first or name it")
    namespaces.reenter_privately(STAGE)
    namespaces.prepare_inside()
    # A LAN address and a computer name, so the addresses read as on a PC.
    for cmd in (["ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"],
                ["ip", "addr", "add", "192.168.1.20/24", "dev", "lan0"],
                ["ip", "link", "set", "lan0", "up"],
                ["ip", "link", "set", "lan1", "up"],
                ["hostname", "studio-pc"]):
        subprocess.run(cmd, check=True)
    env = dict(os.environ, VELTO_BINARY=velto, VELTO_SCREENSHOT_DIR=OUT)
    for k in ("VELTO_LOG", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(k, None)
    subprocess.run(["node", os.path.join(ROOT, "assets", "tools", "manual_screenshots.mjs")], env=env, check=True)
    for name, height in (("velto-preview-connect.png", 603), ("velto-preview-camera.png", 604)):
        to_rgba(os.path.join(OUT, name), 1024, height)
        print(os.path.join(OUT, name))


def to_rgba(path, width, height):
    """Chromium writes 8-bit RGB; the manual's pictures are 8-bit RGBA."""
    with open(path, "rb") as f:
        png = f.read()
    chunks, at = [], 8
    while at < len(png):
        (length,) = struct.unpack(">I", png[at:at + 4])
        chunks.append((png[at + 4:at + 8], png[at + 8:at + 8 + length]))
        at += 12 + length
    header = chunks[0][1]
    if struct.unpack(">IIBB", header[:10]) != (width, height, 8, 2):
        sys.exit(f"{path}: not a {width}x{height} 8-bit RGB picture")
    raw = zlib.decompress(b"".join(data for kind, data in chunks if kind == b"IDAT"))
    stride = width * 3
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - 3] if x >= 3 else 0
            up = previous[x]
            corner = previous[x - 3] if x >= 3 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    out = bytearray()
    for line in rows:
        out.append(0)
        for x in range(0, stride, 3):
            out += line[x:x + 3] + b"\xff"

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(out), 9)) + chunk(b"IEND", b""))

if __name__ == "__main__":
    main()
