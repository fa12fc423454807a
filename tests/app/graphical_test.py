#!/usr/bin/env python3
"""The real program's graphical run under Xvfb with a private session bus, openbox and a
StatusNotifierWatcher of the test's own: the tray and its menu, the settings window and the page's
bridge to App (through WebKitWebDriver), the quit paths and their exit status, a quit while
deployments, listings and downloads still run or a notification service does not answer, the start at
login, a busy port, a tray host that starts late, the GNOME tray-extension warning and a display that
cannot be opened; the window's own process (ended a while after its window closed, started again for
the window or a dialog, ended with the program) and a second start with the same configuration.
    graphical_test.py --exe PATH/zentrill"""
import argparse
import contextlib
import glob
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "harness"))
import desktop as d  # noqa: E402

ARGS = None
# Start-up under the sanitizers on a busy machine is slow; these are limits, not measurements.
START = 60
QUIT = 10
# A closed window's process lingers this long in the tests that wait for it to end (milliseconds).
SHORT_LINGER = "1500"
WINDOW_PROGRAM = "zentrill-window"
WEB_HELPERS = ("WebKitWebProces", "WebKitNetworkPr")


def instance_name(config_path):
    """The bus name of the resident using `config_path`: FNV-1a 64 of its normalized absolute path."""
    h = 0xcbf29ce484222325
    for b in os.path.normpath(os.path.abspath(config_path)).encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"org.zentrill.Zentrill.Config_{h:016x}"


def health(port):
    """/health's HTTP status on `port`, None when nothing answers there."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def residents(config_path):
    """Pids of the zentrill processes started with -config=`config_path`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) == "zentrill" and f"-config={config_path}" in argv and d.alive(int(pid)):
            found.append(int(pid))
    return found


class ResidentCall(threading.Thread):
    """Call(op, args_json) on a resident's bus object, on a thread of its own since an operation
    that opens a dialog answers only once the dialog is closed. `result` or `error` once done."""

    def __init__(self, desk, config, op, args="[]"):
        super().__init__(daemon=True)
        self.address = desk.env["DBUS_SESSION_BUS_ADDRESS"]
        self.name = instance_name(config)
        self.op, self.args = op, args
        self.result = self.error = None
        self.start()

    def run(self):
        import dbus
        bus = dbus.bus.BusConnection(self.address)
        try:
            obj = bus.get_object(self.name, "/org/zentrill/Zentrill", introspect=False)
            self.result = str(obj.Call(self.op, self.args, dbus_interface="org.zentrill.Zentrill", timeout=600))
        except dbus.DBusException as e:
            self.error = e
        finally:
            bus.close()

    def done(self):
        return not self.is_alive()


class Program:
    """zentrill started by the test (or by WebKitWebDriver, then `webdriver` is set)."""

    def __init__(self, desk, extra_env=None, args=(), webdriver=False, port=None, exe=None):
        self.desk = desk
        self.dir = os.path.join(desk.dir, f"run-{time.monotonic_ns()}")
        os.makedirs(self.dir)
        self.config = os.path.join(self.dir, "config.json")
        self.port = port or d.free_port()
        self.out = os.path.join(self.dir, "out")
        argv = [exe or ARGS.exe, "-debug", f"-port={self.port}", f"-config={self.config}"] + list(args)
        # Each run its own activity record: one run's waiting projects would show in the next's tray.
        extra_env = {"XDG_STATE_HOME": os.path.join(self.dir, "state"), **(extra_env or {})}
        env = dict(desk.env)
        env.update(extra_env)
        self.proc = None
        self.wd = None
        self.status = None
        if webdriver:
            pidfile = os.path.join(self.dir, "pid")
            self.status = os.path.join(self.dir, "status")
            extra = dict(extra_env)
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

    def window_processes(self):
        """The settings-window processes this resident runs."""
        return [c for c in d.descendants(self.pid) if d.name(c) == WINDOW_PROGRAM]

    def health(self):
        return health(self.port)

    def wait_exit(self, timeout=QUIT):
        """Exit status (None when still running); under WebKitWebDriver the launcher's record of it
        (128 + the signal when one ended the program)."""
        if self.proc:
            try:
                return self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                return None

        text = d.wait_for(lambda: d.read_text(self.status), timeout)
        return int(text) if text else None

    # A case of a table ends its program before the next starts, whose windows would be taken for its own.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def resident(self):
        """The bus name of the program's own object (the one its window calls), once it is there."""
        daemon = self.tray.dbus.Interface(self.tray.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                          "org.freedesktop.DBus")
        for name in daemon.ListNames():
            if str(name).startswith("org.zentrill.Zentrill.Config_") and daemon.GetConnectionUnixProcessID(name) == self.pid:
                return str(name)
        return None

    def call(self, op, *args):
        """A page operation, sent to the program as its window sends it: the result (an error raises)."""
        name = d.wait_for(self.resident, START)
        obj = self.tray.bus.get_object(name, "/org/zentrill/Zentrill")
        return json.loads(str(obj.Call(op, json.dumps(list(args)), dbus_interface="org.zentrill.Zentrill")))

    def start_call(self, op, *args):
        """The same, left running in a process of its own (gdbus), for an operation that waits."""
        name = d.wait_for(self.resident, START)
        return subprocess.Popen(["gdbus", "call", "--session", "--timeout", "600", "--dest", name,
                                 "--object-path", "/org/zentrill/Zentrill", "--method", "org.zentrill.Zentrill.Call",
                                 op, json.dumps(list(args))],
                                env=self.desk.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def stop(self):
        if self.wd:
            self.wd.close()
        # The window process and WebKit's go with the resident; waited for, since a window still on
        # screen would be taken for the next program's.
        below = d.descendants(self.pid)
        if d.alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        if self.proc:
            self.proc.wait()
        if not d.wait_for(lambda: not any(d.alive(c) for c in below), QUIT):
            for c in filter(d.alive, below):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(c, signal.SIGKILL)


SILENT_NOTIFICATIONS = """
import sys
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Unanswering(dbus.service.Object):
    held = []

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("ok", "error"))
    def Notify(self, app, replaces, icon, title, body, actions, hints, timeout, ok, error):
        self.held.append(ok)
        with open(sys.argv[1], "a") as f:
            f.write(title + "\\n")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
Unanswering(bus, "/org/freedesktop/Notifications")
print("ready", flush=True)
GLib.MainLoop().run()
"""


# A notification service that records every Notify call (a JSON line each) and, asked on its test
# interface, emits ActionInvoked as a service does when the user clicks.
RECORDING_NOTIFICATIONS = """
import json
import sys
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Recording(dbus.service.Object):
    last = 0

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, title, body, actions, hints, timeout):
        Recording.last = int(replaces) or Recording.last + 1
        with open(sys.argv[1], "a") as f:
            f.write(json.dumps({"id": Recording.last, "replaces": int(replaces), "title": str(title),
                                "body": str(body), "actions": [str(a) for a in actions],
                                "urgency": int(hints.get("urgency", -1))}) + "\\n")
        return Recording.last

    @dbus.service.signal("org.freedesktop.Notifications", signature="us")
    def ActionInvoked(self, id, key):
        pass

    @dbus.service.method("org.zentrill.Test", in_signature="us")
    def Invoke(self, id, key):
        self.ActionInvoked(id, key)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
Recording(bus, "/org/freedesktop/Notifications")
print("ready", flush=True)
GLib.MainLoop().run()
"""


def post_event(port, token):
    """A hook's event, as the hooks send it; its answer does not matter here."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/notify", json.dumps({"event_name": "stop", "project": "p", "message": "done"}),
                     {"Content-Type": "application/json", "ZENTRILL_TOKEN": token})
        conn.getresponse().read()
    except OSError:
        pass
    finally:
        conn.close()


def read_pids(path):
    try:
        with open(path) as f:
            return [int(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class WindowPage:
    """The few WebDriver verbs the window's deploy dialog needs."""
    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def __init__(self, wd):
        self.wd = wd

    def all(self, css):
        return [e[self.ELEMENT] for e in self.wd.s("POST", "/elements", {"using": "css selector", "value": css})]

    def one(self, css):
        found = self.all(css)
        if not found:
            raise AssertionError(f"nothing matches {css}")
        return found[0]

    def click(self, el):
        self.wd.s("POST", f"/element/{el}/click", {})

    def type(self, el, text):
        self.wd.s("POST", f"/element/{el}/value", {"text": text})

    def prop(self, el, name):
        return self.wd.s("GET", f"/element/{el}/property/{name}")

    def texts(self, css):
        return self.wd.execute("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText);", css)


class SilentServer:
    """A repository address whose server takes the request and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/index.json"
        self.asked = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.asked.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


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
        self.assertEqual(len(p.window_processes()), 1, "no settings-window process seen")
        if how == "tray":
            p.tray.click("Quit Zentrill")
        else:
            os.kill(p.pid, how)
        self.assertEqual(p.wait_exit(), 0, p.output()[-2000:])
        self.assertTrue(d.wait_for(lambda: not any(d.alive(h) for h in helpers), QUIT), "helper processes left behind")
        # The window process was asked to end, and did so of itself.
        self.assertIn("Settings window: ended (status 0)", p.output())
        self.assertNotIn("did not end; killing it", p.output())
        for mark in ("Sanitizer", "runtime error:"):
            self.assertNotIn(mark, p.output())

    def scratch(self):
        path = os.path.join(self.desk.dir, f"tmp-{time.monotonic_ns()}")
        os.makedirs(path)
        return path

    def deploy_in_the_window(self, p, host):
        """The tray's "Deploy Hooks...", then the dialog's SSH host and Deploy, until it connects."""
        page = WindowPage(p.wd)
        p.tray.click("Deploy Hooks...")
        self.assertTrue(d.wait_for(lambda: page.all('[role="dialog"][aria-label="Deploy Hooks"]'), START))
        page.click(page.one('input[value="ssh"]'))
        page.type(page.one('input[name="address"]'), host)
        button = page.one('[aria-label="Deploy Hooks"] .form-buttons button.accent')
        self.assertTrue(d.wait_for(lambda: page.prop(button, "disabled") is False, 10), "Deploy stays disabled")
        page.click(button)
        self.assertTrue(d.wait_for(lambda: f"Connecting to {host}..." in page.texts(".log-line"), START),
                        page.texts(".log-line"))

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
        self.assertEqual(p.tray.labels(), [f"Listening on 0.0.0.0:{p.port}", "-", "Sounds", "Mute for 1 Hour",
                                           "Mute Until Tomorrow", "-", "Settings...", "Deploy Hooks...", "-",
                                           "Quit Zentrill"])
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

    def test_second_launch_shows_the_running_window_and_leaves(self):
        # (case, the first run's environment, the second start's own arguments, what it says, whether
        #  the window shows again, window processes the first run started in all)
        shown = "Zentrill is already running; its settings window is shown."
        cases = [
            ("window hidden", {}, [], shown, True, 1),
            ("window process ended", {"ZENTRILL_WINDOW_LINGER_MS": SHORT_LINGER}, [], shown, True, 2),
            ("without a tray", {}, ["-no-tray"], "Zentrill is already running with this configuration.", False, 1),
        ]
        for case, env, args, message, shows, starts in cases:
            with self.subTest(case), self.start(extra_env=env) as p:
                self.assertTrue(p.wait_window(), p.output())
                self.assertTrue(p.wait_tray(), p.output())
                self.assertTrue(self.desk.close_window("Zentrill"))
                if env:
                    self.assertTrue(d.wait_for(lambda: not p.window_processes(), START), p.output())
                registered = len(self.desk.registrations())
                # On a port of its own, so that a server it started would be seen.
                other_port = d.free_port()
                second = subprocess.Popen([ARGS.exe, "-debug", f"-port={other_port}", f"-config={p.config}"] + args,
                                          env=self.desk.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    _, said = second.communicate(timeout=START)
                except subprocess.TimeoutExpired:
                    answers = health(other_port)
                    second.kill()
                    self.fail(f"the second start kept running (its port answers {answers}): {second.communicate()[1]}")
                self.assertEqual(second.returncode, 0, said)
                self.assertIn(message, said)
                for line in ("Config loaded", "no configuration at", "Server listening", "listening on", "Settings window",
                             "Tray:"):
                    self.assertNotIn(line, said)
                if shows:
                    self.assertTrue(p.wait_window(), p.output())
                else:
                    time.sleep(2)
                    self.assertEqual(self.desk.windows("^Zentrill$"), [])
                # Still one resident, one tray item and one server for this configuration.
                self.assertEqual(residents(p.config), [p.pid])
                self.assertEqual(self.desk.registrations()[registered:], [])
                self.assertTrue(p.tray.present())
                self.assertEqual(p.health(), 200)
                self.assertIsNone(health(other_port))
                self.assertEqual(len(p.window_processes()), 1)
                self.assertEqual(p.output().count("Settings window: started"), starts, p.output())

    def test_closed_window_process_lingers_then_ends(self):
        # (lingering time from the environment, whether the window process has ended a few seconds
        #  after its window closed)
        for linger, ends in ((SHORT_LINGER, True), (None, False)):
            env = {"ZENTRILL_WINDOW_LINGER_MS": linger} if linger else {}
            with self.subTest(linger=linger or "default"), self.start(extra_env=env) as p:
                self.assertTrue(p.wait_window(), p.output())
                self.assertTrue(p.wait_tray(), p.output())
                first = p.window_processes()
                self.assertEqual(len(first), 1)
                web = d.descendants(first[0])
                self.assertTrue(set(WEB_HELPERS) <= {d.name(h) for h in web}, [d.name(h) for h in web])
                self.assertTrue(self.desk.close_window("Zentrill"))
                if ends:
                    # Reaped by the resident too, which says how it ended.
                    def gone():
                        return not any(d.alive(x) for x in first + web) and not d.descendants(p.pid)
                    self.assertTrue(d.wait_for(gone, START), p.output())
                    self.assertTrue(d.wait_for(lambda: "Settings window: ended (status 0)" in p.output(), QUIT),
                                    p.output())
                else:
                    time.sleep(4)  # well past the short lingering time
                    self.assertTrue(all(d.alive(x) for x in first + web), p.output())
                # The resident goes on without it.
                self.assertTrue(d.alive(p.pid))
                self.assertEqual(p.health(), 200)
                p.tray.click("Settings...")
                self.assertTrue(p.wait_window(), p.output())
                again = p.window_processes()
                self.assertEqual(len(again), 1)
                self.assertEqual(again != first, ends, (first, again))

    def test_window_process_ends_on_a_stop_signal(self):
        # What the resident sends a window process that has not reported yet, and what the window
        # process gets when the resident dies: it must not inherit the resident's blocked signals.
        p = self.start()
        self.assertTrue(p.wait_window(), p.output())
        self.assertTrue(p.wait_tray(), p.output())
        first = p.window_processes()
        self.assertEqual(len(first), 1)
        os.kill(first[0], signal.SIGTERM)
        self.assertTrue(d.wait_for(lambda: not p.window_processes(), QUIT), p.output())
        self.assertTrue(d.wait_for(lambda: "Settings window: ended (status 143)" in p.output(), QUIT), p.output())
        # The resident goes on, and the window comes back.
        self.assertEqual(p.health(), 200)
        p.tray.click("Settings...")
        self.assertTrue(p.wait_window(), p.output())
        self.assertNotEqual(p.window_processes(), first)

    def test_dialog_asked_for_without_a_window_process_starts_one(self):
        p = self.start(extra_env={"ZENTRILL_WINDOW_LINGER_MS": SHORT_LINGER})
        self.assertTrue(p.wait_window(), p.output())
        self.assertTrue(self.desk.close_window("Zentrill"))
        self.assertTrue(d.wait_for(lambda: not p.window_processes(), START), p.output())
        with open(p.config) as f:
            before = json.load(f)

        call = ResidentCall(self.desk, p.config, "ImportPack")
        dialogs = d.wait_for(lambda: self.desk.windows("^Import Sound Pack$"), START)
        self.assertEqual(len(dialogs), 1, p.output())
        self.assertEqual(len(p.window_processes()), 1)
        self.assertFalse(call.done(), f"answered with the dialog still open: {call.result} {call.error}")
        self.assertTrue(self.desk.dismiss("Import Sound Pack"), "dialog not cancelled")
        self.assertTrue(d.wait_for(call.done, QUIT), "the call did not return once its dialog was cancelled")
        self.assertIsNone(call.error)
        self.assertEqual(call.result, "null")
        with open(p.config) as f:
            self.assertEqual(json.load(f), before)
        # With the dialog answered nothing holds the process: it ends as after a closed window.
        self.assertTrue(d.wait_for(lambda: not p.window_processes(), START), p.output())
        self.assertTrue(d.alive(p.pid))

    def test_quit_ends_the_window_process_in_each_of_its_states(self):
        for state in ("shown", "hidden", "dialog open", "ended"):
            env = {"ZENTRILL_WINDOW_LINGER_MS": SHORT_LINGER} if state == "ended" else {}
            with self.subTest(state=state), self.start(extra_env=env) as p:
                self.assertTrue(p.wait_window(), p.output())
                self.assertTrue(p.wait_tray(), p.output())
                call = None
                if state in ("hidden", "ended"):
                    self.assertTrue(self.desk.close_window("Zentrill"))
                if state == "ended":
                    self.assertTrue(d.wait_for(lambda: not p.window_processes(), START), p.output())
                if state == "dialog open":
                    call = ResidentCall(self.desk, p.config, "ImportPack")
                    self.assertTrue(d.wait_for(lambda: self.desk.windows("^Import Sound Pack$"), START), p.output())
                self.assertEqual(len(p.window_processes()), 0 if state == "ended" else 1)
                helpers = d.descendants(p.pid)
                p.tray.click("Quit Zentrill")
                self.assertEqual(p.wait_exit(), 0, p.output()[-2000:])
                self.assertTrue(d.wait_for(lambda: not any(d.alive(h) for h in helpers), QUIT), "processes left behind")
                out = p.output()
                # One window process over the run, which ended of itself with status 0 (at quit, or
                # after lingering).
                self.assertEqual(out.count("Settings window: started"), 1, out)
                self.assertEqual(out.count("Settings window: ended (status 0)"), 1, out)
                self.assertNotIn("did not end; killing it", out)
                if call:
                    self.assertTrue(d.wait_for(call.done, QUIT), "the dialog's call never returned")

    def test_quit_ends_running_deployments_listings_and_downloads(self):
        """An SSH host whose ssh waits at its password prompt and a repository that never answers:
        a deployment and a listing held at the prompt and a repository refresh under way end with
        the program, whichever way it quits, and leave neither processes nor staging folders."""
        bindir = os.path.join(self.desk.dir, "password-ssh")
        os.makedirs(bindir, exist_ok=True)
        with open(os.path.join(bindir, "ssh"), "w") as f:
            f.write("#!/bin/sh\n"
                    "# Asks for a password that never comes: notes itself and the prompt it waits in.\n"
                    "echo \"$$\" >> \"$ZT_STANDIN_PIDS\"\n"
                    "echo \"$(whoami)@host's password: \" >&2\n"
                    "sleep 600 &\n"
                    "echo \"$!\" >> \"$ZT_STANDIN_PIDS\"\n"
                    "wait\n")
        os.chmod(os.path.join(bindir, "ssh"), 0o755)
        target = {"type": "ssh", "host": "pwhost", "containerName": "", "containerUser": "", "distroName": "",
                  "port": 0, "authToken": ""}
        # Through the window: the deployment from its deploy dialog and the other calls from its
        # page, as a user makes them (the exit status is the launcher's to see, not the test's).
        for how, through_window in (("tray", False), (signal.SIGTERM, False), (signal.SIGINT, False), ("tray", True)):
            with self.subTest(how=how, through_window=through_window):
                silent = SilentServer()
                self.addCleanup(silent.close)
                tmp = self.scratch()
                pids_file = tmp + ".pids"
                self.addCleanup(lambda f=pids_file: [kill_group(pid) for pid in read_pids(f)])
                p = self.start(extra_env={"PATH": bindir + ":" + os.environ["PATH"], "TMPDIR": tmp,
                                          "ZT_STANDIN_PIDS": pids_file}, webdriver=through_window)
                self.assertTrue(p.wait_window(), p.output())
                self.assertTrue(p.wait_tray(), p.output())
                self.assertIsNone(p.call("UpdateConfig", {"repositoryURLs": [silent.url]}))
                calls = []
                if through_window:
                    self.deploy_in_the_window(p, "pwhost")
                    p.wd.execute("for (const op of [['ListContainers', 'pwhost'], ['RefreshRepository']])"
                                 "  window.zentrill.call(...op);")
                else:
                    self.assertIsNone(p.call("Deploy", target))
                    calls = [p.start_call("ListContainers", "pwhost"), p.start_call("RefreshRepository")]
                # Held: both ssh calls (and the prompt each waits in), the staging folder made, the
                # repository asked.
                self.assertTrue(d.wait_for(lambda: len(read_pids(pids_file)) == 4, START), p.output()[-2000:])
                self.assertTrue(glob.glob(os.path.join(tmp, "zentrill-deploy-*")), os.listdir(tmp))
                self.assertTrue(silent.asked.wait(START))
                held = read_pids(pids_file)
                self.assertTrue(all(d.alive(pid) for pid in held))
                for c in calls:
                    self.assertIsNone(c.poll(), "a held call ended before the quit")
                if through_window:
                    self.desk.screenshot("app-quit-during-deployment.png")

                self.assert_quits_cleanly(p, how)
                # Each of them ended on the quit's cancel, none was left to the time limit.
                self.assertNotIn("Quit: work still running", p.output())
                self.assertTrue(d.wait_for(lambda: not any(d.alive(pid) for pid in held), QUIT),
                                "ssh or its prompt left running")
                self.assertEqual(glob.glob(os.path.join(tmp, "zentrill-*")), [])
                answers = []
                for c in calls:
                    try:
                        answers.append(c.communicate(timeout=QUIT)[0])
                    except subprocess.TimeoutExpired:
                        c.kill()
                        c.communicate()
                        self.fail("a page call still waits after the program ended")
                if calls:
                    # The listing failed (answered with its error, or dropped with the program's
                    # connection); a refresh answers null whatever its indexes did.
                    self.assertNotEqual(calls[0].returncode, 0, answers[0])

    def test_quit_ends_at_its_limit_while_the_notification_service_does_not_answer(self):
        """A hook event and the page's test notification wait on a notification service that takes
        calls and never answers (each for 5 s): nothing cancels such a call, so the quit ends the
        program at its limit, with status 0, instead of waiting for them."""
        log = os.path.join(self.desk.dir, f"notify-{time.monotonic_ns()}.log")
        svc = subprocess.Popen([d.PYTHON, "-c", SILENT_NOTIFICATIONS, log], env=self.desk.env,
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (d.stop(svc), svc.stdout.close()))
        self.assertEqual(svc.stdout.readline().strip(), "ready")
        p = self.start()
        self.assertTrue(p.wait_window(), p.output())
        self.assertTrue(p.wait_tray(), p.output())
        token = p.call("GetConfig")["authToken"]
        event = threading.Thread(target=post_event, args=(p.port, token), daemon=True)
        event.start()
        call = p.start_call("SendTestNotification")
        self.addCleanup(lambda: (call.kill(), call.communicate()))
        self.assertTrue(d.wait_for(lambda: os.path.exists(log) and len(open(log).readlines()) == 2, START))
        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait_exit(QUIT), 0, p.output()[-2000:])
        self.assertIn("Quit: work still running after 2500 ms; ending without it", p.output())

    def test_notifications_replace_count_carry_urgency_and_a_click_opens_the_settings_window(self):
        """Against a recording notification service: a project's events replace its notification and
        are counted, a permission request is critical, the actions go along; the service's click on a
        notification whose hook told no terminal brings the settings window back."""
        log = os.path.join(self.desk.dir, f"notify-{time.monotonic_ns()}.log")
        svc = subprocess.Popen([d.PYTHON, "-c", RECORDING_NOTIFICATIONS, log], env=self.desk.env,
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (d.stop(svc), svc.stdout.close()))
        self.assertEqual(svc.stdout.readline().strip(), "ready")
        p = self.start(extra_env={"ZENTRILL_WINDOW_LINGER_MS": SHORT_LINGER})
        self.assertTrue(p.wait_window(), p.output())
        self.assertTrue(p.wait_tray(), p.output())
        token = p.call("GetConfig")["authToken"]
        p.call("UpdateConfig", {"soundsEnabled": False})

        def send(event, project):
            conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
            conn.request("POST", "/notify", json.dumps({"event_name": event, "project": project, "message": "m"}),
                         {"Content-Type": "application/json", "ZENTRILL_TOKEN": token})
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()

        def calls():
            text = d.read_text(log) or ""
            return [json.loads(line) for line in text.splitlines() if line.strip()]

        for event, project in (("stop", "api"), ("stop", "api"), ("permission_prompt", "web"), ("question", "api")):
            send(event, project)
        self.assertTrue(d.wait_for(lambda: len(calls()) == 4, START), calls())
        got = [(c["replaces"], c["title"], c["body"], c["urgency"]) for c in calls()]
        first = calls()[0]["id"]
        self.assertEqual(got, [(0, "api", "Stop: m", 1), (first, "api", "2 events \u00b7 Stop: m", 1),
                               (0, "web", "Permission Prompt: m", 2), (first, "api", "3 events \u00b7 Question: m", 1)])
        for c in calls():
            self.assertEqual(c["actions"], ["default", "Open", "mute-project", "Mute Project for 1 Hour"])

        # The window closed and its process gone: the click brings it back.
        self.assertTrue(self.desk.close_window("Zentrill"))
        self.assertTrue(d.wait_for(lambda: not p.window_processes() and not self.desk.windows("^Zentrill$"), START),
                        p.output())
        service = p.tray.bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        service.Invoke(p.tray.dbus.UInt32(first), "default", dbus_interface="org.zentrill.Test")
        self.assertTrue(p.wait_window(), p.output())

    def test_background_start_shows_the_tray_alone_unless_no_tray_host_runs(self):
        for watcher in (True, False):
            with self.subTest(watcher=watcher):
                if not watcher:
                    d.stop(self.desk.watcher)
                    self.desk.watcher = None
                try:
                    p = self.start(args=["-background"])
                    if watcher:
                        self.assertTrue(p.wait_tray(), p.output())
                        self.assertTrue(d.wait_for(lambda: "registered with the tray host" in p.output(), START))
                        # The login start: the tray only. Its window comes when asked for.
                        time.sleep(3)
                        self.assertEqual(self.desk.windows("^Zentrill$"), [])
                        self.assertNotIn("Settings window: started", p.output())
                        self.desk.screenshot("app-login-start.png")
                        p.tray.click("Settings...")
                        self.assertTrue(p.wait_window(), p.output())
                    else:
                        # Without a tray host the program would be invisible: the window shows.
                        self.assertTrue(p.wait_window(), p.output())
                    self.assert_quits_cleanly(p, signal.SIGTERM)
                finally:
                    if self.desk.watcher is None:
                        self.desk.start_watcher()

    def test_start_at_login_names_the_installed_program_after_it_was_replaced(self):
        installed = os.path.join(self.desk.dir, f"installed-{time.monotonic_ns()}")
        os.makedirs(installed)
        exe = os.path.join(installed, "zentrill")
        for name in ("zentrill", "zentrill-window"):
            shutil.copy2(os.path.join(os.path.dirname(ARGS.exe), name), os.path.join(installed, name))
        entry = os.path.join(self.desk.env["XDG_CONFIG_HOME"], "autostart", "zentrill.desktop")
        self.addCleanup(lambda: os.path.exists(entry) and os.unlink(entry))
        p = self.start(exe=exe)
        self.assertTrue(p.wait_window(), p.output())
        # A package upgrade: a new file renamed over the running program's.
        shutil.copy2(ARGS.exe, exe + ".new")
        os.rename(exe + ".new", exe)
        self.assertTrue(os.readlink(f"/proc/{p.pid}/exe").endswith(" (deleted)"))
        self.assertIsNone(p.call("SetAutoStart", True))
        with open(entry) as f:
            lines = f.read().splitlines()
        self.assertIn(f"Exec={exe} -background", lines)
        self.assertTrue(p.call("IsAutoStartEnabled"))
        self.assert_quits_cleanly(p, signal.SIGTERM)

    def test_signal_before_the_window_exists_still_quits(self):
        p = self.start()
        # Once the configuration is loaded the stop signals are held for the program; the window
        # and the tray come much later.
        # (A first start: "no configuration at …: using defaults".)
        self.assertTrue(d.wait_for(lambda: "no configuration at " + p.config in p.output(), START))
        self.assertEqual(self.desk.windows("^Zentrill$"), [])
        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait_exit(START), 0, p.output())
        self.assertNotIn("did not end; killing it", p.output())

    def test_busy_port_keeps_running_with_not_running_status(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 0))
            s.listen(1)
            p = self.start(port=s.getsockname()[1])
            self.assertTrue(p.wait_tray(), p.output())
            self.assertEqual(p.tray.labels()[0], "Not running")
            self.assertTrue(p.wait_window(), p.output())
            self.assertIn(f"Warning: server start failed: listen on 0.0.0.0:{s.getsockname()[1]}: ", p.output())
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
        self.assertIn("Failed to start the settings window: cannot open display: use -no-tray to run without a window "
                      "(DISPLAY=:65000)", p.output())


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
