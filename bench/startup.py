#!/usr/bin/env python3
"""Whole-process start-up: time from launching the player until the main page has
reported window_ready, and the resident memory of the player and its web processes
at that moment. Runs on a private Xvfb desktop (the end-to-end harness).

  python3 bench/startup.py [runs]      (after building build/quelp)
"""
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import QUELP, Desktop  # noqa: E402
from procs import player_pid  # noqa: E402


def rss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = []
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                stat = (p / "stat").read_text()
                ppid = int(stat.rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if ppid == pid:
                out.append(int(p.name))
    return out


def one_run():
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        d = Desktop(Path(root))
        try:
            t0 = time.monotonic()
            d.driver()
            elapsed = time.monotonic() - t0
            pid = player_pid(QUELP, d)
            tree = [pid] + children(pid) if pid else []
            rss = {p: rss_kib(p) for p in tree}
            return elapsed, rss.get(pid, 0), sum(rss.values())
        finally:
            d.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    results = [one_run() for _ in range(runs)]
    times = [r[0] for r in results]
    print(f"start to window_ready of main: median {statistics.median(times) * 1000:.0f} ms "
          f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}, {runs} runs; includes WebDriver's launch)")
    print(f"resident memory then: player {statistics.median(r[1] for r in results) / 1024:.1f} MiB, "
          f"player + web processes {statistics.median(r[2] for r in results) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
