#!/usr/bin/env python3
"""The web-view shell in a real window under Xvfb, driven through WebKitWebDriver: the bridge's
calls, results and errors, events from any thread, the page's files and security policy, the
window, message boxes and file dialogs.
    webdriver_test.py --host PATH/shell_host --page PATH/page"""
import argparse
import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "harness"))
import desktop as d  # noqa: E402

ARGS = None


class ShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = d.Desktop(watcher=False)
        cls.wd = None
        cls.pid = 0
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.out = os.path.join(cls.desk.dir, "host.out")
        cls.pidfile = os.path.join(cls.desk.dir, "host.pid")
        launcher = d.write_launcher(os.path.join(cls.desk.dir, "launch.sh"), ARGS.host, [ARGS.page],
                                    {"ZENTRILL_WEBDRIVER": "1", "UBSAN_OPTIONS": "print_stacktrace=1"}, cls.out, cls.pidfile)
        cls.wd = d.WebDriver(cls.desk, launcher)
        cls.pid = int(open(cls.pidfile).read())
        assert d.wait_for(lambda: "ready" in cls.output(), 20), cls.output()

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("ZT_VERBOSE"):
            print(cls.output(), file=sys.stderr)
        if cls.wd:
            cls.wd.close()
        if cls.pid and d.alive(cls.pid):
            os.kill(cls.pid, signal.SIGKILL)
        cls.desk.stop()

    @classmethod
    def output(cls):
        try:
            with open(cls.out) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_a_calls_with_plain_record_and_list_arguments(self):
        wd = self.wd
        self.assertEqual(wd.title(), "Zentrill test page")
        cases = [
            ("Echo", [1, "two", True, None, 2.5], {"ok": [1, "two", True, None, 2.5]}),
            ("Echo", [], {"ok": []}),
            ("Echo", ["<b>&\u00e9\u2028"], {"ok": ["<b>&\u00e9\u2028"]}),
            ("Describe", [{"name": "pack", "count": 2, "extra": [1]}], {"ok": {"name": "pack", "count": 3}}),
            ("Sum", [[1, 2, 3.5]], {"ok": 6.5}),
            ("Nothing", [], {"ok": None}),
            ("Fail", ["bad input"], {"error": "outer step: bad input"}),
            ("Nope", [], {"error": "unknown operation Nope"}),
        ]
        for op, args, want in cases:
            with self.subTest(op=op, args=args):
                self.assertEqual(wd.call(op, *args), want)

    def test_b_calls_run_off_the_window_thread(self):
        wd = self.wd
        # A slow call is under way; another call and the page itself still answer meanwhile.
        wd.execute("window.slow = 'pending'; window.zentrill.call('Slow', 3000).then((v) => { window.slow = v; });")
        self.assertEqual(wd.call("Echo", "quick"), {"ok": ["quick"]})
        self.assertEqual(wd.execute("return window.slow;"), "pending")
        self.assertEqual(wd.execute("return document.getElementById('status').textContent;"), "ready")
        self.assertTrue(d.wait_for(lambda: wd.execute("return window.slow;") == "slow done", 10))

    def test_c_events_from_any_thread(self):
        wd = self.wd
        wd.execute("window.events = [];")
        self.assertEqual(wd.call("Emit", "config:changed", {"soundsEnabled": True, "port": 5775}), {"ok": None})
        self.assertEqual(wd.call("EmitLater", "show:deploy"), {"ok": None})
        got = d.wait_for(lambda: len(wd.execute("return window.events;")) >= 2 and wd.execute("return window.events;"))
        self.assertEqual(got, [{"name": "config:changed", "args": [{"soundsEnabled": True, "port": 5775}]},
                               {"name": "show:deploy", "args": ["later"]}])
        # Unsubscribing stops delivery; other listeners go on.
        wd.execute("window.seen = 0; const off = window.zentrill.on('test:event', () => window.seen++); off();")
        wd.call("Emit", "test:event", 1)
        self.assertTrue(d.wait_for(lambda: len(wd.execute("return window.events;")) == 3))
        self.assertEqual(wd.execute("return window.seen;"), 0)

    def test_d_page_files_and_security_policy(self):
        wd = self.wd
        fetch = ("const done = arguments[arguments.length - 1];"
                 "fetch(arguments[0]).then((r) => r.text().then((t) => done({status: r.status,"
                 " type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),"
                 " length: t.length})), (e) => done({error: String(e)}));")
        css = wd.execute_async(fetch, "style.css")
        self.assertEqual(css["status"], 200)
        self.assertTrue(css["type"].startswith("text/css"), css)
        self.assertIn("default-src 'self'", css["csp"])
        js = wd.execute_async(fetch, "zentrill://app/page.js")
        self.assertTrue(js["type"].startswith("text/javascript"), js)
        self.assertIn("error", wd.execute_async(fetch, "missing.txt"))
        self.assertIn("error", wd.execute_async(fetch, "zentrill://app/../../etc/passwd"))
        # Nothing outside the program: a loopback server sees no connection from the page.
        with socket.socket() as srv:
            srv.bind(("127.0.0.1", 0))
            srv.listen(4)
            srv.settimeout(1.0)
            port = srv.getsockname()[1]
            self.assertIn("error", wd.execute_async(fetch, f"http://127.0.0.1:{port}/x"))
            wd.execute("const i = document.createElement('img'); i.src = arguments[0]; document.body.appendChild(i);",
                       f"http://127.0.0.1:{port}/img.png")
            with self.assertRaises(socket.timeout):
                srv.accept()
        self.assertIsNone(wd.execute("return window.inlineRan === undefined ? null : true;"))
        violations = wd.execute("return window.violations;")
        self.assertTrue(any(v.startswith("connect-src") for v in violations), violations)
        self.assertTrue(any(v.startswith("img-src") for v in violations), violations)

    def test_e_window_title_class_size_and_close_hides(self):
        desk = self.desk
        wins = d.wait_for(lambda: desk.windows("^Zentrill$"))
        self.assertEqual(len(wins), 1)
        self.assertIn('"zentrill", "zentrill"', desk.wm_class(wins[0]))
        geo = desk.window_geometry(wins[0])
        self.assertGreaterEqual(geo["WIDTH"], 560)
        self.assertGreaterEqual(geo["HEIGHT"], 520)
        desk.screenshot("shell-window.png")
        # Smaller than the minimum is refused.
        desk.run(["xdotool", "windowsize", "--sync", wins[0], "300", "200"])
        time.sleep(0.3)
        geo = desk.window_geometry(wins[0])
        self.assertGreaterEqual(geo["WIDTH"], 560)
        self.assertGreaterEqual(geo["HEIGHT"], 520)
        self.wd.execute("window.kept = 'state';")
        self.assertTrue(desk.close_window("Zentrill"), "window still shown")
        self.assertIn("hidden", self.output())
        self.assertTrue(d.alive(self.pid))
        self.assertEqual(self.wd.execute("return window.kept;"), "state")

    def test_f_message_box_waits_for_the_user(self):
        wd, desk = self.wd, self.desk
        wd.execute("window.box = 'open'; window.zentrill.call('Message', 'Careful Now', 'Something to read')"
                   ".then((v) => { window.box = v; });")
        wins = d.wait_for(lambda: desk.windows("^Careful Now$"))
        self.assertEqual(len(wins), 1)
        desk.screenshot("shell-box.png")
        self.assertEqual(wd.execute("return window.box;"), "open")
        desk.run(["xdotool", "windowactivate", "--sync", wins[0]])
        desk.run(["xdotool", "key", "Return"])
        self.assertTrue(d.wait_for(lambda: wd.execute("return window.box;") == "closed"))

    def test_g_file_dialog(self):
        wd, desk = self.wd, self.desk
        path = os.path.join(desk.dir, "chosen.txt")
        with open(path, "w") as f:
            f.write("x")
        wd.execute("window.file = 'open'; window.zentrill.call('OpenFile').then((v) => { window.file = v; });")
        wins = d.wait_for(lambda: desk.windows("Pick A File"), 15)
        self.assertTrue(wins)
        time.sleep(0.5)
        desk.run(["xdotool", "windowactivate", "--sync", wins[0]])
        desk.run(["xdotool", "key", "ctrl+l"])
        time.sleep(0.3)
        desk.run(["xdotool", "type", path])
        time.sleep(0.3)
        desk.screenshot("shell-file-dialog.png")
        desk.run(["xdotool", "key", "Return"])
        self.assertTrue(d.wait_for(lambda: wd.execute("return window.file;") == path, 10),
                        wd.execute("return window.file;"))

    def test_h_quit_while_a_dialog_is_open_ends_cleanly(self):
        wd, desk = self.wd, self.desk
        wd.execute("window.zentrill.call('Message', 'Left Open', 'never answered');")
        self.assertTrue(d.wait_for(lambda: desk.windows("^Left Open$")))
        helpers = d.descendants(self.pid)
        os.kill(self.pid, signal.SIGTERM)
        self.assertTrue(d.wait_for(lambda: not d.alive(self.pid), 10), "host still running")
        out = self.output()
        self.assertIn("shutdown", out)
        self.assertIn("ended", out)
        self.assertTrue(d.wait_for(lambda: not any(d.alive(p) for p in helpers), 10), "helpers left behind")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--page", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
