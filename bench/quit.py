#!/usr/bin/env python3
"""How long quitting takes while a deployment waits at its password prompt: an SSH deployment to a
host whose ssh (a stand-in first on PATH) asks for a password nobody gives. From the quit (the tray's
"Quit Zentrill", SIGTERM, SIGINT) to the end of the process, each way `rounds` times, and once with
nothing running for comparison. Under Xvfb with a private session bus, openbox and a tray host.
    /usr/bin/python3 bench/quit.py [rounds, default 3]     (the program: $ZT_EXE or build/zentrill)"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop", "harness"))
import desktop as d  # noqa: E402

STANDIN = """#!/bin/sh
# Asks for a password that never comes.
echo "$$" >> "$ZT_STANDIN_PIDS"
echo "$(whoami)@host's password: " >&2
exec sleep 600
"""
TARGET = {"type": "ssh", "host": "pwhost", "containerName": "", "containerUser": "", "distroName": "",
          "port": 0, "authToken": ""}
LIMIT = 60


def resident_call(tray, pid, op, *args):
    """A page operation sent to the program's bus object, as its window sends it."""
    daemon = tray.dbus.Interface(tray.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                 "org.freedesktop.DBus")
    for name in daemon.ListNames():
        if str(name).startswith("org.zentrill.Zentrill.Config_") and daemon.GetConnectionUnixProcessID(name) == pid:
            obj = tray.bus.get_object(name, "/org/zentrill/Zentrill")
            return json.loads(str(obj.Call(op, json.dumps(list(args)), dbus_interface="org.zentrill.Zentrill")))
    raise RuntimeError("the program's bus object is not there")


def one_quit(desk, exe, bindir, how, deploying):
    """Seconds from the quit to the end of the process, and its exit status."""
    run = tempfile.mkdtemp(dir=desk.dir)
    pids = os.path.join(run, "pids")
    env = dict(desk.env, PATH=bindir + ":" + os.environ["PATH"], TMPDIR=run, ZT_STANDIN_PIDS=pids)
    p = subprocess.Popen([exe, f"-port={d.free_port()}", f"-config={os.path.join(run, 'config.json')}"],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        tray = d.Tray(desk, p.pid)
        if not d.wait_for(lambda: desk.windows("^Zentrill$"), LIMIT) or \
                not d.wait_for(lambda: tray.name in desk.registrations(), LIMIT):
            raise SystemExit("the program did not start")
        if deploying:
            d.wait_for(lambda: resident_call(tray, p.pid, "GetServerStatus"), LIMIT)
            resident_call(tray, p.pid, "Deploy", TARGET)
            if not d.wait_for(lambda: os.path.exists(pids), LIMIT):
                raise SystemExit("the deployment never reached its password prompt")
            time.sleep(0.5)
        t0 = time.monotonic()
        if how == "tray":
            tray.click("Quit Zentrill")
        else:
            p.send_signal(how)
        try:
            status = p.wait(LIMIT)
        except subprocess.TimeoutExpired:
            return None, None
        return time.monotonic() - t0, status
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        if os.path.exists(pids):
            with open(pids) as f:
                for line in f:
                    try:
                        os.killpg(int(line), signal.SIGKILL)
                    except (ProcessLookupError, PermissionError, ValueError):
                        pass


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    exe = os.path.abspath(os.environ.get("ZT_EXE", os.path.join(HERE, "..", "build", "zentrill")))
    desk = d.Desktop()
    try:
        bindir = os.path.join(desk.dir, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "ssh"), "w") as f:
            f.write(STANDIN)
        os.chmod(os.path.join(bindir, "ssh"), 0o755)
        cases = [("nothing running, SIGTERM", signal.SIGTERM, False)] + [
            (f"deployment at its password prompt, {label}", how, True)
            for label, how in (("tray", "tray"), ("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT))]
        for label, how, deploying in cases:
            times, statuses = [], set()
            for _ in range(rounds):
                t, status = one_quit(desk, exe, bindir, how, deploying)
                if t is None:
                    print(f"{label}: still running {LIMIT} s after the quit")
                    break
                times.append(t)
                statuses.add(status)
            if times:
                print(f"{label}: quit to exit median {statistics.median(times):.2f} s, max {max(times):.2f} s "
                      f"({', '.join(f'{t:.2f}' for t in times)}), exit status {sorted(statuses)}")
    finally:
        desk.stop()


if __name__ == "__main__":
    main()
