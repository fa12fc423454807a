"""Real desktop parts for the window and tray tests, started and stopped by the tests themselves:
an Xvfb display of its own (picked by Xvfb), a private session bus, openbox as window manager, a
StatusNotifierWatcher (watcher.py), WebKitWebDriver, and helpers to look at X windows."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
# The system's Python, which has the D-Bus and GLib bindings (python3-dbus, python3-gi).
PYTHON = "/usr/bin/python3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


def stop(proc, sig=signal.SIGTERM, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Desktop:
    """Xvfb + session bus (+ openbox, + watcher). Everything it starts is stopped by stop()."""

    def __init__(self, wm=True, watcher=True):
        self.dir = tempfile.mkdtemp(prefix="zentrill-desktop-")
        self.procs = []
        self.watcher = None
        try:
            self._start(wm, watcher)
        except BaseException:
            self.stop()
            raise

    def _start(self, wm, watcher):
        run = os.path.join(self.dir, "run")
        home = os.path.join(self.dir, "home")
        os.makedirs(run, mode=0o700)
        os.makedirs(home)
        self.env = dict(os.environ)
        for k in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "ZENTRILL_WEBDRIVER"):
            self.env.pop(k, None)
        self.env.update(XDG_RUNTIME_DIR=run, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        NO_AT_BRIDGE="1", GTK_A11Y="none")
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        num = b""
        while not num.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                raise RuntimeError("Xvfb did not start")
            num += c
        os.close(r)
        self.env["DISPLAY"] = ":" + num.decode().strip()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, env=self.env)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        if wm:
            self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for(lambda: "openbox" in self.run(["wmctrl", "-m"]).lower(), 10)
        self.watcher_log = os.path.join(self.dir, "watcher.log")
        if watcher:
            self.start_watcher()

    def start_watcher(self):
        out = open(os.path.join(self.dir, "watcher.out"), "w")
        self.watcher = subprocess.Popen([PYTHON, os.path.join(HERE, "watcher.py"), self.watcher_log],
                                        env=self.env, stdout=subprocess.PIPE, stderr=out, text=True)
        if self.watcher.stdout.readline().strip() != "ready":
            raise RuntimeError("watcher did not start")

    def registrations(self):
        try:
            with open(self.watcher_log) as f:
                return [line.split()[0] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def run(self, argv, check=False):
        p = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
        if check and p.returncode != 0:
            raise RuntimeError(f"{argv}: {p.stderr}")
        return p.stdout

    # --- X windows ---
    def windows(self, name, visible=True):
        """X window ids whose title matches `name` (a regular expression), mapped ones only by default."""
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", name]
        return [w for w in self.run(argv).split() if w]

    def window_geometry(self, wid):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", wid])
        return {k: int(v) for k, v in (line.split("=") for line in out.split() if "=" in line) if v.isdigit()}

    def wm_class(self, wid):
        return self.run(["xprop", "-id", wid, "WM_CLASS"])

    def close_window(self, title):
        """Closes the shown window titled exactly `title` as a user does, through the window manager;
        true once it is no longer shown (the request is repeated while the window manager is busy)."""
        for _ in range(5):
            wins = self.windows(f"^{title}$")
            if not wins:
                return True
            for w in wins:
                self.run(["wmctrl", "-i", "-c", w])
            if wait_for(lambda: not self.windows(f"^{title}$"), 4):
                return True
        return False

    def dismiss(self, title, key="Escape"):
        """Presses `key` in the shown window titled exactly `title` once the window manager has made
        it active, as a user does (Escape cancels a dialog); true once it is no longer shown."""
        for _ in range(5):
            wins = self.windows(f"^{title}$")
            if not wins:
                return True
            self.run(["xdotool", "windowactivate", "--sync", wins[0]])
            self.run(["xdotool", "key", key])
            if wait_for(lambda: not self.windows(f"^{title}$"), 4):
                return True
        return False

    def screenshot(self, name):
        """A picture of the whole screen, kept in $ZT_SHOTS (when set) for a person to look at."""
        folder = os.environ.get("ZT_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            self.run(["import", "-window", "root", os.path.join(folder, name)])

    def stop(self):
        stop(self.watcher)
        for p in reversed(self.procs):
            stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)


class WebDriver:
    """WebKitWebDriver on a free port, and one session that drives the program `launcher` starts."""

    def __init__(self, desktop, launcher):
        self.port = free_port()
        self.log = open(os.path.join(desktop.dir, "webdriver.log"), "w")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=desktop.env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            if not wait_for(self._up, 15):
                raise RuntimeError("WebKitWebDriver did not start")
            caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": launcher, "args": []}}}}
            r = self.request("POST", "/session", caps, timeout=180)
            self.session = r["value"]["sessionId"]
        except BaseException:
            self.close()
            raise

    def _up(self):
        try:
            urllib.request.urlopen(self.base + "/status", timeout=1).read()
            return True
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode()}") from None

    def s(self, method, path, body=None, timeout=30):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """`script` ends by calling arguments[arguments.length - 1] with its result."""
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def call(self, op, *args):
        """window.zentrill.call(op, ...args) in the page: {"ok": result} or {"error": message}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.zentrill.call(arguments[0], ...arguments[1])"
            "  .then((v) => done({ok: v === undefined ? null : v}),"
            "        (e) => done({error: e instanceof Error ? e.message : 'not an Error: ' + String(e)}));",
            op, list(args))

    def title(self):
        return self.s("GET", "/title")

    def close(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
        stop(self.proc)
        self.log.close()


def write_launcher(path, exe, args, env, output, pidfile, statusfile=None):
    """A script WebKitWebDriver starts: exports `env`, notes its pid and runs the program with its
    output going to `output`. With `statusfile`, the program runs as a child whose exit status
    (128 + the signal when one ended it) is written there, since its parent is not the test."""
    lines = ["#!/bin/sh"]
    for k, v in env.items():
        lines.append(f"export {k}='{v}'")
    quoted = " ".join("'" + a + "'" for a in [exe] + list(args))
    if statusfile:
        lines.append(f"sh -c 'echo $$ > \"$0\"; exec \"$@\"' '{pidfile}' {quoted} > '{output}' 2>&1")
        lines.append(f"echo $? > '{statusfile}'")
    else:
        lines.append(f"echo $$ > '{pidfile}'")
        lines.append(f"exec {quoted} > '{output}' 2>&1")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


def read_text(path):
    """The file's text, stripped; empty while it does not exist yet."""
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


def descendants(pid):
    """Process ids below `pid` (children, grandchildren...)."""
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in kids.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def name(pid):
    """The process's short name (its comm), "" once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Tray:
    """The program's tray item as a tray host sees it (dbus-python on the desktop's bus)."""

    def __init__(self, desktop, pid):
        import dbus
        self.dbus = dbus
        self.bus = dbus.bus.BusConnection(desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        self.name = f"org.kde.StatusNotifierItem-{pid}-1"

    def prop(self, name):
        obj = self.bus.get_object(self.name, "/StatusNotifierItem")
        return self.dbus.Interface(obj, "org.freedesktop.DBus.Properties").Get("org.kde.StatusNotifierItem", name)

    def menu(self):
        """[(id, properties)] of the top-level entries."""
        obj = self.bus.get_object(self.name, "/MenuBar")
        _, (_, _, children) = self.dbus.Interface(obj, "com.canonical.dbusmenu").GetLayout(0, -1, [])
        return [(int(c[0]), {str(k): v for k, v in c[1].items()}) for c in children]

    def labels(self):
        """The entries a tray host shows: hidden ones left out, separators as "-"."""
        return [str(p.get("label", "-" if p.get("type") == "separator" else "")) for _, p in self.menu()
                if p.get("visible", True)]

    def entry(self, label):
        for i, p in self.menu():
            if p.get("label") == label:
                return i, p
        return None, None

    def click(self, label):
        i, _ = self.entry(label)
        obj = self.bus.get_object(self.name, "/MenuBar")
        self.dbus.Interface(obj, "com.canonical.dbusmenu").Event(
            i, "clicked", self.dbus.Int32(0, variant_level=1), self.dbus.UInt32(0))

    def present(self):
        try:
            return bool(self.bus.name_has_owner(self.name))
        except Exception:
            return False
