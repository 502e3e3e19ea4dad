#!/usr/bin/env python3
"""Starting with a large state.json: the peak memory of the player's own process
(VmHWM, the UI process; the page's web process is reported beside it) above that of
an empty start, against the file's size, and whether a restart keeps every list,
the queue and the settings.

For each size the file holds that many entries in all, in two shapes, each with a
few settings away from their defaults: "lists", an inactive list of half of them
and the active list of a quarter, which the queue mirrors (stored again as
`entries`); and "queue", every entry in the queue and no lists (the start makes
the list that mirrors it). Each start runs the real
program on a fresh private Xvfb desktop with a fresh home; it is read once the
main window has painted and the process has gone quiet, then ended with SIGTERM,
whose exit save writes the file again. That file is started once more and ended
the same way, and both written files must hold what the first one held.

  python3 bench/state_start.py [entries ...]   (after building build/quelp; default 100000 800000)
  QUELP_BENCH_SHAPES=queue python3 bench/state_start.py ...   (one shape only)
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import QUELP, Desktop, wait_until  # noqa: E402
from procs import tree  # noqa: E402

SETTINGS = {"volume": 0.7, "balance": 0.25, "shuffle": True, "repeat": True, "visual": 2, "grip": 130,
            "round": True, "lang": "en", "eq_on": True, "eq_preamp": -3.5}
KEPT = ("entries", "current", "library", "active", *SETTINGS)


def entry(i, album):
    # The title is the file's name, as the start's title pass gives a file it cannot read.
    return {"path": f"/home/u/m/{album}/{i // 12}/Utwór {i}.flac", "title": f"Utwór {i}",
            "duration": 180.25 + i % 300, "source": "local"}


SHAPES = ("lists", "queue")


def state_text(total, shape):
    if shape == "queue":
        record = {"entries": [entry(i, "a") for i in range(total)], "current": 3}
    else:
        active = [entry(i, "a") for i in range(total // 4)]
        other = [entry(i, "b") for i in range(total - 2 * len(active))]
        record = {"entries": active, "current": 3}
    record.update(SETTINGS)
    record["eq_bands"] = [1.5, -2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 3.0, 4.5]
    if shape == "lists":
        record["library"] = [{"id": 1, "name": "Wszystko", "entries": other, "children": []},
                             {"id": 2, "name": "Bieżąca", "entries": active, "children": []}]
        record["active"] = 2
    return json.dumps(record, indent=2, ensure_ascii=False)


def status_kib(pid, key):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def painted(log):
    try:
        return any(line.startswith("painted main ") for line in log.read_text().splitlines())
    except OSError:
        return False


def quiet(pid, samples):
    """True once the process used no CPU over the last second."""
    samples.append(cpu_ticks(pid))
    return len(samples) > 4 and samples[-1] is not None and samples[-1] == samples[-5]


def one_start(state):
    """(seconds to the first paint, UI peak KiB, web peaks KiB, the file the exit save wrote)."""
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        d = Desktop(Path(root))
        try:
            if state is not None:
                d.config_dir.mkdir(parents=True, exist_ok=True)
                (d.config_dir / "state.json").write_text(state)
            log = Path(root) / "paint.log"
            env = dict(d.env, QUELP_BENCH_PAINT_LOG=str(log))
            with open(Path(root) / "program.log", "w") as out:
                t0 = time.monotonic()
                p = subprocess.Popen([QUELP, "--automation"], env=env, cwd=root, stdout=out,
                                     stderr=subprocess.STDOUT)
            d._procs.append(p)
            wait_until(lambda: painted(log), timeout=300, interval=0.05, what="the first paint")
            first_paint = time.monotonic() - t0
            samples = []
            wait_until(lambda: quiet(p.pid, samples), timeout=300, interval=0.25, what="a quiet process")
            ui = status_kib(p.pid, "VmHWM")
            web = [status_kib(pid, "VmHWM") for pid in tree(p.pid) if pid != p.pid]
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=300)
            written = (d.config_dir / "state.json").read_text() if state is not None else None
            broken = sorted(x.name for x in d.config_dir.glob("state.json.broken*")) if state is not None else []
            if broken:
                sys.exit(f"the start set the file aside: {broken}")
            return first_paint, ui, web, written
        finally:
            d.close()


def kept(original, written, what, shape):
    """Exits unless `written` holds what `original` held. A queue-only file whose
    queue and the list the start makes to mirror it would pass the state file's
    bound is kept as it was, and the run says so."""
    if shape == "queue" and written == original:
        print(f"  {what} kept the file as it was: with the list that mirrors its queue it would pass the bound")
        return
    a, b = json.loads(original), json.loads(written)
    keys = KEPT if shape == "lists" else [k for k in KEPT if k not in ("library", "active")]
    lost = [k for k in keys if a.get(k) != b.get(k)]
    if shape == "queue":
        # The start keeps the queue in a list of its own, which mirrors it.
        lists = b.get("library") or []
        if len(lists) != 1 or lists[0].get("entries") != a["entries"] or b.get("active") != lists[0].get("id"):
            lost.append("the list that mirrors the queue")
    if lost:
        sys.exit(f"{what} lost {', '.join(lost)}")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 800_000]
    if not os.access(QUELP, os.X_OK):
        sys.exit(f"{QUELP} is not built")
    _, empty_ui, empty_web, _ = one_start(None)
    print(f"empty start: UI process peak {empty_ui / 1024:.1f} MiB, web processes {sum(empty_web) / 1024:.1f} MiB")
    shapes = [x for x in os.environ.get("QUELP_BENCH_SHAPES", ",".join(SHAPES)).split(",") if x]
    for total in sizes:
        for shape in shapes:
            text = state_text(total, shape)
            size = len(text.encode())
            first_paint, ui, web, written = one_start(text)
            kept(text, written, "the exit save", shape)
            _, _, _, again = one_start(written)
            kept(text, again, "the restart", shape)
            above = (ui - empty_ui) * 1024
            print(f"{total} entries as {shape}, file {size / 2**20:.1f} MiB: first paint {first_paint:.1f} s, "
                  f"UI peak {ui / 1024:.1f} MiB, {above / 2**20:.1f} MiB above the empty start = "
                  f"{above / size:.2f}x the file (goal at most 4x); web processes {sum(web) / 1024:.1f} MiB; "
                  f"restart kept every list, the queue and the settings")


if __name__ == "__main__":
    main()
