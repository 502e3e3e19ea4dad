#!/usr/bin/env python3
"""What the turntable window costs while a track plays: the CPU of all the program's
processes (the player, its audio process and WebKit's processes) over the same
span with the turntable window showing the spinning record and the arm following
the track (its 125 ms poll and the spins), and with it hidden, alternating twice
in one run. Goal: the shown window adds under 2 % of one core.

The window stands beside the main one, the sound goes to an ALSA null device and
the main window shows its visualiser in both phases, on a private Xvfb desktop
(the end-to-end harness).

  python3 bench/turntable_cpu.py [seconds]      (default 30; after building build/quelp)
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import wait_until  # noqa: E402
from procs import clear_of_main, play, window_cost_main  # noqa: E402


def open_turntable(player):
    s = player.session
    assert s.invoke("turntable_toggle") == [True, True]
    s.switch_to_label("turntable")
    s.wait_for("return document.querySelector('.deck') !== null", timeout=30)
    play(player)
    clear_of_main(s, "turntable")
    s.switch_to_label("turntable")


def spinning(player):
    s = player.session
    wait_until(lambda: s.execute("return document.querySelector('.deck.spinning') !== null"),
               timeout=10, what="the record to spin")


if __name__ == "__main__":
    window_cost_main("turntable", "record spinning", open_turntable, on_show=spinning)
