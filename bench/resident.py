#!/usr/bin/python3
"""The resident program and its settings-window process: what each costs and how fast the window comes.
    bench/resident.py [path/to/zentrill]        ($ZT_EXE, or build/zentrill)

1. Headless (-no-tray, no session bus, a scratch HOME): RSS and PSS after idling, and the libraries of
   a toolkit, web engine or media framework that ldd lists for the executable (there should be none).
2. Graphical run on a private desktop (Xvfb, session bus, openbox, a tray host): start to window
   mapped and painted; the memory of every process the program keeps with the window shown, then
   with it closed and its process gone after lingering (ZENTRILL_WINDOW_LINGER_MS).
3. The tray's "Settings..." with no window process (cold) and with the closed window's process
   still lingering (warm), three times each: click to window mapped and painted.
4. A second start with the same configuration while one runs: its exit status, how long it ran, and
   its start to the running program's window mapped.

"Mapped": xdotool finds the window shown (polled every 10 ms). The resident shows a window only
once its page has loaded. "Painted": the capture from which on the window's pixels, read from the
X server every ~15 ms for SETTLE seconds after it mapped, no longer change; the colours of that
picture are printed, a drawn page having hundreds.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop", "harness"))
import desktop as d  # noqa: E402

LINGER_MS = 2000
HEADLESS_IDLE = 5    # seconds before the headless figures
SETTLE = 1.5         # seconds of captures after the window mapped
REPEATS = 3
TOOLKIT_LIBS = re.compile(r"libgtk|libgdk-3|webkit|javascriptcore|libgst|libsoup")
WEB_PROCESSES = ("WebKitWebProces", "WebKitNetworkPr")


def memory_kb(pid):
    """(RSS, PSS) in KiB from smaps_rollup; None once the process is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            fields = {k.rstrip(":"): int(v) for k, v, *_ in (line.split() for line in f) if k in ("Rss:", "Pss:")}
        return fields["Rss"], fields["Pss"]
    except (OSError, KeyError):
        return None


def mib(kb):
    return f"{kb / 1024:.1f} MiB"


def print_family(label, pid):
    """RSS and PSS of `pid` and of every process below it, and their sums."""
    print(f"{label}:")
    total_rss = total_pss = 0
    for p in [pid] + d.descendants(pid):
        m = memory_kb(p)
        if m is None or not d.alive(p):
            continue
        total_rss += m[0]
        total_pss += m[1]
        print(f"  {d.name(p):<16} pid {p:<7} RSS {mib(m[0]):>10}  PSS {mib(m[1]):>10}")
    print(f"  {'sum':<16} {'':11} RSS {mib(total_rss):>10}  PSS {mib(total_pss):>10}")


class Screen:
    """Window pixels as the X server holds them (Xvfb composites nothing: what is on screen)."""

    def __init__(self, display):
        import gi
        gi.require_version("Gdk", "3.0")
        gi.require_version("GdkX11", "3.0")
        from gi.repository import Gdk, GdkX11
        self.gdk, self.x11 = Gdk, GdkX11
        self.display = Gdk.Display.open(display)

    def image(self, xid):
        self.display.error_trap_push()
        try:
            w = self.x11.X11Window.foreign_new_for_display(self.display, int(xid))
            pb = self.gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()) if w else None
            return None if pb is None else (pb.get_width(), pb.get_height(), pb.get_n_channels(),
                                            pb.get_rowstride(), bytes(pb.get_pixels()))
        finally:
            self.display.error_trap_pop_ignored()

    @staticmethod
    def colours(img):
        w, h, n, stride, px = img
        return len({px[y * stride + x * n:y * stride + x * n + 3] for y in range(h) for x in range(w)})


def window_timeline(desk, screen, t0, timeout=60):
    """Seconds from t0 to the window mapped and to it painted, the painted picture's colours, and a note
    when the picture was still changing at the end of the captures."""
    wins = d.wait_for(lambda: desk.windows("^Zentrill$"), timeout, step=0.01)
    mapped = time.monotonic() - t0
    if not wins:
        raise SystemExit("the window never showed")
    shots = []
    end = time.monotonic() + SETTLE
    while time.monotonic() < end:
        t = time.monotonic() - t0
        shots.append((t, screen.image(wins[0])))
        time.sleep(0.015)
    final = shots[-1][1]
    painted = None
    for t, img in shots:
        if img != final:
            painted = None
        elif painted is None:
            painted = t
    changing = " (still changing)" if shots[-2][1] != final else ""
    return mapped, painted, (Screen.colours(final) if final else 0), changing


def window_process(p):
    return [c for c in d.descendants(p.pid) if d.name(c) == "zentrill-window"]


def wait_window_process_gone(p):
    if not d.wait_for(lambda: not window_process(p), 60):
        raise SystemExit("the window process did not end")


def headless(exe):
    home = tempfile.mkdtemp(prefix="zentrill-bench-home-")
    try:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   DBUS_SESSION_BUS_ADDRESS="disabled:")
        env.pop("DISPLAY", None)
        p = subprocess.Popen([exe, "-no-tray", f"-port={d.free_port()}", f"-config={home}/config.json"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(HEADLESS_IDLE)
            if p.poll() is not None:
                raise SystemExit(f"the headless program ended with status {p.returncode}")
            rss, pss = memory_kb(p.pid)
            print(f"headless, {HEADLESS_IDLE} s after start: RSS {mib(rss)}, PSS {mib(pss)}")
        finally:
            p.terminate()
            p.wait(30)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    lines = [ln.strip() for ln in subprocess.run(["ldd", exe], capture_output=True, text=True).stdout.splitlines()]
    bad = [ln for ln in lines if TOOLKIT_LIBS.search(ln)]
    print(f"ldd {os.path.basename(exe)}: {len(lines)} libraries, toolkit/web/media ones: {len(bad) or 'none'}")
    for ln in bad:
        print(f"  {ln}")


def graphical(exe):
    desk = d.Desktop()
    try:
        screen = Screen(desk.env["DISPLAY"])
        config = os.path.join(desk.dir, "config.json")
        env = dict(desk.env, ZENTRILL_WINDOW_LINGER_MS=str(LINGER_MS))
        argv = [exe, f"-port={d.free_port()}", f"-config={config}"]
        t0 = time.monotonic()
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            tray = d.Tray(desk, p.pid)
            mapped, painted, colours, changing = window_timeline(desk, screen, t0)
            print(f"graphical start: window mapped {mapped:.3f} s, painted {painted:.3f} s{changing} "
                  f"({colours} colours)")
            d.wait_for(lambda: tray.name in desk.registrations(), 30)
            time.sleep(2)
            print_family("window shown", p.pid)
            web = [c for c in d.descendants(p.pid) if d.name(c) in WEB_PROCESSES]

            desk.close_window("Zentrill")
            t1 = time.monotonic()
            wait_window_process_gone(p)
            print(f"window closed: its process ended {time.monotonic() - t1:.2f} s later "
                  f"(lingering {LINGER_MS} ms)")
            time.sleep(1)
            print_family("window closed, its process gone", p.pid)
            left = [f"{d.name(w)} ({w})" for w in web if d.alive(w)]
            print(f"  web/network processes still running: {', '.join(left) or 'none'}")

            for kind in ("cold", "warm"):
                for i in range(REPEATS):
                    if kind == "cold":
                        wait_window_process_gone(p)
                    elif not window_process(p):
                        print(f"Settings... {kind} #{i + 1}: the window process had already ended")
                        continue
                    t = time.monotonic()
                    tray.click("Settings...")
                    mapped, painted, colours, changing = window_timeline(desk, screen, t)
                    print(f"Settings... {kind} #{i + 1}: mapped {mapped:.3f} s, painted {painted:.3f} s{changing} "
                          f"({colours} colours)")
                    desk.close_window("Zentrill")

            for state in ("window process ended", "window hidden, process lingering"):
                if state.startswith("window process ended"):
                    wait_window_process_gone(p)
                t = time.monotonic()
                second = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                status = second.wait(60)
                ran = time.monotonic() - t
                mapped, painted, colours, changing = window_timeline(desk, screen, t)
                print(f"second start, {state}: exit status {status} after {ran:.3f} s; window mapped {mapped:.3f} s, "
                      f"painted {painted:.3f} s{changing}")
                desk.close_window("Zentrill")

            tray.click("Quit Zentrill")
            print(f"tray Quit: exit status {p.wait(30)}")
        finally:
            d.stop(p)
    finally:
        desk.stop()


def main():
    default = os.environ.get("ZT_EXE", os.path.join(ROOT, "build", "zentrill"))
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default)
    if not os.access(exe, os.X_OK):
        raise SystemExit(f"missing {exe}: build it first")
    rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout
    print(f"{exe} at {rev.strip() or '?'}, {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}")
    headless(exe)
    graphical(exe)
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
