#!/usr/bin/env python3
"""Steady-state CPU of the main window against a reference page, in one run.

Ours: the player under automation on a private Xvfb desktop, its main window
playing pink noise into an ALSA null device (paced to real time by the engine):

  - idle, nothing loaded;
  - playing with the spectrum bars shown (state poll every 100 ms, spectrum every 33 ms);
  - playing with the scope shown (the waveform poll instead of the spectrum);
  - paused, visualisation off (no analysis poll).

The reference: a bare WebKitGTK window of the same size on the same desktop
(bench/reference/bare_window.py, painted the way the player paints), showing a
minimal page that draws the same bars or scope on a canvas of the same size and
place every 33 ms from a synthetic signal, without polling; a still canvas for
idle and paused. Both run at the same time and are sampled over the same
interval, so load from elsewhere on the machine hits both alike.

Figures are per cent of one core for the web processes, and for the player's own
process (the reference's: the bare window's UI process, which has no audio).

  python3 bench/main_window_cpu.py [seconds]      (default 60; after building build/quelp)
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE))
from harness import QUELP, Desktop, wait_until  # noqa: E402
from procs import player_pid  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SETTLE = 3.0
# WebKit keeps a core busy for several seconds after a page first loads.
STARTUP_SETTLE = 12.0
REFERENCE = HERE / "reference"
# Goals, per cent of one core: (web process, player process).
GOALS = {"idle": (1.5, 1.5), "bars": (20.0, 3.0), "scope": (15.0, 3.0), "paused": (1.5, 1.5)}


def stat(pid):
    """(command name, parent pid, user + system clock ticks) of one process."""
    text = Path(f"/proc/{pid}/stat").read_text()
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, int(fields[1]), int(fields[11]) + int(fields[12])


def web_processes(root):
    """WebKit's web processes below `root`."""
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


def sample(groups, seconds, settle=SETTLE):
    """Per cent of one core used by each group of processes over the same `seconds`."""
    time.sleep(settle)
    before, t0 = [ticks(g) for g in groups], time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return [100.0 * (ticks(g) - b) / TICK / wall for g, b in zip(groups, before)]


class Reference:
    """The bare window showing one reference page at a time."""

    def __init__(self, desktop, geometry, place):
        self.place = place
        self.proc = subprocess.Popen(
            [sys.executable, str(REFERENCE / "bare_window.py"), geometry, self.url("still")],
            env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the reference window did not load its page")

    def url(self, page):
        return (REFERENCE / f"{page}.html").resolve().as_uri() + "?" + self.place

    def show(self, page):
        self.proc.stdin.write(self.url(page) + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "loaded":
            raise RuntimeError(f"the reference window did not load {page}")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def ratio(ours, ref):
    return f"{ours / ref:6.2f}" if ref > 0.05 else "     -"


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        root = Path(root)
        # Pink noise keeps every band of the spectrum moving; long enough for every phase.
        track = root / "noise.flac"
        length = 4 * (seconds + SETTLE) + 60
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"anoisesrc=color=pink:sample_rate=44100:amplitude=0.4:duration={length}",
                        "-ac", "2", str(track)], check=True, timeout=120)
        d = Desktop(root / "desk")
        ref = None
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
            # The reference canvas takes our canvas's place and size in a window of our size.
            box = s.execute("const r = document.querySelector('.panel canvas').getBoundingClientRect();"
                            "return [r.x, r.y, r.width, r.height, innerWidth, innerHeight];")
            x, y, w, h, ww, wh = (round(v) for v in box)
            ref = Reference(d, f"{ww}x{wh}+0+0", f"x={x}&y={y}&w={w}&h={h}")
            ref_web = web_processes(ref.proc.pid)
            groups = [web, [player], ref_web, [ref.proc.pid]]

            results = [("idle", "idle, nothing loaded", *sample(groups, seconds, STARTUP_SETTLE))]

            s.click("[data-action=play]")  # nothing loaded: starts the first entry
            wait_until(lambda: s.invoke("audio_state")[1]["playing"], timeout=20, what="playback")
            s.wait_for("return document.querySelector('.panel').dataset.mode === 'bars'")
            ref.show("bars")
            results.append(("bars", "playing, spectrum bars", *sample(groups, seconds)))

            s.click(".panel")  # the next mode: scope
            s.wait_for("return document.querySelector('.panel').dataset.mode === 'scope'")
            ref.show("scope")
            results.append(("scope", "playing, scope", *sample(groups, seconds)))

            s.click("[data-action=pause]")
            wait_until(lambda: not s.invoke("audio_state")[1]["playing"], what="the pause")
            ref.show("still")
            results.append(("paused", "paused, visualisation off", *sample(groups, seconds)))

            print(f"main window CPU over {seconds:.0f} s per mode, per cent of one core "
                  f"({os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}); "
                  f"canvas {w}x{h} in a {ww}x{wh} window")
            print(f"  {'':<26} {'web process':^31} | {'player process':^31}")
            head = f"{'ours':>7} {'ref':>7} {'ratio':>6} {'goal':>7}"
            print(f"  {'':<26} {head} | {head}")
            for key, label, ow, op, rw, rp in results:
                gw, gp = GOALS[key]
                print(f"  {label:<26} {ow:6.1f}% {rw:6.1f}% {ratio(ow, rw)} {'<=' + format(gw, '.1f'):>6}% |"
                      f" {op:6.1f}% {rp:6.1f}% {ratio(op, rp)} {'<=' + format(gp, '.1f'):>6}%")
            print("  (the reference's player process is the bare window's UI process: it plays no audio)")
        finally:
            if ref:
                ref.close()
            d.close()


if __name__ == "__main__":
    main()
