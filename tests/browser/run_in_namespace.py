#!/usr/bin/env python3
"""Runs one browser test file with Node's test runner inside network, UTS,
mount and PID namespaces of its own: only `lo` is up, so the browser, the
server and everything they start talk over loopback alone. Everything left
running dies with the namespace's first process.

Usage: run_in_namespace.py <velto> <artifact dir> <test file>
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import namespaces  # noqa: E402

STAGE = "VELTO_BROWSER_STAGE"


def main():
    velto, artifacts, test_file = sys.argv[1:4]
    namespaces.reenter_privately(STAGE)
    namespaces.prepare_inside()
    # A second loopback address for pages that must come from an origin the
    # browser does not count as secure (a phone on the LAN over plain HTTP).
    subprocess.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"], check=True)
    os.makedirs(artifacts, exist_ok=True)
    env = dict(os.environ, VELTO_BINARY=os.path.abspath(velto), VELTO_ARTIFACTS=os.path.abspath(artifacts),
               VELTO_LAN_ADDRESS="10.77.0.1")
    for k in ("VELTO_LOG", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(k, None)
    sys.exit(subprocess.call(["node", "--test", "--test-reporter=spec", test_file], env=env))


if __name__ == "__main__":
    main()
