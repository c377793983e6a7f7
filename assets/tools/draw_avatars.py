#!/usr/bin/env python3
"""Draws Velto's two sample avatars: the SVG portraits, the base pictures of
each drawing version and the face-part overlays, into assets/static/avatars/.

Run from the repository root: python3 assets/tools/draw_avatars.py
It needs rsvg-convert (Debian package librsvg2-bin). The outputs are
committed; this script documents how they were made and remakes them.

Every picture is drawn as SVG in the frame of the character's current base
picture (male 1280x1536, female 1254x1254), where the camera page's avatar
check puts its overlay rectangles; the other base versions draw the same
character scaled into their own canvas. Overlays are cut from that frame at
their rectangle. The eye-closed and mouth-open overlays are RGB without
alpha: their whole rectangle is skin.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

OUT = os.path.join("assets", "static", "avatars")

PORTRAIT = """<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" role="img" aria-label="Velto sample {who} avatar">
  <rect width="512" height="512" rx="56" fill="{bg}"/>
  <path d="M67 512c12-112 77-159 189-159s177 47 189 159z" fill="{shirt}"/>
  <ellipse cx="256" cy="235" rx="{hrx}" ry="{hry}" fill="{hair}"/>
  <ellipse cx="256" cy="244" rx="99" ry="119" fill="{skin}"/>
  <path d="M151 190c8-93 205-111 210 4-42-37-161-36-210-4z" fill="{hair}"/>
  <ellipse cx="216" cy="238" rx="24" ry="16" fill="#ffffff"/>
  <ellipse cx="296" cy="238" rx="24" ry="16" fill="#ffffff"/>
  <circle cx="216" cy="238" r="9" fill="#26334a"/>
  <circle cx="296" cy="238" r="9" fill="#26334a"/>
  <ellipse cx="256" cy="310" rx="27" ry="10" fill="#7b3546"/>
</svg>
"""

MALE = dict(
    who="male", frame=(1280, 1536), bg="#182538", shirt="#41739b", hair="#26334a", skin="#d9a07d",
    hrx=125, hry=151,
    face=(640, 540, 250, 320), eyes=((555, 492), (725, 492)), eye=(55, 30, 20), brow_y=425, brow_half=55,
    mouth=(640, 655, 60, 14),
    rects=dict(brow=(473, 400, 335, 85), left_eye=(483, 440, 145, 105), right_eye=(653, 440, 145, 105),
               smile_eyes=(478, 455, 325, 90), whole_eyes=(478, 430, 325, 120), mouth=(523, 575, 235, 160),
               mouth_expr=(513, 610, 260, 115)),
    bases={"v2": (1122, 1402), "v3-base": (1024, 1536), "v4-base": (1060, 1484), "v5-base": (1280, 1536)},
    overlay_sizes={"left-eye-closed": (145, 105), "right-eye-closed": (145, 105), "eyes-smile": (325, 90),
                   "eyes-wide": (325, 120), "eyes-narrow": (325, 120), "brow-worried": (335, 85),
                   "brow-angry": (335, 85), "mouth-open": (235, 160), "mouth-small-open": (260, 130),
                   "mouth-round": (260, 115), "mouth-smile": (260, 115), "mouth-frown": (260, 115)},
)
FEMALE = dict(
    who="female", frame=(1254, 1254), bg="#302237", shirt="#a75d87", hair="#683d61", skin="#f4c6b1",
    hrx=132, hry=171,
    face=(627, 440, 300, 360), eyes=((490, 415), (765, 415)), eye=(80, 42, 28), brow_y=322, brow_half=80,
    mouth=(627, 575, 70, 16),
    rects=dict(brow=(420, 315, 420, 95), left_eye=(360, 330, 260, 170), right_eye=(635, 330, 260, 170),
               smile_eyes=(415, 370, 430, 110), whole_eyes=(415, 335, 430, 155), mouth=(500, 500, 255, 150),
               mouth_expr=(480, 510, 290, 115)),
    bases={"v2": (1024, 1536), "v3-base": (1254, 1254), "v4-base": (1254, 1254)},
    overlay_sizes={"left-eye-closed": (260, 170), "right-eye-closed": (260, 170), "eyes-smile": (430, 110),
                   "eyes-wide": (430, 155), "eyes-narrow": (430, 155), "brow-worried": (420, 95),
                   "brow-angry": (420, 95), "mouth-open": (255, 150), "mouth-small-open": (290, 145),
                   "mouth-round": (290, 115), "mouth-smile": (290, 115), "mouth-frown": (290, 115)},
)
RGB_OVERLAYS = {"left-eye-closed", "right-eye-closed", "mouth-open"}
INK = "#26334a"
LIP = "#7b3546"


def body(c, version):
    """The whole character in its frame; later versions add detail."""
    cx, cy, rx, ry = c["face"]
    w, h = c["frame"]
    skin, hair = c["skin"], c["hair"]
    s = []
    # Long hair behind the shoulders for the female character.
    if c["who"] == "female":
        s.append(f'<path d="M{cx - rx - 60} {cy - 40} Q{cx - rx - 90} {h - 150} {cx - rx + 20} {h - 60} '
                 f'L{cx + rx - 20} {h - 60} Q{cx + rx + 90} {h - 150} {cx + rx + 60} {cy - 40} Z" fill="{hair}"/>')
    shoulder_top = cy + ry - 40
    s.append(f'<path d="M{cx - w * 0.46} {h} C{cx - w * 0.44} {shoulder_top + 90} {cx - w * 0.2} {shoulder_top} {cx} '
             f'{shoulder_top} S{cx + w * 0.44} {shoulder_top + 90} {cx + w * 0.46} {h} Z" fill="{c["shirt"]}"/>')
    s.append(f'<rect x="{cx - rx * 0.36}" y="{cy + ry * 0.6}" width="{rx * 0.72}" height="{ry * 0.55}" '
             f'rx="{rx * 0.2}" fill="{skin}"/>')
    s.append(f'<ellipse cx="{cx}" cy="{cy - ry * 0.12}" rx="{rx * 1.12}" ry="{ry * 1.08}" fill="{hair}"/>')
    s.append(f'<ellipse cx="{cx - rx * 0.98}" cy="{cy + ry * 0.05}" rx="{rx * 0.13}" ry="{ry * 0.16}" fill="{skin}"/>')
    s.append(f'<ellipse cx="{cx + rx * 0.98}" cy="{cy + ry * 0.05}" rx="{rx * 0.13}" ry="{ry * 0.16}" fill="{skin}"/>')
    s.append(f'<ellipse cx="{cx}" cy="{cy}" rx="{rx}" ry="{ry}" fill="{skin}"/>')
    top = cy - ry
    s.append(f'<path d="M{cx - rx * 1.05} {cy - ry * 0.35} C{cx - rx * 0.95} {top - ry * 0.35} {cx + rx * 1.0} '
             f'{top - ry * 0.4} {cx + rx * 1.06} {cy - ry * 0.3} C{cx + rx * 0.5} {top + ry * 0.12} {cx - rx * 0.4} '
             f'{top + ry * 0.1} {cx - rx * 1.05} {cy - ry * 0.35} Z" fill="{hair}"/>')
    if version >= 3:  # cheeks
        for ex, ey in c["eyes"]:
            s.append(f'<ellipse cx="{ex + (ex - cx) * 0.25}" cy="{ey + ry * 0.3}" rx="{rx * 0.14}" ry="{ry * 0.06}" '
                     f'fill="#e58f84" opacity="0.35"/>')
    s.append(f'<path d="M{cx} {c["eyes"][0][1] + ry * 0.12} l{-rx * 0.05} {ry * 0.2} l{rx * 0.08} 0" fill="none" '
             f'stroke="#00000033" stroke-width="{rx * 0.025}" stroke-linecap="round"/>')
    s += eyes_open(c, 1.0)
    s += brows(c, 0, 0)
    mx, my, mrx, mry = c["mouth"]
    s.append(f'<ellipse cx="{mx}" cy="{my}" rx="{mrx}" ry="{mry}" fill="{LIP}"/>')
    if version >= 4:  # collar
        s.append(f'<path d="M{cx - rx * 0.5} {shoulder_top + 20} L{cx} {shoulder_top + ry * 0.35} L{cx + rx * 0.5} '
                 f'{shoulder_top + 20}" fill="none" stroke="#ffffff66" stroke-width="{rx * 0.06}"/>')
    return s


def eyes_open(c, scale_y):
    erx, ery, pr = c["eye"]
    s = []
    for ex, ey in c["eyes"]:
        s.append(f'<ellipse cx="{ex}" cy="{ey}" rx="{erx}" ry="{ery * scale_y}" fill="#ffffff"/>')
        s.append(f'<ellipse cx="{ex}" cy="{ey}" rx="{pr}" ry="{min(pr, ery * scale_y)}" fill="{INK}"/>')
    return s


def brows(c, inner_lift, outer_lift):
    """Both brows; positive lifts raise that end."""
    y, half = c["brow_y"], c["brow_half"]
    t = c["face"][2] * 0.055
    s = []
    for (ex, _), side in zip(c["eyes"], (-1, 1)):
        inner, outer = ex - side * half, ex + side * half
        s.append(f'<path d="M{inner} {y - inner_lift} L{outer} {y - outer_lift}" stroke="{c["hair"]}" '
                 f'stroke-width="{t}" stroke-linecap="round"/>')
    return s


def skin_patch(c, x, y, w, h):
    return f'<ellipse cx="{x + w / 2}" cy="{y + h / 2}" rx="{w / 2}" ry="{h / 2}" fill="{c["skin"]}"/>'


def overlay(c, name):
    """The SVG elements of one overlay, in frame coordinates."""
    erx, ery, _ = c["eye"]
    mx, my, mrx, mry = c["mouth"]
    rect = c["rects"]
    s = []
    if name in ("left-eye-closed", "right-eye-closed"):
        x, y, w, h = rect["left_eye" if name.startswith("left") else "right_eye"]
        ex, ey = c["eyes"][0 if name.startswith("left") else 1]
        s.append(f'<rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{c["skin"]}"/>')
        s.append(f'<path d="M{ex - erx} {ey} Q{ex} {ey + ery} {ex + erx} {ey}" fill="none" stroke="{INK}" '
                 f'stroke-width="{ery * 0.3}" stroke-linecap="round"/>')
    elif name.startswith("eyes-"):
        for ex, ey in c["eyes"]:
            s.append(skin_patch(c, ex - erx * 1.2, ey - ery * 1.6, erx * 2.4, ery * 3.2))
        if name == "eyes-smile":
            for ex, ey in c["eyes"]:
                s.append(f'<path d="M{ex - erx} {ey + ery * 0.3} Q{ex} {ey - ery * 1.2} {ex + erx} {ey + ery * 0.3}" '
                         f'fill="none" stroke="{INK}" stroke-width="{ery * 0.3}" stroke-linecap="round"/>')
        else:
            s += eyes_open(c, 1.35 if name == "eyes-wide" else 0.45)
    elif name.startswith("brow-"):
        x, y, w, h = rect["brow"]
        s.append(f'<rect x="{x}" y="{y}" width="{w}" height="{h * 0.5}" rx="{h * 0.25}" fill="{c["skin"]}"/>')
        lift = c["face"][2] * 0.06
        s += brows(c, lift, -lift * 0.3) if name == "brow-worried" else brows(c, -lift, lift * 0.6)
    elif name == "mouth-open":
        x, y, w, h = rect["mouth"]
        s.append(f'<rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{c["skin"]}"/>')
        s.append(f'<ellipse cx="{mx}" cy="{my + mry}" rx="{mrx * 1.1}" ry="{mry * 2.4}" fill="{LIP}"/>')
        s.append(f'<ellipse cx="{mx}" cy="{my + mry * 2.3}" rx="{mrx * 0.6}" ry="{mry * 0.9}" fill="#d96a7b"/>')
        s.append(f'<rect x="{mx - mrx * 0.7}" y="{my - mry * 1.2}" width="{mrx * 1.4}" height="{mry * 0.9}" '
                 f'rx="{mry * 0.3}" fill="#ffffff"/>')
    else:
        s.append(skin_patch(c, mx - mrx * 1.5, my - mry * 3, mrx * 3, mry * 6))
        if name == "mouth-small-open":
            s.append(f'<ellipse cx="{mx}" cy="{my + mry * 0.4}" rx="{mrx * 0.8}" ry="{mry * 1.4}" fill="{LIP}"/>')
        elif name == "mouth-round":
            s.append(f'<ellipse cx="{mx}" cy="{my}" rx="{mrx * 0.45}" ry="{mry * 1.5}" fill="{LIP}"/>')
        else:
            bend = mry * (1.6 if name == "mouth-smile" else -1.6)
            s.append(f'<path d="M{mx - mrx} {my - bend / 2} Q{mx} {my + bend * 1.5} {mx + mrx} {my - bend / 2}" '
                     f'fill="none" stroke="{LIP}" stroke-width="{mry * 0.9}" stroke-linecap="round"/>')
    return s


OVERLAY_RECT = {"left-eye-closed": "left_eye", "right-eye-closed": "right_eye", "eyes-smile": "smile_eyes",
                "eyes-wide": "whole_eyes", "eyes-narrow": "whole_eyes", "brow-worried": "brow",
                "brow-angry": "brow", "mouth-open": "mouth", "mouth-small-open": "mouth_expr",
                "mouth-round": "mouth_expr", "mouth-smile": "mouth_expr", "mouth-frown": "mouth_expr"}


def svg(view, size, elements, fit="none"):
    x, y, w, h = view
    inner = "\n  ".join(elements)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size[0]}" height="{size[1]}" '
            f'viewBox="{x} {y} {w} {h}" preserveAspectRatio="{fit}">\n  {inner}\n</svg>\n')


def render(svg_text, path, size):
    with tempfile.NamedTemporaryFile("w", suffix=".svg", delete=False) as f:
        f.write(svg_text)
    try:
        subprocess.run(["rsvg-convert", "-w", str(size[0]), "-h", str(size[1]), "-o", path, f.name], check=True)
    finally:
        os.unlink(f.name)


def read_png(path):
    data = open(path, "rb").read()
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + n
    w, h, depth, ctype = ihdr[:4]
    assert depth == 8 and ctype in (2, 6), path
    if ctype == 2:
        return None  # already RGB
    raw, stride, bpp = zlib.decompress(idat), w * 4, 4
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(h):
        ftype, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if ftype == 1:
                line[x] = (line[x] + a) & 255
            elif ftype == 2:
                line[x] = (line[x] + b) & 255
            elif ftype == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, rows


def write_rgb_png(path, w, h, rows):
    raw = b"".join(b"\x00" + bytes(v for px in range(w) for v in row[px * 4:px * 4 + 3]) for row in rows)

    def chunk(kind, payload):
        c = struct.pack(">I", len(payload)) + kind + payload
        return c + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)

    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    out += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(out)


def main():
    os.makedirs(OUT, exist_ok=True)
    for c in (MALE, FEMALE):
        who = c["who"]
        with open(os.path.join(OUT, f"{who}.svg"), "w", newline="\n") as f:
            f.write(PORTRAIT.format(**c))
        fw, fh = c["frame"]
        for name, (w, h) in c["bases"].items():
            version = int(name[1])
            # The character scaled into this canvas, bottom-aligned and centred.
            scale = min(w / fw, h / fh)
            vw, vh = w / scale, h / scale
            view = ((fw - vw) / 2, fh - vh, vw, vh)
            render(svg(view, (w, h), body(c, version), "xMidYMax meet"), os.path.join(OUT, f"{who}-{name}.png"), (w, h))
        for name, size in c["overlay_sizes"].items():
            path = os.path.join(OUT, f"{who}-v3-{name}.png")
            render(svg(c["rects"][OVERLAY_RECT[name]], size, overlay(c, name)), path, size)
            if name in RGB_OVERLAYS:
                picture = read_png(path)
                if picture:
                    write_rgb_png(path, *picture)
    return 0


if __name__ == "__main__":
    sys.exit(main())
