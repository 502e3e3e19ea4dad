#!/usr/bin/env python3
"""How soon a change of the stem mix is heard: the delay from the answer of a
request to the moment the device gets the changed sound, for switching the stems
on and off, muting one and soloing another. Measured at an ALSA file device
through the real program and the test add-on, on a track of two tones (100 Hz in
the bass stem, 6 kHz in another): the 100 Hz tone's level in 10 ms windows of
what reached the device after each answer. Goal: every change heard within about
a quarter of a second of lead plus the device's own buffering, the switch-on as
soon as the others.

  python3 bench/stem_switch_delay.py [rounds]      (default 3; after building build/quelp
                                                    and build/quelp_test_stems)
"""
import math
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import Desktop, wait_until  # noqa: E402
from test_deconstruct import RATE, install_addon, load, request, two_tones, wait_job  # noqa: E402

WINDOW = 480  # 10 ms: a whole number of periods of both tones
SETTLE = 2.5  # seconds recorded after each change


def level_db(samples, freq):
    re = im = 0.0
    for k, v in enumerate(samples):
        w = 2 * math.pi * freq * k / RATE
        re += v * math.cos(w)
        im += v * math.sin(w)
    return 20 * math.log10(max(1e-9, 2 * math.hypot(re, im) / len(samples) / 32768))


def left_from(path, start):
    raw = path.read_bytes()[start:]
    raw = raw[: len(raw) // 4 * 4]
    return struct.unpack(f"<{len(raw) // 2}h", raw)[0::2]


def delay_of(desktop, change, tone_gone):
    """Seconds from `change()`'s answer to the first window with the 100 Hz tone
    gone (or back), within the recording that follows."""
    change()
    start = desktop.audio_out.stat().st_size // 4 * 4
    time.sleep(SETTLE)
    left = left_from(desktop.audio_out, start)
    for w in range(0, len(left) - WINDOW, WINDOW // 4):
        chunk = left[w:w + WINDOW]
        if max(abs(v) for v in chunk) == 0:
            continue  # an underrun's silence
        db = level_db(chunk, 100)
        if (db < -30) == tone_gone:
            return w / RATE
    return float("nan")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    root = Path(tempfile.mkdtemp(prefix="quelp-stem-delay-"))
    d = Desktop(root)
    try:
        d.set_alsa("file")
        install_addon(d)
        track = two_tones(root / "tones.wav", seconds=120)
        s = d.driver()
        wait_until(lambda: request(s, "status")["supported"], timeout=30, what="the add-on's capabilities")
        load(s, track)
        request(s, "analyze")
        assert wait_job(s)["phase"] == "done"
        assert request(s, "status")["mix"]["using"] is True
        assert s.invoke("audio_play")[0]
        time.sleep(1.0)
        found = {"mute": [], "off": [], "on": [], "solo": []}
        for _ in range(rounds):
            found["mute"].append(delay_of(d, lambda: request(s, "set_stem", id="bass", muted=True), True))
            found["off"].append(delay_of(d, lambda: request(s, "use_stems", on=False), False))
            found["on"].append(delay_of(d, lambda: request(s, "use_stems", on=True), True))
            request(s, "set_stem", id="bass", muted=False)
            time.sleep(1.0)
            found["solo"].append(delay_of(d, lambda: request(s, "set_stem", id="vocals", solo=True), True))
            request(s, "set_stem", id="vocals", solo=False)
            time.sleep(1.0)
        print("stem mix changes heard at the file device, seconds after the answer"
              f" ({rounds} rounds: median, worst)")
        for name, values in found.items():
            print(f"  {name:5s} {statistics.median(values):5.2f}  {max(values):5.2f}   {values}")
    finally:
        d.close()


if __name__ == "__main__":
    main()
