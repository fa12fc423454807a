#!/usr/bin/env python3
"""How long the headless program takes to end after SIGTERM, against a PulseAudio null sink and
dunst on a private bus and display (tests/alerts/harness/*.sh, started here and stopped by pid):

  idle          started, listening, nothing sent (1 s after it listens);
  sound ended   one event (its sound and notification) 2 s before the signal;
  sound playing one event 0.3 s before the signal, its sound (pre_compact.wav, 1.6 s) still playing.

From the signal to the end of the process (waitpid), `rounds` times each; median and max in ms.

Usage: bench/stop.py [path/to/zentrill] [--rounds N]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alerts_bench import ROOT, free_port, post, start_sound_and_desktop, stop, wait_listening  # noqa: E402

CASES = [("idle", None, 1.0), ("sound ended", "stop", 2.0), ("sound playing", "pre_compact", 0.3)]


def one_stop(exe, env, work, event, pause):
    """Milliseconds from SIGTERM to the end of the process, and its exit status."""
    home = tempfile.mkdtemp(dir=work)
    port = free_port()
    run_env = dict(env, XDG_CONFIG_HOME=f"{home}/xdg", XDG_STATE_HOME=f"{home}/state")
    p = subprocess.Popen([exe, "-no-tray", "-port", str(port)], env=run_env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(port, 20):
            raise SystemExit("the program did not listen")
        if event:
            with open(f"{home}/xdg/zentrill/config.json") as f:
                token = json.load(f).get("authToken", "")
            status, _ = post(port, json.dumps({"event_name": event, "project": "bench", "message": "m"}), token)
            if status != 200:
                raise SystemExit(f"/notify answered {status}")
        time.sleep(pause)
        t0 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        code = p.wait(timeout=30)
        return (time.monotonic() - t0) * 1000, code
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="?", default=os.environ.get("ZT_EXE", os.path.join(ROOT, "build", "zentrill")))
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="zentrill-bench-")
    pids = []
    try:
        env = start_sound_and_desktop(work, pids)
        print(f"program: {args.exe}")
        print(f"{'case':<14} {'median ms':>10} {'max ms':>8}  exit statuses")
        for name, event, pause in CASES:
            times, codes = [], []
            for _ in range(args.rounds):
                ms, code = one_stop(args.exe, env, work, event, pause)
                times.append(ms)
                codes.append(code)
            print(f"{name:<14} {statistics.median(times):>10.0f} {max(times):>8.0f}  {sorted(set(codes))}")
    finally:
        for pid in pids:
            stop(pid)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
