"""Shared pieces of the Python benchmarks (imported, not run): running inside
a network namespace that holds only lo, the resident memory of a server and
its children, loopback ports, and the real velto started with fresh folders.

    import benchlib
    benchlib.enter_namespace("VELTO_MY_BENCH_IN_NAMESPACE")
    benchlib.lo_up()
"""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def enter_namespace(mark):
    """Runs the calling script again in a network namespace of its own, with
    `mark` set in its environment; returns at once when already there."""
    if os.environ.get(mark):
        return
    unshare = shutil.which("unshare")
    if not unshare:
        sys.exit("unshare (util-linux) is needed")
    args = [unshare, "--net"] if os.geteuid() == 0 else [unshare, "--user", "--map-root-user", "--net"]
    env = dict(os.environ, **{mark: "1"})
    os.execve(unshare, args + [sys.executable] + sys.argv, env)


def lo_up():
    """Brings lo up, refusing to go on when the namespace holds anything else."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    links = subprocess.run(["ip", "-o", "link"], check=True, capture_output=True, text=True).stdout
    names = [line.split(":")[1].strip() for line in links.splitlines() if line.strip()]
    if names != ["lo"]:
        sys.exit(f"refusing to run: the namespace holds {names}")


def free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def wait_port(port, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def pids_of(root_pid):
    """The process and its descendants."""
    out, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        out.append(pid)
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return out


def status_kib(root_pid, field):
    """A /proc/PID/status figure (VmRSS, VmHWM) in KiB, summed over the
    process and its descendants."""
    total = 0
    for pid in pids_of(root_pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def rss_kib(root_pid):
    return status_kib(root_pid, "VmRSS")


def settled_rss(root_pid, limit=3.0):
    """Resident size once it stopped moving (the server caught up)."""
    last = rss_kib(root_pid)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(0.15)
        now = rss_kib(root_pid)
        if now == last:
            return now
        last = now
    return last


class MemoryWatch:
    """Samples the resident size of a process tree every `every` seconds on a
    thread of its own and keeps the highest; `over` is set once a sample
    exceeds `cap_kib`."""

    def __init__(self, root_pid, cap_kib=None, every=0.05):
        self.root_pid, self.cap_kib, self.every = root_pid, cap_kib, every
        self.peak_kib = rss_kib(root_pid)
        self.over = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.every):
            now = rss_kib(self.root_pid)
            self.peak_kib = max(self.peak_kib, now)
            if self.cap_kib is not None and now > self.cap_kib:
                self.over.set()

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak_kib


def recv_ready(sock, size=65536):
    """What a non-blocking socket has: bytes, None when nothing yet, b"" when
    the peer closed or the connection failed."""
    try:
        return sock.recv(size)
    except (BlockingIOError, InterruptedError):
        return None
    except OSError:
        return b""


def stop_process(proc, seconds=10):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Velto:
    """The real velto, headless, mDNS off, no D-Bus, a fake xdg-open, its
    folders under `home` (created here, left for the caller to remove).
    Returns once its banner is out."""

    def __init__(self, build, home, http_port, https_port=None, cores=None, env=None):
        binary = os.path.join(build, "src", "main", "velto")
        if not os.access(binary, os.X_OK):
            sys.exit("build the release tree first: scripts/build.sh release")
        self.home, self.port, self.https_port = home, http_port, https_port
        self.config = os.path.join(home, "config", "Velto")
        self.data = os.path.join(home, "data", "Velto")
        self.log_path = os.path.join(self.data, "logs", "velto.log")
        os.makedirs(self.config)
        with open(os.path.join(self.config, "settings.json"), "w") as f:
            f.write('{"network":{"mdns_enabled":false,"ipv4_enabled":true}}')
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        run_env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "data"),
                       PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent", **(env or {}))
        argv = [binary, "--no-tray", "--http-port", str(http_port)]
        if https_port:
            argv += ["--https-port", str(https_port)]
        if cores:
            argv = ["taskset", "-c", cores] + argv
        self.banner_path = os.path.join(home, "velto.out")
        with open(self.banner_path, "w") as out:
            self.proc = subprocess.Popen(argv, env=run_env, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        banner = []
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(self.banner_path) as f:
                banner = f.read().splitlines()
            if any(line.startswith("  OBS:") for line in banner):
                break
            time.sleep(0.05)
        if self.proc.poll() is not None or not any(line.startswith("  OBS:") for line in banner):
            self.stop()
            try:
                with open(self.log_path) as f:
                    banner += ["velto.log:"] + f.read().splitlines()[-5:]
            except FileNotFoundError:
                pass
            sys.exit("velto did not start:\n" + "\n".join(banner))
        # A port in use makes velto take the next free one; the banner says which.
        for line in banner:
            if line.startswith("  Local:"):
                self.port = int(line.rsplit(":", 1)[1].strip("/"))
            elif line.startswith("  HTTPS:"):
                self.https_port = int(line.rsplit(":", 1)[1].strip("/"))
        with open(os.path.join(self.data, "receiver.key")) as f:
            self.receiver_key = f.read().strip()

    @property
    def pid(self):
        return self.proc.pid

    def log_bytes(self):
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def stop(self):
        stop_process(self.proc)


def nginx_conf(tmp, servers):
    """nginx in the foreground with every temporary file under `tmp`;
    `servers` is the http block's own lines."""
    return f"""
worker_processes 2;
worker_rlimit_nofile 16384;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log crit;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
{servers}
}}
"""
