#!/usr/bin/env python3
"""GUI-thread CPU of the player while the main window is dragged at 60 moves a second
with three windows docked to it (the playlist below it, the equaliser below the
playlist, the library to its right), with a 10,000-entry queue and with an empty one.

Two ways of dragging:
  - "title bar": the pointer pressed on the main window's title bar, moved at 60 steps a
    second and released, the way a user drags; the window manager (openbox) tells the
    window where it went only at the end of its own move, so few move events arrive;
  - "moves": the drag bracketed by the title bar's commands, the main window moved by the
    window manager 60 times a second, so every move reaches the docking code.

The GUI thread is the process's main thread; its CPU time is read from
/proc/PID/task/PID/stat. Runs on a private 1920x1080 Xvfb desktop (the end-to-end
harness). Goal: under 10 % of one core.

  python3 bench/window_drag_cpu.py [seconds]      (default 10; after building build/quelp)
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import QUELP, Desktop, wait_until  # noqa: E402
from procs import player_pid  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
RATE = 60
# WebKit keeps a core busy for several seconds after a page first loads.
STARTUP_SETTLE = 10.0


def gui_ticks(pid):
    text = Path(f"/proc/{pid}/task/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def geometry(desktop, wid):
    out = desktop.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"])


def window_id(desktop, title):
    return wait_until(lambda: (desktop.windows(title) or [None])[0], what=f"the window {title}")


def path_of(n, x0, y0):
    """`n` points of a back-and-forth path, 400 px to the right and 100 px down and back
    every two seconds at 60 points a second."""
    points = []
    for i in range(n):
        phase = (i % (RATE * 2)) / (RATE * 2.0)
        dx = int(400 * (phase * 2 if phase < 0.5 else 2 - phase * 2))
        points.append((x0 + dx, y0 + dx // 4))
    return points


def measure(pid, action):
    t0, c0 = time.monotonic(), gui_ticks(pid)
    action()
    wall = time.monotonic() - t0
    return 100.0 * (gui_ticks(pid) - c0) / TICK / wall, wall


def run(root, entries, seconds):
    d = Desktop(root, screen="1920x1080")
    try:
        queue = [{"path": f"/nonexistent/bench/track-{i:05}.flac", "title": f"utwór {i}", "duration": 200.0,
                  "source": "local"} for i in range(entries)]
        d.config_dir.mkdir(parents=True, exist_ok=True)
        (d.config_dir / "state.json").write_text(json.dumps(
            {"main": {"x": 100, "y": 100}, "entries": queue, "current": None, "eq": {"dx": 0, "dy": 495}}))
        s = d.driver()
        wait_until(lambda: len((s.invoke("playlist_view")[1] or {}).get("entries", [])) == entries, timeout=30,
                   what="the queue")
        for command in ("playlist_toggle", "eq_toggle", "library_toggle"):
            assert s.invoke(command) == [True, True], command
        for label in ("playlist", "equalizer", "library", "main"):
            s.switch_to_label(label)
            s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=30)
        pid = player_pid(QUELP, d)
        main = window_id(d, "Quelp")
        playlist = window_id(d, "PLAYLIST")
        time.sleep(STARTUP_SETTLE)
        results = []

        idle, _ = measure(pid, lambda: time.sleep(seconds))
        results.append(("idle", idle, None, 0))

        n = int(seconds * RATE)

        def title_bar_drag():
            x0, y0 = geometry(d, main)
            d.run(["xdotool", "mousemove", str(x0 + 200), str(y0 + 8)])
            d.run(["xdotool", "mousedown", "1"])
            time.sleep(0.3)
            # One xdotool per step: a chain would send its moves only when it ends, and
            # --sync waits on the window manager's grab.
            due = time.monotonic()
            for x, y in path_of(n, x0 + 200, y0 + 8):
                d.run(["xdotool", "mousemove", str(x), str(y)])
                due += 1 / RATE
                time.sleep(max(0.0, due - time.monotonic()))
            d.run(["xdotool", "mouseup", "1"])

        cpu, wall = measure(pid, title_bar_drag)
        mx, my = geometry(d, main)
        wait_until(lambda: geometry(d, playlist) == (mx, my + 195), timeout=5, what="the playlist to follow")
        results.append(("title bar", cpu, wall, n))
        time.sleep(2)

        def moves():
            x0, y0 = geometry(d, main)
            assert s.invoke("window_drag_started", {"label": "main"})[0]
            chain = []
            for x, y in path_of(n, x0, y0):
                chain += ["windowmove", "--sync", main, str(x), str(y), "sleep", f"{1 / RATE:.4f}"]
            d.run(["xdotool", *chain], timeout=seconds * 4 + 30)
            assert s.invoke("window_drag_finished", {"label": "main"})[0]

        start = geometry(d, main)
        cpu, wall = measure(pid, moves)
        # The docked windows followed the main window to where the drag left it.
        mx, my = geometry(d, main)
        assert (mx, my) != start
        wait_until(lambda: geometry(d, playlist) == (mx, my + 195), timeout=5, what="the playlist to follow")
        results.append(("moves", cpu, wall, n))
        return results
    finally:
        d.close()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    print(f"GUI-thread CPU while dragging the main window with three docked windows, {RATE} moves/s, "
          f"{seconds:.0f} s each, per cent of one core")
    for entries in (10000, 0):
        with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
            for label, cpu, wall, steps in run(Path(root), entries, seconds):
                extra = f"  ({steps / wall:.0f} steps/s over {wall:.1f} s)" if wall else ""
                print(f"  queue {entries:>5}  {label:<10} {cpu:6.1f}%{extra}")


if __name__ == "__main__":
    main()
