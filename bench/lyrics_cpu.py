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
from procs import player_pid, sample  # noqa: E402

SETTLE = 3.0
STARTUP_SETTLE = 12.0  # WebKit keeps a core busy for a while after a page first loads


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        root = Path(root)
        length = 4 * (seconds + SETTLE) + STARTUP_SETTLE + 60
        track = root / "noise.flac"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"anoisesrc=color=pink:sample_rate=44100:amplitude=0.4:duration={length}",
                        "-ac", "2", str(track)], check=True, timeout=120)
        lines = "".join(f"[{int(t) // 60:02d}:{int(t) % 60:02d}.00]Wers numer {int(t)}\n" for t in range(int(length)))
        (root / "noise.lrc").write_text(lines)
        d = Desktop(root / "desk")
        try:
            d.config_dir.mkdir(parents=True, exist_ok=True)
            (d.config_dir / "state.json").write_text(json.dumps(
                {"entries": [{"path": str(track), "title": "noise", "duration": length, "source": "local"}],
                 "current": 0}))
            s = d.driver()
            main_handle = s.switch_to_label("main")
            player = player_pid(QUELP, d)

            ok, _ = s.invoke("lyrics_toggle")
            if not ok:
                assert s.invoke("plugin:window|create", {"label": "lyrics"})[0]
                s.invoke("plugin:window|set_size", {"label": "lyrics", "width": 420, "height": 500})
            s.switch_to_label("lyrics")
            s.wait_for("return document.querySelectorAll('.line').length >= arguments[0]", int(length), timeout=30)
            s.switch_to(main_handle)
            s.click("[data-action=play]")
            wait_until(lambda: s.invoke("audio_state")[1]["playing"], timeout=20, what="playback")
            time.sleep(STARTUP_SETTLE)

            def show(visible):
                if visible:
                    s.invoke("plugin:window|show", {"label": "lyrics"})
                else:
                    s.invoke("plugin:window|hide", {"label": "lyrics"})

            results = {"shown": [], "hidden": []}
            for visible in (True, False, True, False):
                show(visible)
                results["shown" if visible else "hidden"].append(sample(player, seconds))
            shown = sum(results["shown"]) / 2
            hidden = sum(results["hidden"]) / 2
            print(f"lyrics window CPU, whole program, over {seconds:.0f} s spans, per cent of one core"
                  f" ({os.cpu_count()} cores)")
            print(f"  shown, synced lyrics: {' '.join(f'{v:.1f}%' for v in results['shown'])}  mean {shown:.1f}%")
            print(f"  hidden:               {' '.join(f'{v:.1f}%' for v in results['hidden'])}  mean {hidden:.1f}%")
            print(f"  the window adds {shown - hidden:.1f}% of one core (goal: under 2%)")
        finally:
            d.close()


if __name__ == "__main__":
    main()
