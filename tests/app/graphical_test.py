#!/usr/bin/env python3
"""The real program's graphical run under Xvfb with a private session bus, openbox and a
StatusNotifierWatcher of the test's own: the tray and its menu, the settings window and the page's
bridge to App (through WebKitWebDriver), the quit paths and their exit status, a busy port, a tray
host that starts late, the GNOME tray-extension warning and a display that cannot be opened.
    graphical_test.py --exe PATH/zentrill"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "harness"))
import desktop as d  # noqa: E402

ARGS = None
# Start-up under the sanitizers on a busy machine is slow; these are limits, not measurements.
START = 60
QUIT = 10


class Program:
    """zentrill started by the test (or by WebKitWebDriver, then `webdriver` is set)."""

    def __init__(self, desk, extra_env=None, args=(), webdriver=False, port=None):
        self.desk = desk
        self.dir = os.path.join(desk.dir, f"run-{time.monotonic_ns()}")
        os.makedirs(self.dir)
        self.config = os.path.join(self.dir, "config.json")
        self.port = port or d.free_port()
        self.out = os.path.join(self.dir, "out")
        argv = [ARGS.exe, "-debug", f"-port={self.port}", f"-config={self.config}"] + list(args)
        env = dict(desk.env)
        env.update(extra_env or {})
        self.proc = None
        self.wd = None
        self.status = None
        if webdriver:
            pidfile = os.path.join(self.dir, "pid")
            self.status = os.path.join(self.dir, "status")
            extra = dict(extra_env or {})
            extra["ZENTRILL_WEBDRIVER"] = "1"
            launcher = d.write_launcher(os.path.join(self.dir, "launch.sh"), argv[0], argv[1:], extra, self.out, pidfile,
                                        self.status)
            self.wd = d.WebDriver(desk, launcher)
            with open(pidfile) as f:
                self.pid = int(f.read())
        else:
            with open(self.out, "w") as out:
                self.proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT)
            self.pid = self.proc.pid
        self.tray = d.Tray(desk, self.pid)

    def output(self):
        with open(self.out) as f:
            return f.read()

    def wait_window(self, timeout=START):
        return d.wait_for(lambda: self.desk.windows("^Zentrill$"), timeout)

    def wait_tray(self, timeout=START):
        return d.wait_for(lambda: self.tray.name in self.desk.registrations(), timeout)

    def wait_exit(self, timeout=QUIT):
        """Exit status (None when still running); under WebKitWebDriver the launcher's record of it
        (128 + the signal when one ended the program)."""
        if self.proc:
            try:
                return self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                return None

        def recorded():
            try:
                with open(self.status) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        text = d.wait_for(recorded, timeout)
        return int(text) if text else None

    def stop(self):
        if self.wd:
            self.wd.close()
        if d.alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        if self.proc:
            self.proc.wait()


class GraphicalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = d.Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desk.stop()

    def start(self, **kw):
        p = Program(self.desk, **kw)
        self.addCleanup(p.stop)
        return p

    def assert_quits_cleanly(self, p, how):
        helpers = d.descendants(p.pid)
        self.assertTrue(helpers, "no WebKit helper processes seen")
        if how == "tray":
            p.tray.click("Quit Zentrill")
        else:
            os.kill(p.pid, how)
        self.assertEqual(p.wait_exit(), 0, p.output()[-2000:])
        self.assertTrue(d.wait_for(lambda: not any(d.alive(h) for h in helpers), QUIT), "helper processes left behind")

    def test_window_tray_and_page_through_webdriver(self):
        p = self.start(webdriver=True)
        wd = p.wd
        self.assertTrue(p.wait_window(), p.output())
        self.assertTrue(p.wait_tray(), p.output())
        wins = self.desk.windows("^Zentrill$")
        self.assertIn('"zentrill", "zentrill"', self.desk.wm_class(wins[0]))
        geo = self.desk.window_geometry(wins[0])
        self.assertGreaterEqual(geo["WIDTH"], 560)
        self.assertGreaterEqual(geo["HEIGHT"], 520)

        # The tray as a host reads it.
        self.assertEqual(p.tray.prop("Title"), "")
        self.assertEqual(str(p.tray.prop("ToolTip")[2]), "Zentrill")
        self.assertEqual(p.tray.labels(), [f"Listening on 0.0.0.0:{p.port}", "-", "Sounds", "-", "Settings...",
                                           "Deploy Hooks...", "-", "Quit Zentrill"])
        _, status = p.tray.entry(f"Listening on 0.0.0.0:{p.port}")
        self.assertEqual(bool(status["enabled"]), False)

        # The page's bridge to App: results, a record argument holding a list, an error's text, and
        # "config:changed" after a change.
        wd.execute("window.events = [];"
                   "for (const n of ['config:changed', 'show:deploy'])"
                   "  window.zentrill.on(n, (...a) => window.events.push({name: n, args: a}));"
                   "window.kept = 'state';")
        cfg = wd.call("GetConfig")["ok"]
        self.assertTrue(cfg["soundsEnabled"])
        self.assertEqual(cfg["port"], p.port)
        self.assertEqual(wd.call("UpdateConfig", {"soundsEnabled": False, "whitelistIPs": ["10.1.2.3", "10.1.2.4"]}),
                         {"ok": None})
        events = d.wait_for(lambda: wd.execute("return window.events;"))
        self.assertEqual(events[0]["name"], "config:changed")
        self.assertFalse(events[0]["args"][0]["soundsEnabled"])
        self.assertEqual(events[0]["args"][0]["whitelistIPs"], ["10.1.2.3", "10.1.2.4"])
        with open(p.config) as f:
            self.assertFalse(json.load(f)["soundsEnabled"])
        # A change made in the page reaches the tray's check mark too.
        self.assertTrue(d.wait_for(lambda: p.tray.entry("Sounds")[1]["toggle-state"] == 0))
        self.assertEqual(wd.call("DuplicatePack", "no-such-pack"), {"error": "pack not found: no-such-pack"})
        self.assertIn("error", wd.call("SetPort", "not a number"))
        self.assertIn("error", wd.call("NoSuchOperation"))

        # The tray's sounds switch reaches the page.
        wd.execute("window.events = [];")
        p.tray.click("Sounds")
        events = d.wait_for(lambda: wd.execute("return window.events;"))
        self.assertEqual(events[0]["name"], "config:changed")
        self.assertTrue(events[0]["args"][0]["soundsEnabled"])
        self.assertTrue(d.wait_for(lambda: p.tray.entry("Sounds")[1]["toggle-state"] == 1))

        # Closing hides; "Settings..." shows the same page again; "Deploy Hooks..." asks for the dialog.
        self.desk.screenshot("app-window.png")
        self.assertTrue(self.desk.close_window("Zentrill"), "window not hidden")
        self.assertTrue(d.alive(p.pid))
        p.tray.click("Settings...")
        self.assertTrue(d.wait_for(lambda: self.desk.windows("^Zentrill$")), "window not shown again")
        self.assertEqual(wd.execute("return window.kept;"), "state")
        self.assertTrue(self.desk.close_window("Zentrill"))
        wd.execute("window.events = [];")
        p.tray.click("Deploy Hooks...")
        self.assertTrue(d.wait_for(lambda: self.desk.windows("^Zentrill$")), "window not shown for deploy")
        self.assertTrue(d.wait_for(lambda: {"name": "show:deploy", "args": []} in wd.execute("return window.events;")))

        helpers = d.descendants(p.pid)
        p.tray.click("Quit Zentrill")
        self.assertEqual(p.wait_exit(), 0)
        self.assertTrue(d.wait_for(lambda: not any(d.alive(h) for h in helpers), QUIT))

    def test_quit_from_tray_sigterm_and_sigint_end_with_status_0(self):
        for how in ("tray", signal.SIGTERM, signal.SIGINT):
            with self.subTest(how=how):
                p = self.start()
                self.assertTrue(p.wait_window(), p.output())
                self.assertTrue(p.wait_tray(), p.output())
                self.assert_quits_cleanly(p, how)
                if how != "tray":
                    self.assertIn("Signal received, shutting down...", p.output())

    def test_signal_before_the_window_exists_still_quits(self):
        p = self.start()
        # Once the configuration is loaded the stop signals are held for the program; the window
        # and the tray come much later.
        self.assertTrue(d.wait_for(lambda: "Config loaded" in p.output(), START))
        self.assertEqual(self.desk.windows("^Zentrill$"), [])
        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait_exit(START), 0, p.output())

    def test_busy_port_keeps_running_with_not_running_status(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 0))
            s.listen(1)
            p = self.start(port=s.getsockname()[1])
            self.assertTrue(p.wait_tray(), p.output())
            self.assertEqual(p.tray.labels()[0], "Not running")
            self.assertTrue(p.wait_window(), p.output())
            self.assertIn("will retry later", p.output())
            self.assert_quits_cleanly(p, signal.SIGTERM)

    def test_item_appears_when_a_watcher_starts_later(self):
        d.stop(self.desk.watcher)
        self.desk.watcher = None
        try:
            p = self.start()
            self.assertTrue(p.wait_window(), p.output())
            self.assertTrue(d.wait_for(p.tray.present, START))
            self.assertNotIn(p.tray.name, self.desk.registrations())
            self.desk.start_watcher()
            self.assertTrue(p.wait_tray(20), p.output())
            self.assert_quits_cleanly(p, signal.SIGTERM)
        finally:
            if self.desk.watcher is None:
                self.desk.start_watcher()

    def test_gnome_without_the_extension_shows_the_warning(self):
        bindir = os.path.join(self.desk.dir, "gnome-bin")
        os.makedirs(bindir, exist_ok=True)
        with open(os.path.join(bindir, "gnome-extensions"), "w") as f:
            f.write("#!/bin/sh\n# lists no extension\nexit 0\n")
        os.chmod(os.path.join(bindir, "gnome-extensions"), 0o755)
        env = {"XDG_CURRENT_DESKTOP": "ubuntu:GNOME", "PATH": bindir + ":" + os.environ["PATH"]}
        p = self.start(extra_env=env)
        self.assertTrue(p.wait_window(), p.output())
        boxes = d.wait_for(lambda: self.desk.windows("^System Tray Extension Missing$"), 30)
        self.assertEqual(len(boxes), 1, p.output())
        self.desk.screenshot("app-tray-warning.png")
        self.assert_quits_cleanly(p, signal.SIGTERM)

    def test_no_warning_outside_gnome(self):
        p = self.start(extra_env={"XDG_CURRENT_DESKTOP": "XFCE"})
        self.assertTrue(p.wait_window(), p.output())
        time.sleep(2)
        self.assertEqual(self.desk.windows("System Tray Extension Missing"), [])
        self.assert_quits_cleanly(p, signal.SIGTERM)

    def test_unusable_display_fails_with_status_1(self):
        p = self.start(extra_env={"DISPLAY": ":65000"})
        self.assertEqual(p.wait_exit(START), 1)
        self.assertIn("Failed to start the settings window: cannot open display :65000", p.output())


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
