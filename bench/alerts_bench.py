#!/usr/bin/env python3
"""Alert path figures for the headless program, against a PulseAudio null sink and dunst:

  1. event to sound: time from sending POST /notify to the first non-silent frame that the sound
     server plays (read from a recording of the null sink's monitor);
  2. /notify answer latency with sound and notification on (p50, p99);
  3. idle CPU of the process over 30 s after a sound has played.

Usage: bench/alerts_bench.py [path/to/zentrill] [--idle-seconds N]
Starts everything it uses itself (tests/alerts/harness/*.sh) and stops it by pid at the end.
"""
import argparse
import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.path.join(ROOT, "tests", "alerts", "harness")
RATE = 44100
FRAME = 4  # s16le stereo


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def script_env(out):
    env = {}
    for line in out.splitlines():
        if "=" in line and " " not in line:
            k, v = line.split("=", 1)
            env[k] = v
    return env


def start_sound_and_desktop(work, pids):
    """PulseAudio with its null sink, and dunst on a private bus and display, in folders of `work`;
    their pids go to `pids` for the caller to stop. Answers the environment to run the program in."""
    os.makedirs(f"{work}/a")
    os.makedirs(f"{work}/d")
    env = dict(os.environ)
    env.update(script_env(subprocess.check_output([f"{HARNESS}/audio.sh", "start", f"{work}/a"], text=True)))
    pids += [read_pid(f"{work}/a/{n}.pid") for n in ("keep", "pulse")]
    desk = subprocess.check_output([f"{HARNESS}/desktop.sh", "start", f"{work}/d"], text=True, env=env)
    pids += [read_pid(f"{work}/d/{n}.pid") for n in ("dunst", "bus", "xvfb")]
    env.update(script_env(desk))
    return env


def wait_listening(port, seconds):
    """Whether something accepts connections on the port within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def stop(pid):
    if pid <= 0:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(300):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            pass
        time.sleep(0.01)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except OSError:
        return 0


def post(port, body, token=""):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["ZENTRILL_TOKEN"] = token
    c.request("POST", "/notify", body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="?", default=os.path.join(ROOT, "build", "zentrill"))
    ap.add_argument("--idle-seconds", type=float, default=30)
    ap.add_argument("--onsets", type=int, default=30)
    ap.add_argument("--requests", type=int, default=200)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="zentrill-bench-")
    pids = []
    rec = zt = None
    try:
        env = start_sound_and_desktop(work, pids)
        env["XDG_CONFIG_HOME"] = f"{work}/xdg"

        port = free_port()
        zt = subprocess.Popen([args.exe, "-no-tray", "-port", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port, 20)
        # A first start stores an access token, which events must then carry.
        cfg_path = f"{work}/xdg/zentrill/config.json"
        with open(cfg_path) as f:
            cfg = json.load(f)
        token = cfg.get("authToken", "")
        # Every event here is to sound: no gap between one project's sounds (the program reads the
        # file again at the next event).
        cfg["soundGapSeconds"] = 0
        with open(cfg_path + ".new", "w") as f:
            json.dump(cfg, f)
        os.replace(cfg_path + ".new", cfg_path)

        # 1. Event to sound. The recording's clock: sample n was played at t0 + n / RATE, with t0
        # estimated near each event as the earliest (poll time - samples so far) over the polls
        # of the second around it (the two clocks drift apart by a few ms over a minute).
        # The null sink's monitor only runs while something plays: a silent stream keeps it going
        # so that the first event is measured on the same clock.
        keep = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
                                 "/dev/zero"], env=env, stderr=subprocess.DEVNULL)
        pids.append(keep.pid)
        raw = f"{work}/heard.raw"
        rec = subprocess.Popen(["parec", "-d", "nullout.monitor", "--format=s16le", f"--rate={RATE}", "--channels=2",
                                "--latency-msec=5"], stdout=open(raw, "wb"), env=env)
        polls = []

        def poll():
            now = time.monotonic()
            n = os.path.getsize(raw) // FRAME
            if n > 0:
                polls.append((now, now - n / RATE))

        deadline = time.monotonic() + 10
        while not polls and time.monotonic() < deadline:
            poll()
            time.sleep(0.002)
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            poll()
            time.sleep(0.002)
        sends, answers = [], []
        body = json.dumps({"event_name": "stop", "project": "bench", "message": "Done"})
        for k in range(args.onsets + 1):
            sends.append(time.monotonic())
            status, _ = post(port, body, token)
            if status != 200:
                sys.exit(f"/notify answered {status}")
            answers.append((time.monotonic() - sends[-1]) * 1000)
            # stop.wav lasts 0.18 s: each onset stands alone. After the first event (which opens
            # the output) the sound server gets 2 s to settle its new client.
            end = time.monotonic() + (2.0 if k == 0 else 0.6)
            while time.monotonic() < end:
                poll()
                time.sleep(0.002)
        stop(rec.pid)
        rec = None
        with open(raw, "rb") as f:
            data = f.read()
        left = [struct.unpack_from("<h", data, i)[0] for i in range(0, len(data) - FRAME + 1, FRAME)]
        # Each event's delay stays with that event: None where no clock estimate was near it or
        # nothing was heard within a second of it.
        heard_after = []
        for t in sends:
            delay = None
            near = [est for at, est in polls if t - 0.5 <= at <= t + 0.5]
            if near:
                t0 = min(near)
                start = max(0, int((t - t0) * RATE) - RATE // 100)
                for i in range(start, min(len(left), start + RATE)):
                    if abs(left[i]) > 200:
                        delay = (t0 + i / RATE - t) * 1000
                        break
            heard_after.append(delay)
        print("per event (ms, to first heard frame / to answer; - where no frame was found):",
              " ".join(("-" if d is None else f"{d:.1f}") + f"/{a:.1f}" for d, a in zip(heard_after, answers)))
        # The first event records the project (a config write) and opens the output.
        first, first_answer = heard_after[0], answers[0]
        delays = [d for d in heard_after[1:] if d is not None]
        missed = len(heard_after) - 1 - len(delays)

        # 2. Answer latency with sound and notification on.
        lat = []
        for _ in range(args.requests):
            a = time.perf_counter()
            status, _ = post(port, body, token)
            lat.append((time.perf_counter() - a) * 1000)
            if status != 200:
                sys.exit(f"/notify answered {status}")

        # 3. Idle CPU after the last sound has ended.
        time.sleep(1.0)
        c0, w0 = cpu_seconds(zt.pid), time.monotonic()
        time.sleep(args.idle_seconds)
        c1, w1 = cpu_seconds(zt.pid), time.monotonic()

        heard = "no frame found" if first is None else f"first frame heard after {first:.1f} ms"
        print(f"first event (records the project, opens the output): answered in {first_answer:.1f} ms, {heard}")
        if delays:
            print(f"event to first heard frame: n={len(delays)} p50={pct(delays, 50):.1f} ms "
                  f"p99={pct(delays, 99):.1f} ms max={max(delays):.1f} ms (target < 150 ms; resolution about 2 ms, "
                  f"as the null sink renders small blocks ahead of its clock)")
        if missed or not delays:
            print(f"event to first heard frame: no frame found for {missed} of {len(heard_after) - 1} later events")
        print(f"/notify answer, sound and notification on: n={len(lat)} p50={pct(lat, 50):.2f} ms "
              f"p99={pct(lat, 99):.2f} ms")
        print(f"idle CPU over {w1 - w0:.0f} s after playback: {100 * (c1 - c0) / (w1 - w0):.3f}% of one core "
              f"(target < 0.5%)")
    finally:
        if rec:
            stop(rec.pid)
        if zt:
            stop(zt.pid)
        for p in reversed(pids):
            stop(p)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
