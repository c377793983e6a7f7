#!/usr/bin/env python3
"""Draws Velto's application icon and the four tray menu images as PNG files.

Run from the repository root: python3 assets/tools/draw_icons.py
The outputs are committed; this script only documents how they were made.
"""
import math
import struct
import zlib

SS = 4  # supersamples per axis


def png(path, w, h, pixels):
    rows = b"".join(b"\x00" + bytes(pixels[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_rect(px, py, x0, y0, x1, y1, r):
    cx, cy = min(max(px, x0 + r), x1 - r), min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r and x0 <= px <= x1 and y0 <= py <= y1


def render(size, layers):
    """layers: list of (rgba, inside(x, y) on a 0..1 square)."""
    out = [0] * (size * size * 4)
    for y in range(size):
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    u, v = (x + (sx + 0.5) / SS) / size, (y + (sy + 0.5) / SS) / size
                    colour = None
                    for rgba, inside in layers:
                        if inside(u, v):
                            colour = rgba
                    if colour:
                        a = colour[3] / 255.0
                        for i in range(3):
                            acc[i] += colour[i] * a
                        acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            i = (y * size + x) * 4
            if alpha > 0:
                out[i:i + 3] = [round(acc[c] / acc[3]) for c in range(3)]
            out[i + 3] = round(alpha * 255)
    return out


W = 0.075  # stroke width of the menu drawings
GREY = (64, 64, 64, 255)


def stroke(segments):
    return lambda u, v: any(seg_dist(u, v, *s) <= W / 2 for s in segments)


def arc(cx, cy, r, gap_from=None, gap_to=None):
    def inside(u, v):
        if abs(math.hypot(u - cx, v - cy) - r) > W / 2:
            return False
        if gap_from is None:
            return True
        a = math.degrees(math.atan2(cy - v, u - cx)) % 360
        return not (gap_from <= a <= gap_to)
    return inside


open_elsewhere = stroke([
    (0.45, 0.22, 0.2, 0.22), (0.2, 0.22, 0.2, 0.8), (0.2, 0.8, 0.78, 0.8), (0.78, 0.8, 0.78, 0.55),
    (0.45, 0.55, 0.8, 0.2), (0.8, 0.2, 0.58, 0.2), (0.8, 0.2, 0.8, 0.42),
])


def gear(u, v):
    d = math.hypot(u - 0.5, v - 0.5)
    a = math.atan2(v - 0.5, u - 0.5)
    tooth = (math.cos(a * 8) > 0.35) and d <= 0.4
    return (0.13 <= d <= 0.3) or (tooth and d >= 0.25)


def padlock(u, v):
    body = rounded_rect(u, v, 0.22, 0.45, 0.78, 0.85, 0.06) and not rounded_rect(u, v, 0.22 + W, 0.45 + W, 0.78 - W, 0.85 - W, 0.03)
    shackle = v <= 0.45 and arc(0.5, 0.38, 0.18)(u, v) and v <= 0.46
    legs = stroke([(0.32, 0.38, 0.32, 0.46), (0.68, 0.38, 0.68, 0.46)])(u, v)
    keyhole = math.hypot(u - 0.5, v - 0.62) <= 0.05 or seg_dist(u, v, 0.5, 0.62, 0.5, 0.72) <= 0.025
    return body or shackle or legs or keyhole


power = lambda u, v: arc(0.5, 0.54, 0.28, 60, 120)(u, v) or stroke([(0.5, 0.16, 0.5, 0.5)])(u, v)

for i, shape in enumerate([open_elsewhere, gear, padlock, power]):
    png(f"assets/tray/menu-{i}.png", 64, 64, render(64, [(GREY, shape)]))

# The application icon: a white camera on a rounded blue square.
BLUE = (37, 99, 235, 255)
WHITE = (255, 255, 255, 255)
png("assets/static/favicon.png", 256, 256, render(256, [
    (BLUE, lambda u, v: rounded_rect(u, v, 0.04, 0.04, 0.96, 0.96, 0.2)),
    (WHITE, lambda u, v: rounded_rect(u, v, 0.18, 0.34, 0.64, 0.72, 0.06)),
    (WHITE, lambda u, v: 0.64 <= u <= 0.84 and abs(v - 0.53) <= 0.06 + (u - 0.64) * 0.6),
    (BLUE, lambda u, v: math.hypot(u - 0.41, v - 0.53) <= 0.09),
    (WHITE, lambda u, v: math.hypot(u - 0.41, v - 0.53) <= 0.05),
]))
