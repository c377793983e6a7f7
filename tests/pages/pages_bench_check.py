#!/usr/bin/env python3
"""A short run of bench/pages.sh: every case must print its figures (bytes
and req/s of both servers). Only that it ran is checked, never how fast:
speed is judged from a full run by hand. A loaded machine may complete no
request of a case within a second, so a run without every figure is made
again with longer runs before the check gives up.

Usage: pages_bench_check.py <build dir>
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import namespaces  # noqa: E402

CASES = ["http/1.1 /phone1", "h2c /phone1", "http/1.1 /obs/phone1/camera", "h2c /obs/phone1/camera"]
ROW = re.compile(r"^(\S+ \S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+\.\d+)$")


def run_bench(build, seconds):
    """The cases' rows of one run of `seconds` per case, and what is wrong with them."""
    env = dict(os.environ, CPUS="1", CONNECTIONS="8", STREAMS="4", DURATION=str(seconds), WARMUP="0")
    run = subprocess.run(["bash", os.path.join(ROOT, "bench", "pages.sh"), build], env=env,
                         capture_output=True, text=True, timeout=120 + 16 * seconds)
    print(run.stdout, end="")
    print(run.stderr, end="", file=sys.stderr)
    if run.returncode != 0:
        sys.exit("bench/pages.sh failed with %d" % run.returncode)
    rows = {}
    for line in run.stdout.splitlines():
        m = ROW.match(line.strip())
        if m:
            rows[m.group(1)] = [int(m.group(i)) for i in (2, 3, 4)]
    if sorted(rows) != sorted(CASES):
        sys.exit("expected the cases %s, got %s" % (CASES, sorted(rows)))
    return ["%s printed no figures: bytes %d, velto %d, nginx %d" % (case, size, velto, nginx)
            for case, (size, velto, nginx) in rows.items() if size <= 0 or velto <= 0 or nginx <= 0]


def main():
    build = sys.argv[1]
    # The bench makes its own namespaces; this only skips where none may be made.
    namespaces.skip_without_namespaces()
    for seconds in (1, 4, 16):
        missing = run_bench(build, seconds)
        if not missing:
            print("bench/pages.sh printed figures for every case")
            return
        print("; ".join(missing) + "; again with longer runs", flush=True)
    sys.exit("; ".join(missing))


if __name__ == "__main__":
    main()
