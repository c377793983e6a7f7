#!/usr/bin/env python3
"""Runs the real velto binary in namespaces of its own (as
velto_binary_test.py does) on a LAN of many addresses: IPv4 aliases, IPv6
ULA and link-local in one /64. A stranger there tries, briefly and smaller,
each flood bench/stranger_probe.py measures at full size, while the PC loads
its OBS page and makes its small uploads from 127.0.0.1, the administrator
signs in from loopback and new phones at other addresses (IPv4, and IPv6 in
the stranger's /64) claim, offer and read the PC's answer. Each of them is
answered as it should be, never refused nor left unanswered, and the
server's memory stays bounded. How long the answers took is printed, not
judged: the time bounds are the probe's, measured on an idle machine.

Usage: many_addresses_test.py <path to velto>
"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import many_addresses as lan  # noqa: E402  (bench/, shared with the stranger probe)
import namespaces  # noqa: E402
import velto_binary_test as binary  # noqa: E402

PORT = 46392
PEAK_MIB = 256
# Long enough that only a server that never answers is taken for one, on
# however slow or loaded a machine.
METER_TIMEOUT = 60
ROW_SECONDS = 6
SIGNIN_SECONDS = 15
# The shared sign-in budget: a burst, then so many hashed guesses a second,
# however many addresses send them.
SIGNIN_BURST, SIGNIN_PER_SECOND = 10, 2
FLOOD_ADDRESSES = 17  # x 256 connections each: past the whole server's 4,096

# Each row shorter than the probe's, and smaller where that still passes the
# limit it tries: the connections of 17 addresses, 350 MiB of header lists
# in 128 x 100 streams; the 32 MiB of buffered answers takes the probe's
# 256 x 100 asks for the dashboard page.
ROWS = (
    ("conn-flood", dict(addresses=FLOOD_ADDRESSES)),
    ("signin-many", dict(seconds=SIGNIN_SECONDS)),
    ("claims-v6", {}),
    ("h2-headers", dict(connections=128)),
    ("h2-stall", dict(seconds=8)),
    ("import-flood", {}),
)


class Velto:
    """The binary of this test at PORT, its administrator set up."""

    def __init__(self):
        self.home = binary.Home()
        self.home.write_settings('{"network":{"mdns_enabled":false,"ipv4_enabled":true}}')
        self.proc, banner = binary.start(self.home, "--no-tray")
        try:
            self.pid, self.h1_port, self.h2_port = self.proc.pid, PORT, PORT
            self.receiver_key = banner[-1].rsplit("?key=", 1)[1]
            # One Argon2id hash, however long a loaded machine takes for it.
            pc = lan.Client(PORT, lan.PC, timeout=METER_TIMEOUT)
            status, _ = pc.request("POST", "/api/admin/setup", {"password": lan.ADMIN_PASSWORD})
            pc.close()
            assert status == 204, status
        except BaseException:
            self.stop()  # the next row's Velto needs the port
            raise

    def stop(self):
        try:
            binary.shut_down(self.proc)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


class ManyAddresses(unittest.TestCase):
    def test_the_pc_its_phones_and_its_administrator_get_through_every_flood(self):
        for row, overrides in ROWS:
            with self.subTest(row):
                params = lan.Params(**{"seconds": ROW_SECONDS, "meter_timeout": METER_TIMEOUT, **overrides})
                server = Velto()
                try:
                    f = lan.run_row(row, server, params, cap_kib=(PEAK_MIB + 64) * 1024)
                finally:
                    server.stop()
                print(f"{row}: {f['before']:.0f}/{f['peak']:.0f}/{f['after']:.0f} MiB; {f['stranger']['outcome']}",
                      file=sys.stderr)
                meters = f["meters"]
                for name, meter in meters.items():
                    print(f"  {name}: {meter.short()}", file=sys.stderr)
                found = self.beyond_bounds(row, f)
                self.assertFalse(found, "\n  ".join([""] + found))

    @staticmethod
    def beyond_bounds(row, f):
        """What in the row's figures passed its bound, all of it."""
        found = []
        outcome = f["stranger"]
        if outcome["outcome"].startswith(("broke", "no result")):
            found.append("the stranger: " + outcome["outcome"])
        if row == "conn-flood" and outcome.get("opened", 0) < FLOOD_ADDRESSES * 256:
            found.append("the stranger could not open its connections: " + outcome["outcome"])
        if f["peak"] > PEAK_MIB:
            found.append(f"peak resident memory {f['peak']:.0f} MiB")
        for name, meter in f["meters"].items():
            if not meter.times or meter.failed:
                found.append(f"{name}: {meter.short()}")
        if row == "signin-many":
            # The budget's bound for the time the flood really ran, which a
            # loaded machine only makes longer.
            allowed = SIGNIN_BURST + SIGNIN_PER_SECOND * outcome["elapsed"]
            if outcome["hashed"] > allowed:
                found.append(f"{outcome['hashed']} wrong passwords hashed in {outcome['elapsed']:.1f} s")
        return found


def main():
    binary.VELTO = os.path.abspath(sys.argv[1])
    namespaces.reenter_privately("VELTO_TEST_NAMESPACE")
    del sys.argv[1]
    namespaces.prepare_inside()
    lan.setup_lan(max(FLOOD_ADDRESSES, lan.Params().signin_addresses))
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
