#!/usr/bin/env python3
"""Runs the real velto binary in tray mode on a virtual X display with its own
session bus, inside private network, UTS, mount and PID namespaces, and
drives its menu the way a desktop's tray does: through the menu the
indicator exports on the session bus.

Usage: velto_tray_test.py <path to velto>
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import namespaces  # noqa: E402  (tests/support)

VELTO = None
MENU_ITEM = "/org/ayatana/NotificationItem/velto"


def enter_environment():
    """Namespaces first, then a virtual display and a session bus."""
    namespaces.reenter_privately("VELTO_TRAY_STAGE")
    if os.environ["VELTO_TRAY_STAGE"] == "inner":
        return
    namespaces.prepare_inside()
    env = dict(os.environ, VELTO_TRAY_STAGE="inner", DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    cmd = ["xvfb-run", "-a", "dbus-run-session", "--", sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


def gdbus(*args):
    out = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10)
    return out.stdout


def indicator_bus_name():
    names = re.findall(r"':1\.\d+'", gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                          "--method", "org.freedesktop.DBus.ListNames"))
    for quoted in names:
        name = quoted.strip("'")
        out = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", MENU_ITEM],
                             capture_output=True, text=True, timeout=10).stdout
        if "StatusNotifierItem" in out:
            return name
    return None


class Tray:
    def __init__(self, settings=None, lang=None):
        self.dir = tempfile.mkdtemp(prefix="velto-tray-")
        self.data = os.path.join(self.dir, "data")
        self.config = os.path.join(self.dir, "config")
        self.opened = os.path.join(self.dir, "opened")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" >> "' + self.opened + '"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        if settings is not None:
            os.makedirs(os.path.join(self.config, "Velto"))
            with open(os.path.join(self.config, "Velto", "settings.json"), "w") as f:
                f.write(settings)
        env = dict(os.environ)
        for k in ("VELTO_LOG", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            env.pop(k, None)
        if lang:
            env["LANG"] = lang
        env.update(HOME=self.dir, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=self.data,
                   PATH=bin_dir + ":" + env["PATH"])
        self.proc = subprocess.Popen([VELTO], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 120
        self.name = None
        while self.name is None and time.time() < deadline and self.proc.poll() is None:
            time.sleep(0.1)
            self.name = indicator_bus_name()
        if self.name is None:
            self.proc.kill()
            raise AssertionError("no tray icon on the bus: " + self.proc.stderr.read())

    def items(self):
        layout = gdbus("--dest", self.name, "--object-path", MENU_ITEM + "/Menu",
                       "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']")
        return [(int(i), label) for i, label in re.findall(r"<\((\d+), \{'label': <'([^']*)'>\}", layout)]

    def click(self, label):
        ids = [i for i, l in self.items() if l == label]
        assert ids, "no menu item %r in %r" % (label, self.items())
        gdbus("--dest", self.name, "--object-path", MENU_ITEM + "/Menu", "--method", "com.canonical.dbusmenu.Event",
              "--", str(ids[0]), "clicked", "<0>", "0")

    def opened_urls(self, count):
        deadline = time.time() + 120
        while time.time() < deadline:
            if os.path.exists(self.opened):
                with open(self.opened) as f:
                    lines = f.read().splitlines()
                if len(lines) >= count:
                    return lines
            time.sleep(0.05)
        return []

    def log(self):
        with open(os.path.join(self.data, "Velto", "logs", "velto.log")) as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


class TrayMenu(unittest.TestCase):
    def test_menu_items_act_and_exit_shuts_down(self):
        tray = Tray()
        try:
            self.assertEqual([l for _, l in tray.items()], ["Open Web UI", "Settings", "Reset Password", "Exit"])
            self.assertEqual(tray.opened_urls(1), ["http://localhost:46392/"])
            tray.click("Settings")
            self.assertEqual(tray.opened_urls(2)[1], "http://localhost:46392/?tab=settings")
            tray.click("Open Web UI")
            self.assertEqual(tray.opened_urls(3)[2], "http://localhost:46392/")
            tray.click("Reset Password")
            self.assertEqual(tray.opened_urls(4)[3], "http://localhost:46392/")
            settings = os.path.join(tray.config, "Velto", "settings.json")
            with open(settings) as f:
                self.assertIn('"admin_password": null', f.read())
            tray.click("Exit")
            self.assertEqual(tray.proc.wait(timeout=60), 0)
            self.assertIn(" INFO velto: shutdown requested\n", tray.log())
        finally:
            tray.close()

    def test_labels_follow_the_language_setting_then_the_system(self):
        for settings, lang, first in (('{"language":"jp"}', "en_US.UTF-8", "Web UIを開く"),
                                      ('{"language":"en"}', "ja_JP.UTF-8", "Open Web UI"),
                                      (None, "ja_JP.UTF-8", "Web UIを開く")):
            tray = Tray(settings, lang)
            try:
                items = [l for _, l in tray.items()]
                self.assertEqual(items[0], first, (settings, lang))
                if first != "Open Web UI":
                    self.assertEqual(items, ["Web UIを開く", "設定", "パスワードをリセット", "終了"])
            finally:
                tray.close()


if __name__ == "__main__":
    VELTO = os.path.abspath(sys.argv[1])
    enter_environment()
    del sys.argv[1]
    unittest.main(verbosity=2)
