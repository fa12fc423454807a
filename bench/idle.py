"""See idle.sh."""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop", "harness"))
import desktop as d  # noqa: E402

TCK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def switches(pid):
    """Context switches of each thread of `pid` (each wake-up of a sleeping thread is one)."""
    counts = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/status") as f:
                counts[t] = sum(int(line.split()[1]) for line in f
                                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return counts


def woken(before, after):
    """Wake-ups between two samples. A thread that ended meanwhile takes its count with it, so the
    totals cannot simply be subtracted: only threads of the second sample count, from zero if new."""
    return sum(n - before.get(t, 0) for t, n in after.items())


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def measure(label, pid, seconds):
    helpers = d.descendants(pid)
    s0, c0 = switches(pid), cpu_ticks(pid)
    h0 = {h: cpu_ticks(h) for h in helpers}
    t0 = time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - t0
    s1, c1 = switches(pid), cpu_ticks(pid)
    print(f"{label}:")
    print(f"  zentrill: {woken(s0, s1) / dt:.2f} wake-ups/s, CPU {100.0 * (c1 - c0) / TCK / dt:.3f}% of a core, "
          f"RSS {rss_kb(pid) / 1024:.1f} MiB, {len(os.listdir(f'/proc/{pid}/task'))} threads")
    for h in helpers:
        try:
            print(f"  {name(h)} ({h}): CPU {100.0 * (cpu_ticks(h) - h0[h]) / TCK / dt:.3f}%, "
                  f"RSS {rss_kb(h) / 1024:.1f} MiB")
        except OSError:
            pass


def main():
    exe, seconds = os.path.abspath(sys.argv[1]), float(sys.argv[2])
    desk = d.Desktop()
    try:
        port = d.free_port()
        t0 = time.monotonic()
        p = subprocess.Popen([exe, f"-port={port}", f"-config={os.path.join(desk.dir, 'config.json')}"],
                             env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not d.wait_for(lambda: desk.windows("^Zentrill$"), 60, step=0.01):
            raise SystemExit("the window never showed")
        print(f"start to window shown: {time.monotonic() - t0:.2f} s")
        time.sleep(3)  # let the page settle
        measure(f"window shown, {seconds:.0f} s idle", p.pid, seconds)
        desk.close_window("Zentrill")
        d.wait_for(lambda: not desk.windows("^Zentrill$"))
        # A closed window's process ends after a minute: measure once it has, so the phase is the
        # resident alone rather than a mix of both.
        d.wait_for(lambda: not d.descendants(p.pid), 90)
        time.sleep(3)
        measure(f"window closed, its process ended, {seconds:.0f} s idle", p.pid, seconds)
        t1 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        status = p.wait(30)
        print(f"SIGTERM to exit: {time.monotonic() - t1:.2f} s, exit status {status}")
    finally:
        desk.stop()


if __name__ == "__main__":
    main()
