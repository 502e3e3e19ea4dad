#!/usr/bin/env python3
"""What the screen window costs: the CPU of all the program's processes (the
player, its audio process and WebKit's processes) over the same span

  1. while pink noise plays, with the logo paint on the stage and with the
     visualisation off (the stage showing the track's missing cover);
  2. with the logo paint on, while a silent track plays and with playback stopped
     (goal: the silent page adds under 1 % of one core); the same with the
     eclipse scene;
  3. with the eclipse scene while the noise plays: its frame rate and the quality
     its renderer settles at (read off the page's GPU canvas).

Each pair alternates twice in one run, so load from elsewhere hits both alike.
The sound goes to an ALSA null device, paced to real time. Runs on a private Xvfb
desktop (the end-to-end harness); WebGL there is Mesa's llvmpipe, which the page
refuses, so its paints draw on the 2D canvas and the scene steps are left out.
With --software-gl the test-only switch lets the page draw its GPU passes there
all the same (what such a machine cost before the refusal).

  python3 bench/screen_cpu.py [seconds] [--software-gl]   (default 30; after building build/quelp)
"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import QUELP, Desktop, wait_until  # noqa: E402
from procs import player_pid, sample, clear_of_main  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
SETTLE = 3.0
STARTUP_SETTLE = 12.0  # WebKit keeps a core busy for a while after a page first loads
GPU_CANVAS = "canvas[aria-label=\"Wizualizacja dźwięku 3D\"]"

# Counts the frames drawn into the page's GPU canvas: a scene frame is one draw.
COUNT_FRAMES = """
const target = document.querySelector(arguments[0]);
window.__frames = { n: 0 };
if (!window.__counting) {
  window.__counting = true;
  const draw = WebGL2RenderingContext.prototype.drawArrays;
  WebGL2RenderingContext.prototype.drawArrays = function (...args) {
    if (this.canvas === window.__frames.target) window.__frames.n++;
    return draw.apply(this, args);
  };
}
window.__frames.target = target;
return target !== null;
"""

CANVAS = ("const c = document.querySelector(" + json.dumps(GPU_CANVAS) + ");"
          " if (!c) return null;"
          " return {frames: window.__frames.n, width: c.width, height: c.height,"
          " cw: c.clientWidth, ch: c.clientHeight, ratio: window.devicePixelRatio || 1}")


def scene_pixels():
    """The renderer's pixel budget at quality 1, as its source states it."""
    text = (ROOT / "ui/src/visuals/scene/renderer.ts").read_text()
    return int(re.search(r"SCENE_PIXELS = ([\d_]+)", text).group(1).replace("_", ""))


def quality(c, budget):
    """The quality factor the canvas's backing size implies."""
    full = min(c["ratio"], math.sqrt(budget / (c["cw"] * c["ch"])))
    return c["width"] / (c["cw"] * full)


def flac(path, source, seconds):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"{source}:duration={seconds}",
                    "-ac", "2", str(path)], check=True, timeout=120)


def line(label, values):
    mean = sum(values) / len(values)
    return f"  {label:<28}{' '.join(f'{v:.1f}%' for v in values)}  mean {mean:.1f}%", mean


def main():
    args = [a for a in sys.argv[1:] if a != "--software-gl"]
    software_gl = len(args) < len(sys.argv) - 1
    seconds = float(args[0]) if args else 30.0
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        root = Path(root)
        length = 6 * (seconds + SETTLE) + STARTUP_SETTLE + 120
        music = root / "music"  # no pictures: the stage without the visualisation shows the no-cover text
        music.mkdir()
        noise, silence = music / "noise.flac", music / "silence.flac"
        flac(noise, "anoisesrc=color=pink:sample_rate=44100:amplitude=0.4", length)
        quiet = 9 * (seconds + SETTLE) + 60
        flac(silence, "anullsrc=channel_layout=stereo:sample_rate=44100", quiet)
        d = Desktop(root / "desk")
        try:
            d.config_dir.mkdir(parents=True, exist_ok=True)
            (d.config_dir / "state.json").write_text(json.dumps(
                {"entries": [{"path": str(p), "title": p.stem, "duration": length, "source": "local"}
                             for p in (noise, silence)],
                 "current": 0, "vis": True, "screen": "logo"}))
            s = d.driver(extra_env={"QUELP_TEST_SOFTWARE_GL": "1"} if software_gl else None)
            main_handle = s.switch_to_label("main")
            player = player_pid(QUELP, d)
            assert s.invoke("tube_show", timeout=30) == [True, None]
            tube = s.switch_to_label("tube")
            s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=15)
            assert s.invoke("screen_kind_set", {"value": "logo"}) == [True, "logo"]

            def transport(action, active=None):
                s.switch_to(main_handle)
                s.click(f"[data-action={action}]")
                if active is not None:
                    wait_until(lambda: s.invoke("visualisation_active")[1] is active, timeout=10,
                               what=f"playback active {active}")
                s.switch_to(tube)

            def on_track(seconds_long):
                wait_until(lambda: abs(s.invoke("audio_state")[1]["duration"] - seconds_long) < 1, timeout=10,
                           what=f"the track of {seconds_long:.0f} s")

            def vis(on):
                assert s.invoke("screen_vis_set", {"value": on}) == [True, on]
                if on:
                    s.wait_for("return document.querySelector('.visual')?.dataset.shown === 'logo'", timeout=10)
                else:
                    s.wait_for("return document.querySelector('.visual') === null", timeout=10)

            transport("play", True)
            time.sleep(STARTUP_SETTLE)
            clear_of_main(s, "tube")
            gpu = s.execute("return document.querySelector('.visual')?.dataset.gpu === 'true'")
            kinds = ("logo", "eclipse") if gpu else ("logo",)

            out = {"logo": [], "off": [], "silent logo": [], "stopped logo": [], "silent eclipse": [],
                   "stopped eclipse": []}
            for on in (True, False, True, False):
                vis(on)
                out["logo" if on else "off"].append(sample(player, seconds))

            # The silent track against stopped, with the logo paint and with the eclipse scene.
            vis(True)
            transport("next")
            on_track(quiet)
            for kind in kinds:
                transport("stop", False)
                assert s.invoke("screen_kind_set", {"value": kind}) == [True, kind]
                s.wait_for(f"return document.querySelector('.visual')?.dataset.shown === {kind!r}", timeout=30)
                # WebKit is still busy for a while after the noise's painting: let that pass first.
                time.sleep(STARTUP_SETTLE)
                for playing in (True, False, True, False):
                    if playing:
                        transport("play", True)
                    else:
                        transport("stop", False)
                    out[f"silent {kind}" if playing else f"stopped {kind}"].append(sample(player, seconds))

            # Eclipse while the noise plays: the renderer's settled quality and frame rate.
            scene = None
            if gpu:
                transport("previous")
                on_track(length)
                if not s.invoke("visualisation_active")[1]:
                    transport("play", True)
                assert s.invoke("screen_kind_set", {"value": "eclipse"}) == [True, "eclipse"]
                assert s.execute(COUNT_FRAMES, GPU_CANVAS), "no GPU canvas"
                wait_until(lambda: s.execute("return document.querySelector('.visual')?.dataset.gpu === 'true'"
                                             " && window.__frames.n > 30"), timeout=60, what="eclipse to draw")
                time.sleep(10)  # the quality controller steps down within a few seconds
                begin, t0 = s.execute(CANVAS), time.monotonic()
                eclipse_cpu = sample(player, seconds, settle=0)
                end, wall = s.execute(CANVAS), time.monotonic() - t0
                scene = ((end["frames"] - begin["frames"]) / wall, end, eclipse_cpu)
            log = d.log_text().splitlines()
            renderer = [v for v in log if "wizualizacja 3D na karcie" in v or "wizualizacja 3D niedostępna" in v]

            print(f"screen window CPU, whole program, over {seconds:.0f} s spans, per cent of one core"
                  f" ({os.cpu_count()} cores)")
            print(f"  GPU passes: {'on' if gpu else 'off'}" + (" (test switch: software GL allowed)" if software_gl else ""))
            text, logo = line("noise, logo paint:", out["logo"])
            print(text)
            text, off = line("noise, visualisation off:", out["off"])
            print(text)
            print(f"  the logo paint adds {logo - off:.1f}% of one core")
            for kind in kinds:
                text, silent = line(f"silent track, {kind}:", out[f"silent {kind}"])
                print(text)
                text, stopped = line(f"stopped, {kind}:", out[f"stopped {kind}"])
                print(text)
                print(f"  silence with {kind} adds {silent - stopped:.1f}% of one core over stopped (goal: under 1%)")
            if scene:
                fps, end, eclipse_cpu = scene
                print(f"  eclipse, noise: {fps:.1f} frames a second at quality {quality(end, scene_pixels()):.3f}"
                      f" ({end['width']}x{end['height']} of a {end['cw']}x{end['ch']} canvas),"
                      f" whole program {eclipse_cpu:.1f}%")
            else:
                print("  eclipse: not drawn, the page has no GPU passes here")
            if renderer:
                print(f"  {renderer[-1].strip()}")
        finally:
            d.close()


if __name__ == "__main__":
    main()
