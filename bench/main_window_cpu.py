#!/usr/bin/env python3
"""Steady-state CPU of the main window while a track plays, for the web process that
draws the page and for the player process that answers its polls:

  - spectrum bars shown: state poll every 100 ms, spectrum poll every 33 ms, bars animated;
  - scope shown: the waveform poll instead of the spectrum;
  - visualisation off (playback paused): only the state poll runs;
  - idle, nothing loaded, as the floor.

Each is measured over the same window after a short settling time. The sound goes to
an ALSA null device, which the engine paces to real time. Runs on a private Xvfb
desktop (the end-to-end harness).

  python3 bench/main_window_cpu.py [seconds]      (default 30; after building build/quelp)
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
# WebKit keeps a core busy for several seconds after a page first loads.
STARTUP_SETTLE = 12.0


def stat(pid):
    """(command name, parent pid, user + system clock ticks) of one process."""
    text = Path(f"/proc/{pid}/stat").read_text()
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, int(fields[1]), int(fields[11]) + int(fields[12])


def web_processes(root):
    """WebKit's web processes below the player."""
    procs = {}
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                procs[int(p.name)] = stat(int(p.name))
            except (OSError, ValueError):
                pass
    below, grew = {root}, True
    while grew:
        grew = False
        for pid, (_, ppid, _) in procs.items():
            if ppid in below and pid not in below:
                below.add(pid)
                grew = True
    return [pid for pid in below if procs.get(pid, ("",))[0].startswith("WebKitWebProces")]


def ticks(pids):
    total = 0
    for pid in pids:
        try:
            total += stat(pid)[2]
        except OSError:
            pass
    return total


def sample(web, player, seconds, settle=SETTLE):
    """Per cent of one core used by the web processes and by the player over `seconds`."""
    time.sleep(settle)
    w0, p0, t0 = ticks(web), ticks([player]), time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return 100.0 * (ticks(web) - w0) / TICK / wall, 100.0 * (ticks([player]) - p0) / TICK / wall


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        root = Path(root)
        # Pink noise keeps every band of the spectrum moving; long enough for every phase.
        track = root / "noise.flac"
        length = 4 * (seconds + SETTLE) + 60
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"anoisesrc=color=pink:sample_rate=44100:amplitude=0.4:duration={length}",
                        "-ac", "2", str(track)], check=True, timeout=120)
        d = Desktop(root / "desk")
        try:
            # The queue comes from the stored state, as after a restart.
            d.config_dir.mkdir(parents=True, exist_ok=True)
            (d.config_dir / "state.json").write_text(json.dumps(
                {"entries": [{"path": str(track), "title": "noise", "duration": length, "source": "local"}],
                 "current": None}))
            s = d.driver()
            wait_until(lambda: (s.invoke("playlist_view")[1] or {}).get("entries"), timeout=20,
                       what="the queued track")
            player = player_pid(QUELP, d)
            web = web_processes(player)
            results = [("idle, nothing loaded", *sample(web, player, seconds, STARTUP_SETTLE))]

            s.click("[data-action=play]")  # nothing loaded: starts the first entry
            wait_until(lambda: s.invoke("audio_state")[1]["playing"], timeout=20, what="playback")
            s.wait_for("return document.querySelector('.panel').dataset.mode === 'bars'")
            results.append(("playing, spectrum bars shown", *sample(web, player, seconds)))

            s.click(".panel")  # the next mode: scope
            s.wait_for("return document.querySelector('.panel').dataset.mode === 'scope'")
            results.append(("playing, scope shown", *sample(web, player, seconds)))

            s.click("[data-action=pause]")
            wait_until(lambda: not s.invoke("audio_state")[1]["playing"], what="the pause")
            results.append(("paused, visualisation off", *sample(web, player, seconds)))

            print(f"main window CPU over {seconds:.0f} s, per cent of one core ({os.cpu_count()} cores)")
            print(f"  {'':<30} {'web process':>12} {'player':>8}")
            for label, w, p in results:
                print(f"  {label:<30} {w:11.1f}% {p:7.1f}%")
        finally:
            d.close()


if __name__ == "__main__":
    main()
