#!/usr/bin/env python3
"""How long a secondary window takes to show its page the first time it is opened.

The player runs under automation on a private Xvfb desktop (the end-to-end harness)
with QUELP_BENCH_PAINT_LOG set: once a window's page reports ready, the window's next
draw is stamped there (the first frame that shows the page). Each secondary window
is opened once from the main page by its own command, and timed from just before the
command is sent (time.monotonic, the clock of the stamps) until that stamp: the
window's build, its web process, the page's load and start-up and the first paint.

Beside it, in the same run and interleaved, the references: a bare WebKitGTK window
(bench/bare_window.c) from its start to its first painted frame, the floor for a
fresh web view with a trivial page on this machine; and a second such window that
the same bare program opens once its first has painted, from just before it is made
to its first painted frame, the floor for a window opened later in a running program
(its own new web process included, as for the player's windows).

  python3 bench/window_open.py [runs]      (default 3; after building build/quelp)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Desktop, wait_until  # noqa: E402
from startup import BARE, one, paint_stamp  # noqa: E402

# label -> the command that opens it from the main page
OPENERS = {
    "playlist": "playlist_toggle",
    "library": "library_toggle",
    "lyrics": "lyrics_toggle",
    "equalizer": "eq_toggle",
    "turntable": "turntable_toggle",
    "options": "options_show",
}


def open_each(root):
    """{label: ms from the command to the first painted frame of its page}."""
    log = root / "paint.log"
    d = Desktop(root / "desk")
    try:
        s = d.driver(extra_env={"QUELP_BENCH_PAINT_LOG": str(log)})
        wait_until(lambda: paint_stamp(log, "main"), timeout=60, what="the main window's first paint")
        out = {}
        for label, command in OPENERS.items():
            time.sleep(0.5)  # the previous window's start-up settles
            t0 = time.monotonic()
            ok, value = s.invoke(command)
            if not ok:
                raise RuntimeError(f"{command}: {value}")
            painted = wait_until(lambda: paint_stamp(log, label), timeout=60, interval=0.01,
                                 what=f"the first paint of {label}")
            out[label] = (painted - t0) * 1000
        return out
    finally:
        d.close()


def bare_second():
    """ms from the bare program's making of its second window to that window's first paint."""
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        d = Desktop(Path(root))
        try:
            log = Path(root) / "paint.log"
            env = dict(d.env, QUELP_BENCH_PAINT_LOG=str(log))
            p = subprocess.Popen([BARE, "--second"], env=env, cwd=root, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            d._procs.append(p)
            painted = wait_until(lambda: paint_stamp(log, "second"), timeout=60, interval=0.02,
                                 what="the bare program's second window")
            made = next(int(line.split()[2]) / 1e6 for line in log.read_text().splitlines()
                        if line.startswith("second bare "))
            p.terminate()
            p.wait(timeout=10)
            return (painted - made) * 1000
        finally:
            d.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    if not os.access(BARE, os.X_OK):
        sys.exit(f"{BARE} is not built")
    print(f"first opening of each secondary window, {runs} runs ({os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at start)")
    ours = {label: [] for label in OPENERS}
    bare = []
    second = []
    for i in range(runs):
        second.append(bare_second())
        with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
            if i % 2:
                bare.append(one(BARE, [], "bare", False)[0])
            for label, ms in open_each(Path(root)).items():
                ours[label].append(ms)
            if not i % 2:
                bare.append(one(BARE, [], "bare", False)[0])
    for label, values in ours.items():
        print(f"  {label:<10} median {statistics.median(values):6.0f} ms   runs: "
              + " ".join(f"{v:.0f}" for v in values))
    print(f"  bare window, start to first paint: median {statistics.median(bare):.0f} ms   runs: "
          + " ".join(f"{v:.0f}" for v in bare))
    print(f"  bare program's second window, made to first paint: median {statistics.median(second):.0f} ms"
          "   runs: " + " ".join(f"{v:.0f}" for v in second))
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
