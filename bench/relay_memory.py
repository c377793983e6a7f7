#!/usr/bin/env python3
"""What one stranger on the LAN, without the receiver key or the
administrator password, can make Velto hold in memory.

Starts the real velto (headless, mDNS off, no D-Bus, a fake xdg-open, its
folders in a temporary directory) and reports its resident memory after each
stage, one after another in the same run:
  1. start-up;
  2. client events (no credential) for twice as many made-up device ids as
     the relay keeps sessions, each id and event text as long as accepted;
  3. claims of more made-up ids than the registry keeps owners, each id as
     long as a claim accepts, all with one made-up credential, spread over
     loopback addresses (one address gets a burst of claims, then 429);
  4. for every id the stranger then owns: the largest metadata and
     capabilities reports, offer and candidate list the relay accepts.

Runs in a network namespace of its own holding only lo (it re-enters itself
through unshare). Bounded: --flood requests per flood stage, --deadline
seconds in all.

  bench/relay_memory.py [--build build] [--flood 2200] [--deadline 600]
"""
import argparse
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

import benchlib

PORT = 46392

# The bounds the server keeps (src/signaling/session.hpp, src/auth/device_owners.hpp).
SESSIONS = 1024
OWNERS = 1024
CLAIMED_ID = 128
CLAIMS_PER_ADDRESS = 64  # the burst one address gets (src/api/pairing.hpp)
DESCRIPTION = 64 * 1024
CANDIDATE_LIST = 16 * 1024
METADATA = 16 * 1024
CAPABILITIES = 32 * 1024
CAMERAS, PROBES = 32, 64
PHASE, DETAIL = 64, 160
PATH_ID = 31 * 1024  # a client event's id: as long as the 32 KiB head allows


class Deadline:
    def __init__(self, seconds):
        self.end = time.time() + seconds

    def check(self):
        if time.time() > self.end:
            sys.exit("deadline passed; the figures so far are above")


class Client:
    def __init__(self, port, source=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                               source_address=(source, 0) if source else None)

    def post(self, path, body=None, headers=None):
        headers = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body, separators=(",", ":"))
            headers["Content-Type"] = "application/json"
        self.conn.request("POST", path, body=data, headers=headers)
        answer = self.conn.getresponse()
        answer.read()
        return answer.status


def capabilities_report():
    cameras = [{"device_id": "d" * 64, "label": "Camera %02d facing back" % i, "kind": "videoinput"}
               for i in range(CAMERAS)]
    probes = [{"requested": "%dx%d" % (640 + i, 480), "success": False, "actual_width": None, "actual_height": None,
               "actual_aspect_ratio": "?", "actual_fps": None, "error": "OverconstrainedError"} for i in range(PROBES)]
    report = {"cameras": cameras, "active_device_id": "d" * 64, "active_label": "", "ranges": None,
              "resolution_results": probes}
    room = CAPABILITIES - len(json.dumps(report, separators=(",", ":"))) - 64
    report["active_label"] = "l" * max(room, 0)
    return report


def metadata_report():
    report = {"camera_label": "", "camera_mode": "environment", "device_id": "d" * 64,
              "requested_resolution": "1920x1080", "actual_width": 1920, "actual_height": 1080,
              "actual_aspect_ratio": "16:9", "frame_rate": 30.0, "orientation": "portrait",
              "microphone_enabled": True, "system_audio_enabled": False, "system_audio_available": False}
    report["camera_label"] = "m" * (METADATA - len(json.dumps(report, separators=(",", ":"))) - 64)
    return report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(benchlib.ROOT, "build"))
    ap.add_argument("--flood", type=int, default=2 * SESSIONS, help="requests of each flood stage")
    ap.add_argument("--deadline", type=int, default=600, help="seconds for the whole run")
    opts = ap.parse_args()
    benchlib.enter_namespace("VELTO_RELAY_MEMORY_IN_NAMESPACE")
    benchlib.lo_up()
    deadline = Deadline(opts.deadline)
    home = tempfile.mkdtemp(prefix="velto-relay-memory-")
    velto = None
    figures = []

    def report(stage, note=""):
        time.sleep(0.5)
        figures.append((stage, benchlib.rss_kib(velto.pid) / 1024.0, note))
        print(f"{stage:<52} {figures[-1][1]:8.1f} MiB  {note}", flush=True)

    try:
        velto = benchlib.Velto(opts.build, home, PORT)
        web = Client(velto.port)
        report("after start-up")

        event = {"phase": "p" * PHASE, "detail": "d" * DETAIL}
        stored = 0
        for i in range(opts.flood):
            deadline.check()
            device = ("e%06d" % i) + "x" * (PATH_ID - 7)
            stored += web.post(f"/api/phone/{device}/client-event", event) == 204
        report(f"client events for {opts.flood} made-up ids", f"{stored} answered 204")

        stranger = {"X-Velto-Owner": "s" * 72}
        owned = 0
        claimer = None
        for i in range(opts.flood):
            deadline.check()
            if i % CLAIMS_PER_ADDRESS == 0:
                if claimer:
                    claimer.conn.close()
                n = i // CLAIMS_PER_ADDRESS
                claimer = Client(velto.port, "127.1.%d.%d" % (n // 250, 1 + n % 250))
            device = ("c%06d" % i) + "x" * (CLAIMED_ID - 7)
            owned += claimer.post(f"/api/pairing/{device}/claim", headers=stranger) == 204
        claimer.conn.close()
        report("claims of made-up ids", f"{owned} answered 204")

        with open(os.path.join(home, "config", "Velto", "settings.json")) as f:
            devices = list(json.load(f)["device_owners"])
        metadata, capabilities = metadata_report(), capabilities_report()
        offer = {"type": "offer", "sdp": "v" * (DESCRIPTION - 5)}
        # Each candidate's text as long as a value may be; the list as full as it may be.
        candidate = {"candidate": {"candidate": "c" * 2000}}
        accepted = {"metadata": 0, "capabilities": 0, "offer": 0, "candidates": 0}
        for device in devices:
            deadline.check()
            accepted["metadata"] += web.post(f"/api/phone/{device}/metadata", metadata, stranger) == 204
            accepted["capabilities"] += web.post(f"/api/phone/{device}/capabilities", capabilities, stranger) == 204
            accepted["offer"] += web.post(f"/api/phone/{device}/offer/obs", offer, stranger) == 204
            for _ in range(CANDIDATE_LIST // 2000 + 1):
                accepted["candidates"] += web.post(f"/api/phone/{device}/ice/obs", candidate, stranger) == 204
        report(f"largest reports for the {len(devices)} owned ids",
               ", ".join(f"{k} {v}" for k, v in accepted.items()))
    finally:
        if velto:
            velto.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
