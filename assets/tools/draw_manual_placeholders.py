#!/usr/bin/env python3
"""Draws the manual's two dashboard screenshots as plain placeholders (8-bit
RGBA, 1024x603 and 1024x604) until the browser bench makes real ones from
Velto's own pages.

Run from the repository root: python3 assets/tools/draw_manual_placeholders.py
It needs rsvg-convert (Debian package librsvg2-bin).
"""
import os
import subprocess

OUT = os.path.join("assets", "static", "manual", "img")
SHOTS = [("velto-preview-connect.png", 603, "Links and QR code"), ("velto-preview-camera.png", 604, "Camera viewer")]

for name, height, label in SHOTS:
    svg = f"""<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="{height}">
  <rect width="1024" height="{height}" rx="14" fill="#101826" fill-opacity="0.98"/>
  <rect x="24" y="24" width="976" height="56" rx="10" fill="#1c2738"/>
  <rect x="24" y="104" width="300" height="{height - 128}" rx="10" fill="#1c2738"/>
  <rect x="348" y="104" width="652" height="{height - 128}" rx="10" fill="#16202f"/>
  <text x="674" y="{height // 2 + 40}" font-family="sans-serif" font-size="34" fill="#9fb0c8"
        text-anchor="middle">{label}</text>
</svg>"""
    subprocess.run(["rsvg-convert", "-w", "1024", "-h", str(height), "-o", os.path.join(OUT, name)],
                   input=svg.encode(), check=True)
