#!/usr/bin/env python3
"""Whole-process start-up and memory, the player beside a bare WebKitGTK window of the
same size and kind (bench/bare_window.c, built as build/bench/bench_bare_window):

  - start to first painted frame: from just before the program is started until the
    program's own stamp of the first frame that shows its page's content (the player:
    the main window's first draw after its page reports ready; the bare window: the
    first draw after its page's first animation frame). No WebDriver: the player is
    started directly with --automation, which honours QUELP_BENCH_PAINT_LOG;
  - proportional set size 3 s after the start (or 2 s after the first paint, if that
    comes later), summed over the process tree (the UI
    process and WebKit's web and network processes), from /proc/PID/smaps_rollup, with
    the private part beside it (and of that, the written part: private dirty) and
    the figures per process.

Each run starts both programs, each on a fresh private Xvfb desktop (the end-to-end
harness) with a fresh home, one after the other, alternating which goes first.

  python3 bench/startup.py [runs] [--mappings]      (after building build/quelp)

--mappings also prints, for the last run, the largest mappings by Pss of each process.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import QUELP, Desktop, wait_until  # noqa: E402
from procs import tree  # noqa: E402

BARE = os.environ.get("QUELP_BARE_WINDOW_BIN") or str(Path(QUELP).parent / "bench" / "bench_bare_window")
SAMPLE_AT = 3.0
# On a loaded machine the first paint can come later than that: memory is then read
# this long after it, so that both programs are read with their page up.
PAINT_SETTLE = 2.0


def paint_stamp(log, label):
    """The monotonic seconds of the first "painted LABEL" stamp in the paint log, or None."""
    try:
        for line in log.read_text().splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "painted" and parts[1] == label:
                return int(parts[2]) / 1e6
    except OSError:
        pass
    return None


def rollup(pid):
    """{field: KiB} of /proc/PID/smaps_rollup."""
    out = {}
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
            key, value = line.split(":", 1)
            out[key] = int(value.split()[0])
    except (OSError, ValueError):
        pass
    return out


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def kind(name, root_name):
    if name == root_name:
        return "ui"
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return name


def mappings(pid, top=12):
    """The largest mappings of one process by Pss: (KiB, private KiB, name)."""
    sums = {}
    current = None
    try:
        lines = Path(f"/proc/{pid}/smaps").read_text().splitlines()
    except OSError:
        return []
    for line in lines:
        head = line.split(None, 5)
        if head and "-" in head[0] and ":" not in head[0]:
            current = head[5].strip() if len(head) > 5 else "[anon]"
            sums.setdefault(current, [0, 0])
        elif current and line.startswith("Pss:"):
            sums[current][0] += int(line.split()[1])
        elif current and line.startswith(("Private_Clean:", "Private_Dirty:")):
            sums[current][1] += int(line.split()[1])
    rows = sorted(((p, q, name) for name, (p, q) in sums.items()), reverse=True)
    return rows[:top]


def one(binary, args, label, want_mappings):
    """(ms to first paint, {kind: (pss, private)} KiB, mapping rows) for one program."""
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        d = Desktop(Path(root))
        try:
            log = Path(root) / "paint.log"
            env = dict(d.env, QUELP_BENCH_PAINT_LOG=str(log))
            out = open(Path(root) / "program.log", "w")
            t0 = time.monotonic()
            p = subprocess.Popen([binary, *args], env=env, cwd=root, stdout=out, stderr=subprocess.STDOUT)
            d._procs.append(p)

            stamp = wait_until(lambda: paint_stamp(log, label), timeout=60, interval=0.02,
                               what=f"the first paint of {binary}")
            elapsed = (stamp - t0) * 1000
            time.sleep(max(0.0, max(t0 + SAMPLE_AT, stamp + PAINT_SETTLE) - time.monotonic()))
            root_name = comm(p.pid)
            per = {}
            rows = {}
            for pid in tree(p.pid):
                r = rollup(pid)
                k = kind(comm(pid), root_name)
                pss, private = r.get("Pss", 0), r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)
                old = per.get(k, (0, 0, 0))
                per[k] = (old[0] + pss, old[1] + private, old[2] + r.get("Private_Dirty", 0))
                if want_mappings:
                    rows[f"{k} {pid}"] = mappings(pid)
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            return elapsed, per, rows
        finally:
            d.close()


def mib(kib):
    return kib / 1024


def main():
    argv = [a for a in sys.argv[1:] if not a.startswith("--")]
    want_mappings = "--mappings" in sys.argv
    runs = int(argv[0]) if argv else 5
    programs = {"ours": (QUELP, ["--automation"], "main"), "bare": (BARE, [], "bare")}
    for name, (binary, _, _) in programs.items():
        if not os.access(binary, os.X_OK):
            sys.exit(f"{name}: {binary} is not built")
    results = {name: [] for name in programs}
    last_rows = {}
    for i in range(runs):
        order = ["ours", "bare"] if i % 2 == 0 else ["bare", "ours"]
        for name in order:
            binary, args, label = programs[name]
            elapsed, per, rows = one(binary, args, label, want_mappings and i == runs - 1)
            results[name].append((elapsed, per))
            if rows:
                last_rows[name] = rows

    def med(name, f):
        return statistics.median(f(r) for r in results[name])

    def ratio_line(title, f, unit, fmt):
        ours, bare = med("ours", f), med("bare", f)
        print(f"{title}: ours {fmt(ours)} {unit}, bare window {fmt(bare)} {unit}, ratio {ours / bare:.2f}")

    print(f"{runs} runs of each, interleaved (medians; other load on the machine hits both alike)")
    ratio_line("start to first painted frame", lambda r: r[0], "ms", lambda v: f"{v:.0f}")
    ratio_line("PSS 3 s after start, whole tree", lambda r: sum(v[0] for v in r[1].values()), "MiB",
               lambda v: f"{mib(v):.1f}")
    ratio_line("private 3 s after start, whole tree", lambda r: sum(v[1] for v in r[1].values()), "MiB",
               lambda v: f"{mib(v):.1f}")
    # Written memory only: the clean private pages are library code and data read from
    # disk that only this program maps, which the kernel can drop and read again.
    ratio_line("private dirty 3 s after start, whole tree", lambda r: sum(v[2] for v in r[1].values()), "MiB",
               lambda v: f"{mib(v):.1f}")
    kinds = sorted({k for rs in results.values() for r in rs for k in r[1]})
    for k in kinds:
        parts = []
        for name in programs:
            pss = med(name, lambda r: r[1].get(k, (0, 0, 0))[0])
            private = med(name, lambda r: r[1].get(k, (0, 0, 0))[1])
            parts.append(f"{name} {mib(pss):.1f} (private {mib(private):.1f})")
        print(f"  {k} process PSS MiB: " + ", ".join(parts))
    times = {name: [f"{r[0]:.0f}" for r in results[name]] for name in programs}
    print(f"  first paint per run, ms: ours {' '.join(times['ours'])}; bare {' '.join(times['bare'])}")
    for name, rows in last_rows.items():
        for proc, top in rows.items():
            print(f"\n{name} {proc}: largest mappings, Pss KiB / private KiB")
            for pss, private, mapping in top:
                print(f"  {pss:8d} {private:8d}  {mapping}")


if __name__ == "__main__":
    main()
