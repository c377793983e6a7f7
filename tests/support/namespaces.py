"""Moves a test script into network, UTS, mount and PID namespaces of its own,
so that nothing it starts can reach the machine's interfaces, D-Bus or avahi."""
import os
import subprocess
import sys

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def skip_without_namespaces():
    """Ends the test as skipped where namespaces may not be made."""
    probe = subprocess.run(["unshare", "--net", "--uts", "--mount", "--pid", "--fork", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        print("skipped: no permission to make namespaces")
        sys.exit(SKIP)


def reenter_privately(stage_variable):
    """Re-runs the calling script inside new namespaces, with `stage_variable`
    set to "namespace"; returns at once when already there. Inside, the
    network must hold only `lo`, which is brought up, and /run is a private
    tmpfs."""
    if os.environ.get(stage_variable):
        return
    skip_without_namespaces()
    env = dict(os.environ, **{stage_variable: "namespace"})
    cmd = ["unshare", "--net", "--uts", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
           sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


def prepare_inside():
    """Refuses to touch anything unless this is a fresh network namespace.
    Mounts a sysfs of its own, so /sys/class/net shows this namespace's
    interfaces and not the machine's."""
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout.splitlines()
    if len(links) != 1 or ": lo:" not in links[0]:
        sys.exit("not in a private network namespace: " + repr(links))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], check=True)
    subprocess.run(["mount", "-t", "sysfs", "-o", "nosuid,nodev,noexec", "sysfs", "/sys"], check=True)
