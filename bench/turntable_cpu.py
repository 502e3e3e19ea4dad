#!/usr/bin/env python3
"""What the turntable window costs while a track plays: the CPU of all the program's
processes (the player, its audio process and WebKit's processes) over the same
span with the turntable window showing the spinning record and the arm following
the track (its 125 ms poll and the spins), and with it hidden, alternating twice
in one run. Goal: the shown window adds under 2 % of one core.

The sound goes to an ALSA null device, paced to real time; the main window shows
its visualiser in both phases. Runs on a private Xvfb desktop (the end-to-end
harness).

  python3 bench/turntable_cpu.py [seconds]      (default 30; after building build/quelp)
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
SETTLE = 3.0
STARTUP_SETTLE = 12.0  # WebKit keeps a core busy for a while after a page first loads


def stat(pid):
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12])


def tree(root):
    """The root and every process below it."""
    parents = {}
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                parents[int(p.name)] = stat(int(p.name))[0]
            except (OSError, ValueError):
                pass
    below, grew = {root}, True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in below and pid not in below:
                below.add(pid)
                grew = True
    return below


def ticks(pids):
    total = 0
    for pid in pids:
        try:
            total += stat(pid)[1]
        except OSError:
            pass
    return total


def sample(root, seconds, settle=SETTLE):
    """Per cent of one core used by the whole program over `seconds`."""
    time.sleep(settle)
    pids = tree(root)
    c0, t0 = ticks(pids), time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return 100.0 * (ticks(pids) - c0) / TICK / wall


def clear_of_main(s, label):
    """Moves the window beside the main window: one it covers is not painted at all."""
    ok, main = s.invoke("plugin:window|outer_rect", {"label": "main"})
    assert ok, main
    x = main["x"] + main["width"] + 16
    assert s.invoke("plugin:window|set_position", {"label": label, "x": x, "y": main["y"]})[0]
    wait_until(lambda: s.invoke("plugin:window|outer_position", {"label": label})[1]["x"] >= x - 2, timeout=5,
               what=f"the {label} window beside the main window")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        root = Path(root)
        length = 4 * (seconds + SETTLE) + STARTUP_SETTLE + 60
        track = root / "noise.flac"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"anoisesrc=color=pink:sample_rate=44100:amplitude=0.4:duration={length}",
                        "-ac", "2", str(track)], check=True, timeout=120)
        d = Desktop(root / "desk")
        try:
            d.config_dir.mkdir(parents=True, exist_ok=True)
            (d.config_dir / "state.json").write_text(json.dumps(
                {"entries": [{"path": str(track), "title": "noise", "duration": length, "source": "local"}],
                 "current": 0}))
            s = d.driver()
            main_handle = s.switch_to_label("main")
            player = player_pid(QUELP, d)

            assert s.invoke("turntable_toggle") == [True, True]
            s.switch_to_label("turntable")
            s.wait_for("return document.querySelector('.deck') !== null", timeout=30)
            s.switch_to(main_handle)
            s.click("[data-action=play]")
            wait_until(lambda: s.invoke("audio_state")[1]["playing"], timeout=20, what="playback")
            clear_of_main(s, "turntable")
            time.sleep(STARTUP_SETTLE)

            def show(visible):
                if visible:
                    s.invoke("plugin:window|show", {"label": "turntable"})
                else:
                    s.invoke("plugin:window|hide", {"label": "turntable"})

            s.switch_to_label("turntable")
            results = {"shown": [], "hidden": []}
            for visible in (True, False, True, False):
                show(visible)
                if visible:
                    wait_until(lambda: s.execute("return document.querySelector('.deck.spinning') !== null"),
                               timeout=10, what="the record to spin")
                results["shown" if visible else "hidden"].append(sample(player, seconds))
            shown = sum(results["shown"]) / 2
            hidden = sum(results["hidden"]) / 2
            print(f"turntable window CPU, whole program, over {seconds:.0f} s spans, per cent of one core"
                  f" ({os.cpu_count()} cores)")
            print(f"  shown, record spinning: {' '.join(f'{v:.1f}%' for v in results['shown'])}  mean {shown:.1f}%")
            print(f"  hidden:                 {' '.join(f'{v:.1f}%' for v in results['hidden'])}  mean {hidden:.1f}%")
            print(f"  the window adds {shown - hidden:.1f}% of one core (goal: under 2%)")
        finally:
            d.close()


if __name__ == "__main__":
    main()
