#!/usr/bin/env python3
"""A burst of events from one project against the headless program, dunst and a PulseAudio null
sink: N events a second, each sent on its own thread at its moment, for each length of burst.
Prints per burst: notifications dunst shows and was sent (Notify calls), sounds started and heard,
and the /notify answer times. The program runs with its defaults (grouping on, 2 s sound gap).

Usage: bench/quiet_bench.py [path/to/zentrill] [--rate 100] [--seconds 1 3]
Starts everything it uses itself (tests/alerts/harness/*.sh) and stops it by pid at the end.
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alerts_bench import FRAME, RATE, ROOT, free_port, pct, post, start_sound_and_desktop, stop  # noqa: E402


def onsets(data, apart_s=0.4):
    """Start times (s) of the sounds in a recording: loud stretches apart by more than `apart_s` of quiet."""
    starts, last, apart = [], None, int(apart_s * RATE)
    for i in range(0, len(data) - FRAME + 1, FRAME):
        if abs(struct.unpack_from("<h", data, i)[0]) > 300:
            k = i // FRAME
            if last is None or k - last > apart:
                starts.append(k / RATE)
            last = k
    return starts


def dunstctl(env, *args):
    return subprocess.run(["dunstctl", *args], env=env, capture_output=True, text=True).stdout.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="?", default=os.path.join(ROOT, "build", "zentrill"))
    ap.add_argument("--rate", type=int, default=100, help="events a second")
    ap.add_argument("--seconds", type=float, nargs="+", default=[1, 3])
    ap.add_argument("--spans", action="store_true", help="print when each sound was heard in its recording")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="zentrill-quiet-bench-")
    pids = []
    zt = None
    try:
        env = start_sound_and_desktop(work, pids)
        env["XDG_CONFIG_HOME"] = f"{work}/xdg"
        port = free_port()
        log = f"{work}/zentrill.log"
        zt = subprocess.Popen([args.exe, "-no-tray", "-debug", "-port", str(port)], env=env,
                              stdout=open(log, "w"), stderr=subprocess.STDOUT)
        for _ in range(200):
            if os.path.exists(f"{work}/xdg/zentrill/config.json"):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        with open(f"{work}/xdg/zentrill/config.json") as f:
            token = json.load(f).get("authToken", "")
        # The null sink's monitor runs only while something plays: a silent stream keeps its clock
        # going, so that sounds seconds apart stay apart in the recording.
        keep = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
                                 "/dev/zero"], env=env, stderr=subprocess.DEVNULL)
        pids.append(keep.pid)
        # The output is opened by a first event of another project, long before the bursts.
        post(port, json.dumps({"event_name": "start", "project": "warm-up"}), token)
        time.sleep(2.5)
        dunstctl(env, "close-all")

        print(f"{'burst':>8} {'events':>7} {'shown':>6} {'made':>5} {'Notify':>7} {'started':>8} {'heard':>6} "
              f"{'p50 ms':>7} {'p99 ms':>7} {'max ms':>7}")
        for k, seconds in enumerate(args.seconds):
            project = f"burst-{k}"
            count = int(round(args.rate * seconds))
            with open(log) as f:
                before = f.read()
            history_before = int(dunstctl(env, "count", "history") or 0)
            raw = f"{work}/heard-{k}.raw"
            rec = subprocess.Popen(["parec", "-d", "nullout.monitor", "--format=s16le", f"--rate={RATE}",
                                    "--channels=2"], stdout=open(raw, "wb"), env=env)
            # The recorder is live once bytes flow, which can take a couple of seconds.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and os.path.getsize(raw) == 0:
                time.sleep(0.01)
            time.sleep(0.5)
            lat = [0.0] * count
            body = json.dumps({"event_name": "stop", "project": project, "message": "Done"})

            def send(i, at):
                time.sleep(max(0.0, at - time.monotonic()))
                a = time.perf_counter()
                status, _ = post(port, body, token)
                lat[i] = (time.perf_counter() - a) * 1000 if status == 200 else float("nan")

            t0 = time.monotonic() + 0.1
            threads = [threading.Thread(target=send, args=(i, t0 + i / args.rate)) for i in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            time.sleep(1.0)
            stop(rec.pid)
            shown = int(dunstctl(env, "count", "displayed") or 0)
            dunstctl(env, "close-all")
            time.sleep(0.2)
            made = int(dunstctl(env, "count", "history") or 0) - history_before
            with open(log) as f:
                new = f.read()[len(before):]
            with open(raw, "rb") as f:
                starts = onsets(f.read())
            heard = len(starts)
            ok = [x for x in lat if x == x]
            print(f"{seconds:>7g}s {count:>7} {shown:>6} {made:>5} {new.count('[notify] sent:'):>7} "
                  f"{new.count('[sound] playing'):>8} {heard:>6} {pct(ok, 50):>7.1f} {pct(ok, 99):>7.1f} {max(ok):>7.1f}"
                  + ("" if len(ok) == count else f"  ({count - len(ok)} not answered 200)")
                  + (f"  heard at {', '.join(f'{t:.2f}' for t in starts)} s of {len(lat) / args.rate + 2.5:.1f}"
                     if args.spans else ""))
        print("shown: notifications dunst displays after the burst; made: notifications it created (its history "
              "after closing them); Notify: calls the program made; started: sounds the program started; heard: "
              "sounds in the null sink's recording (loud stretches 0.4 s apart)")
    finally:
        if zt:
            stop(zt.pid)
        for p in reversed(pids):
            stop(p)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
