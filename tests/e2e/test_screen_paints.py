"""The screen window's canvas paints on the real program: a visual pack in the add-ons
folder offers one preset per paint, and while a loud tone plays on the ALSA file device
each of them draws frames that are not black (pixel statistics of screenshots)."""
import json
import os
import subprocess
import time
from pathlib import Path

from harness import wait_until
from pixels import read_png

RATE = 48000
PACK = "test-paints"
PAINTS = ["ring", "bars", "scope", "lissajous", "spiral", "rose", "moire", "wormhole", "sphere", "mesh",
          "stars", "blobs", "rain", "lattice", "logo", "flow", "aurora", "polytunnel", "attractor"]
# Presets that keep drawing over their last frames (the only way flow particles leave trails).
FEEDBACK = {"flow": {"fade": 0.08, "zoom": 1.002}}


def key_of(paint):
    return "paint" + paint[0].upper() + paint[1:]


def name_of(paint):
    return f"Farba {paint}"


def write_pack(desktop):
    """The pack as an installation leaves it: plugins/<id>/plugin.json and visuals.json."""
    folder = desktop.data_dir / "plugins" / PACK
    folder.mkdir(parents=True)
    (folder / "plugin.json").write_text(json.dumps(
        {"id": PACK, "name": "Farby testowe", "version": "1.0", "api": 1, "platform": "any", "kind": "visuals"}))
    presets = []
    for p in PAINTS:
        preset = {"key": key_of(p), "paint": p}
        if p in FEEDBACK:
            preset["feedback"] = FEEDBACK[p]
        presets.append(preset)
    labels = {"presets": {key_of(p): name_of(p) for p in PAINTS}}
    (folder / "visuals.json").write_text(json.dumps(
        {"id": PACK, "name": {"pl": "Farby testowe", "en": "Test paints"}, "presets": presets,
         "names": {"pl": labels, "en": labels}}))


def loud_tone(path, seconds):
    """Tones across the spectrum, their loudness swinging a few times a second so the
    paints see level and punch change."""
    expr = ("(0.25*sin(2*PI*110*t)+0.2*sin(2*PI*440*t)+0.2*sin(2*PI*1760*t)+0.15*sin(2*PI*5000*t)"
            "+0.1*sin(2*PI*11000*t))*(0.6+0.4*sin(2*PI*1.7*t))")
    # Ten seconds, looped into a FLAC file as long as asked: quick to make, small on disk.
    piece = path.with_name(path.stem + "-piece.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc={expr}|{expr}:s={RATE}:d=10", str(piece)], check=True, timeout=120)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", str(piece), "-t", str(seconds),
                    "-c:a", "flac", str(path)], check=True, timeout=120)
    return path


def queue(desktop, path, seconds):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps({
        "entries": [{"path": str(path), "title": "ton", "duration": seconds, "source": "local"}], "current": 0}))


STAGE = """
const v = document.querySelector('.visual');
if (!v) return null;
const r = v.getBoundingClientRect();
return {left: r.left, top: r.top, width: r.width, height: r.height, scale: devicePixelRatio};
"""


def stage_stats(s, path):
    """Screenshot of the screen window, cut to the visualisation: the share of pixels
    brighter than a dark grey, and the mean brightness."""
    box = s.execute(STAGE)
    assert box, "the screen shows no visualisation"
    s.screenshot(path)
    image = read_png(path.read_bytes())
    k = box["scale"]
    crop = image.crop(int(box["left"] * k) + 1, int(box["top"] * k) + 1,
                      int(box["width"] * k) - 2, int(box["height"] * k) - 2)
    lit = total = 0
    pixels = crop.width * crop.height
    for row in crop.rows:
        for r, g, b in row:
            m = max(r, g, b)
            total += m
            if m >= 40:
                lit += 1
    return {"lit": lit / max(1, pixels), "mean": total / max(1, pixels), "pixels": pixels, "crop": crop}


def test_each_paint_of_a_pack_draws_while_a_tone_plays(desktop, tmp_path):
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")
    # Outlasts the test on a busy machine, where every paint can take its whole wait.
    seconds = 1200
    tone = loud_tone(tmp_path / "ton.flac", seconds)
    queue(desktop, tone, seconds)
    write_pack(desktop)

    s = desktop.driver()
    s.switch_to_label("main")
    packs = s.invoke("visual_packs")
    assert packs[0] and [p["id"] for p in packs[1]] == [PACK], packs
    s.click("[data-action=play]")
    wait_until(lambda: s.invoke("audio_state")[1].get("position", 0) > 0.3, timeout=15, what="playback")
    wait_until(lambda: max(s.invoke("audio_spectrum")[1] or [0]) > 0.05, timeout=10, what="a loud spectrum")

    assert s.invoke("tube_show", timeout=30) == [True, None]
    s.invoke("plugin:window|set_size", {"label": "tube", "width": 560, "height": 420})
    s.switch_to_label("tube", timeout=20)
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=15)
    assert s.invoke("screen_vis_set", {"value": True}) == [True, True]

    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    s.screenshot(tmp_path / "first.png")  # a session's first snapshot can show an older frame
    dark, still = {}, []
    for paint in PAINTS:
        key = key_of(paint)
        assert s.invoke("screen_kind_set", {"value": key}) == [True, key]
        s.wait_for(f"return document.querySelector('.visual')?.dataset.shown === {key!r}", timeout=10)
        # The title bar names the preset it shows (the pack's label for it).
        s.wait_for(f"return document.querySelector('.titlebar .title')?.textContent.trim() === {name_of(paint)!r}",
                   timeout=5)
        # Two frames some time apart must both be lit and differ (the paint follows the
        # music); the first may still be the blank frame of the change, so wait for one.
        seen = []

        def lit_frame():
            st = stage_stats(s, tmp_path / f"{paint}.png")
            seen.append((round(st["lit"], 5), round(st["mean"], 2)))
            return st if st["lit"] > 0.0002 else None

        try:
            first = wait_until(lit_frame, timeout=10, interval=0.3, what=f"{paint} to draw")
            time.sleep(0.4)
            second = wait_until(lit_frame, timeout=5, interval=0.3, what=f"{paint} to go on drawing")
        except TimeoutError:
            dark[paint] = seen
            continue
        if first["crop"].rows == second["crop"].rows:
            still.append(paint)
        second["crop"].save_png(shots / f"screen-paint-{paint}.png")
        print(f"{paint}: lit {first['lit']:.4f} / {second['lit']:.4f}, mean {second['mean']:.1f}")
    assert not dark, f"paints that stayed dark (lit share, mean): {dark}"
    assert not still, f"paints that showed the same frame twice: {still}"
    assert s.invoke("audio_state")[1].get("playing", True), "the tone played to the end of the check"
