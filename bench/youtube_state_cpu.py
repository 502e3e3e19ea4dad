#!/usr/bin/env python3
"""What YouTube playback costs the program: the CPU of all its processes (the
player, its audio process and WebKit's processes) while a stub video plays in the
screen window ("tube:state" every 250 ms to five open windows: main, screen,
playlist, library, equaliser), against the same windows with the video stopped,
alternating twice in one run. Goal: playing adds under 1 % of one core.

The IFrame Player API is the test stub (tools/fake_tube.py); the program must be
built with QUELP_TEST_CATALOGUE_ENV. Runs on a private Xvfb desktop (the
end-to-end harness).

  python3 bench/youtube_state_cpu.py [seconds]      (default 30; after building build/quelp)
"""
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import QUELP, Desktop, FakeService, wait_until  # noqa: E402
from lyrics_cpu import STARTUP_SETTLE, sample  # noqa: E402
from procs import player_pid  # noqa: E402

TOOL = Path(__file__).resolve().parents[1] / "tools" / "fake_tube.py"


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        root = Path(root)
        tube = FakeService(TOOL, root / "tube", str(root / "tube"))
        tube.script({"duration": 3600})
        host = f"http://127.0.0.1:{tube.info['port']}"
        d = Desktop(root / "desk")
        try:
            s = d.driver(extra_env={"QUELP_TEST_YT_IFRAME_HOST": host, "QUELP_TEST_YT_VIDEO_HOST": host})
            player = player_pid(QUELP, d)
            for toggle in ("playlist_toggle", "library_toggle", "eq_toggle"):
                ok, err = s.invoke(toggle)
                assert ok, err
            ok, err = s.invoke("youtube_adopt", {"list": "PLbench", "tracks": [{"id": "vidBENCH001", "title": "B"}]})
            assert ok, err
            ok, err = s.invoke("playlist_select", {"index": 0})
            assert ok, err
            wait_until(lambda: any(l.startswith("CALL ") and " playVideo " in l for l in tube.requests()), timeout=30,
                       what="the stub playing")
            s.execute("window.__states = 0; window.quelp.listen('tube:state', () => { window.__states += 1; })")
            time.sleep(STARTUP_SETTLE)

            def phase(playing):
                s.execute(f"window.quelp.emit('tube:command', {{kind: '{'play' if playing else 'pause'}'}})")

            results = {"playing": [], "stopped": []}
            states0, t0 = s.execute("return window.__states"), time.monotonic()
            for playing in (True, False, True, False):
                phase(playing)
                results["playing" if playing else "stopped"].append(sample(player, seconds))
            rate = (s.execute("return window.__states") - states0) / (time.monotonic() - t0)
            on = sum(results["playing"]) / 2
            off = sum(results["stopped"]) / 2
            print(f"YouTube playback CPU, whole program, over {seconds:.0f} s spans, per cent of one core"
                  f" ({os.cpu_count()} cores); tube:state {rate:.1f}/s at the main window")
            print(f"  stub video playing: {' '.join(f'{v:.1f}%' for v in results['playing'])}  mean {on:.1f}%")
            print(f"  paused:             {' '.join(f'{v:.1f}%' for v in results['stopped'])}  mean {off:.1f}%")
            print(f"  playing adds {on - off:.1f}% of one core (goal: under 1%)")
        finally:
            d.close()
            tube.close()


if __name__ == "__main__":
    main()
