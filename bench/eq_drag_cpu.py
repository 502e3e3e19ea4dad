#!/usr/bin/env python3
"""What dragging an equaliser band costs: the CPU of the player's GUI thread, its
audio command thread (quelp-audio) and its output callback thread (quelp-output)
during a band drag at 120 pointer moves a second, against the same span idle, in
one run, with the equaliser on and filtering a playing track. The whole program
(with WebKit's processes) is shown for reference. Goal: GUI and audio threads
together under 5 % of one core above idle.

The pointer is the X server's own (xdotool, one process for the whole drag), so
the page sees real pointer events, each answered by one `eq_set`. The sound goes
to an ALSA null device. Runs on a private Xvfb desktop (the end-to-end harness).

  python3 bench/eq_drag_cpu.py [seconds]      (default 10; after building build/quelp)
"""
import math
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import QUELP, wait_until  # noqa: E402
from procs import TICK, noise_player, play, ticks, tree  # noqa: E402

RATE = 120  # pointer moves a second
SETTLE = 3.0
STARTUP_SETTLE = 8.0  # WebKit keeps a core busy for a while after a page first loads
THREADS = {"gui": None, "audio": "quelp-audio", "output": "quelp-output"}


def stat_of(path):
    text = Path(path).read_text()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12])


def thread_ids(pid):
    """Thread ids of the player by role: the GUI thread is the main one."""
    out = {"gui": [pid], "audio": [], "output": []}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except OSError:
            continue
        for role, comm in THREADS.items():
            if comm and name == comm:
                out[role].append(int(task.name))
    return out


def counters(pid):
    """CPU ticks by role, and of the whole program."""
    out = {}
    for role, tids in thread_ids(pid).items():
        total = 0
        for tid in tids:
            try:
                total += stat_of(f"/proc/{pid}/task/{tid}/stat")[1]
            except OSError:
                pass
        out[role] = total
    out["program"] = ticks(tree(pid))
    return out


def measure(pid, seconds, during=None):
    """Per cent of one core by role over `seconds`, while `during` (a started process) runs."""
    c0, t0 = counters(pid), time.monotonic()
    if during is not None:
        during.wait(timeout=seconds + 30)
    else:
        time.sleep(seconds)
    wall = time.monotonic() - t0
    c1 = counters(pid)
    return {k: 100.0 * (c1[k] - c0[k]) / TICK / wall for k in c0}, wall


def drag_command(x, top, height, seconds):
    """One xdotool run: press, RATE moves a second up and down the track, release."""
    args = ["xdotool", "mousemove", str(x), str(int(top + height / 2)), "mousedown", "1"]
    step = 1.0 / RATE
    for i in range(int(seconds * RATE)):
        y = top + height / 2 + math.sin(2 * math.pi * i / RATE) * height * 0.45
        args += ["sleep", f"{step:.4f}", "mousemove", str(x), str(int(round(y)))]
    return args + ["mouseup", "1"]


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    length = 2 * (seconds + SETTLE) + STARTUP_SETTLE + 60
    with noise_player(QUELP, length, amplitude=0.2) as player:
        d, s = player.desktop, player.session
        assert s.invoke("eq_toggle") == [True, True]
        s.switch_to_label("equalizer")
        s.wait_for("return document.querySelectorAll('.band').length === 10", timeout=20)
        s.click(".preset")
        s.click(".menu [data-preset=rock]")
        s.click(".power")
        wait_until(lambda: s.invoke("eq_state")[1]["on"], timeout=10, what="the equaliser on")
        play(player)
        s.switch_to_label("equalizer")
        time.sleep(STARTUP_SETTLE)

        # Band 5's slider on the screen (a frameless window: the page starts at its corner).
        ok, win = s.invoke("plugin:window|outer_rect", {"label": "equalizer"})
        assert ok, win
        rect = s.execute("const r = document.querySelectorAll('.band .slider')[4].getBoundingClientRect();"
                         "return [r.left + r.width / 2, r.top, r.height]")
        x, top, height = win["x"] + rect[0], win["y"] + rect[1], rect[2]
        s.execute("window.__moves = 0; document.querySelectorAll('.band .slider')[4]"
                  ".addEventListener('pointermove', () => window.__moves++)")

        time.sleep(SETTLE)
        idle, _ = measure(player.pid, seconds)
        before = s.invoke("eq_state")[1]["gains"][4]
        dragger = subprocess.Popen(drag_command(int(x), top, height, seconds), env=d.env)
        dragging, wall = measure(player.pid, seconds, during=dragger)
        moves = s.execute("return window.__moves")
        gains = s.invoke("eq_state")[1]["gains"]

        print(f"equaliser band drag, {os.cpu_count()} cores, per cent of one core"
              f" (idle {seconds:.0f} s, drag {wall:.1f} s, {moves / wall:.0f} pointer moves a second"
              f" reached the slider; band 5 went {before:+.1f} -> {gains[4]:+.1f} dB)")
        for role in ("gui", "audio", "output", "program"):
            print(f"  {role:8s} idle {idle[role]:5.1f}%   dragging {dragging[role]:5.1f}%"
                  f"   above idle {dragging[role] - idle[role]:+5.1f}%")
        above = sum(dragging[r] - idle[r] for r in ("gui", "audio", "output"))
        print(f"  GUI and audio threads together: {above:+.1f}% of one core above idle (goal: under 5%)")


if __name__ == "__main__":
    main()
