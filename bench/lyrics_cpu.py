#!/usr/bin/env python3
"""What the lyrics window costs while a track plays: the CPU of all the program's
processes (the player, its audio process and WebKit's processes) over the same
span with the lyrics window showing synced lyrics that change every second, and
with it hidden, alternating twice in one run. Goal: the shown window adds under
2 % of one core.

The sound goes to an ALSA null device, paced to real time; the main window shows
its visualiser in both phases. Runs on a private Xvfb desktop (the end-to-end
harness).

  python3 bench/lyrics_cpu.py [seconds]      (default 30; after building build/quelp)
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from procs import play, window_cost_main  # noqa: E402


def lyrics(track, length):
    """A line a second for the whole track."""
    lines = "".join(f"[{int(t) // 60:02d}:{int(t) % 60:02d}.00]Wers numer {int(t)}\n" for t in range(int(length)))
    track.with_suffix(".lrc").write_text(lines)


def open_lyrics(player):
    s = player.session
    ok, _ = s.invoke("lyrics_toggle")
    if not ok:
        assert s.invoke("plugin:window|create", {"label": "lyrics"})[0]
        s.invoke("plugin:window|set_size", {"label": "lyrics", "width": 420, "height": 500})
    s.switch_to_label("lyrics")
    s.wait_for("return document.querySelectorAll('.line').length >= arguments[0]", int(player.length), timeout=30)
    play(player)


if __name__ == "__main__":
    window_cost_main("lyrics", "synced lyrics", open_lyrics, beside=lyrics)
