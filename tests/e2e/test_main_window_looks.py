"""How the main window draws: the marks above Polish capitals in its one-line texts,
and the cut dialog's fields inside the dialog, checked on the window's own pixels
and boxes."""
import json
import os
import time
from pathlib import Path

import pytest

from harness import generate_tone
from webdriver import WAIT_SCALE
from pixels import read_png

RATE = 48000


def queue_files(desktop, paths, current=None):
    entries = [{"path": str(p), "title": Path(p).stem, "duration": 20.0, "source": "local"} for p in paths]
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps({"entries": entries, "current": current}))


def shots_dir(tmp_path):
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    return shots


def screenshot(s):
    return read_png(s.screenshot_png())


def rect(s, css):
    return s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                     "return {left: r.left, top: r.top, right: r.right, bottom: r.bottom,"
                     " width: r.width, height: r.height};", css)


def render(s, css, text, unlike=None):
    """The element's own pixels with `text` in it. A snapshot may still show the frame
    before the change: with `unlike`, wait a while for one that differs from it."""
    s.execute_async("const [css, text, done] = arguments; document.querySelector(css).textContent = text;"
                    "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", css, text)
    r = rect(s, css)
    left, top = int(r["left"]), int(r["top"])
    width, height = int(r["right"] + 0.999) - left, int(r["bottom"] + 0.999) - top
    end = time.monotonic() + 3 * WAIT_SCALE
    while True:
        img = screenshot(s).crop(left, top, width, height)
        if unlike is None or img.rows != unlike.rows or time.monotonic() > end:
            return img
        time.sleep(0.1)


def brightness(px):
    return max(px)


def glyph_rows(img, floor):
    """Rows holding pixels of the glyphs themselves (brighter than `floor`), not only their glow."""
    return [y for y, row in enumerate(img.rows) if any(brightness(px) > floor for px in row)]


@pytest.mark.parametrize("css, plain, marked", [
    (".notice", "GLOSNOSC: 100%", "GŁOŚNOŚĆ: 100%"),
    (".display .title", "SCZO SCZO", "ŚĆŻÓ ŚĆŻÓ"),
])
def test_marks_above_capitals_are_drawn(desktop, tmp_path, css, plain, marked):
    a = generate_tone(tmp_path / "a.wav", seconds=2, rate=RATE)
    queue_files(desktop, [a])
    s = desktop.driver()
    s.wait_for("return document.querySelector('.display .title').textContent === 'a'")
    screenshot(s)  # a session's first snapshot can show an older frame
    base = render(s, css, "")
    without = render(s, css, plain, unlike=base)
    with_marks = render(s, css, marked, unlike=without)
    assert (without.width, without.height) == (with_marks.width, with_marks.height)
    # Halfway between the empty line and the brightest glyph pixel: the glyphs, not their glow.
    background = max(brightness(px) for row in base.rows for px in row)
    peak = max(brightness(px) for row in without.rows for px in row)
    floor = (background + peak) // 2
    capitals = glyph_rows(without, floor)
    assert capitals, f"no text drawn in {css}"
    differing = sorted({y for y in range(without.height) for x in range(without.width)
                        if abs(brightness(with_marks.rows[y][x]) - brightness(without.rows[y][x])) > floor - background})
    above = [y for y in differing if y < capitals[0]]
    name = css.strip(".").replace(" .", "-")
    without.save_png(shots_dir(tmp_path) / f"{name}-plain.png", zoom=8)
    with_marks.save_png(shots_dir(tmp_path) / f"{name}-marked.png", zoom=8)
    where = f"capitals from row {capitals[0]} of {without.height}, rows that differ: {differing}"
    assert above, f"{css}: the marks of {marked!r} are not drawn above the capitals ({where})"
    # A mark cut by the line's edge reaches it: a whole one leaves the top row alone.
    assert above[0] > 0, f"{css}: the marks of {marked!r} are cut at the top of the line ({where})"


@pytest.mark.parametrize("lang", ["pl", "en"])
def test_cut_dialog_fields_lie_inside_the_dialog(desktop, tmp_path, lang):
    a = generate_tone(tmp_path / "a.wav", seconds=125, rate=RATE)
    queue_files(desktop, [a], current=0)  # loaded at start
    s = desktop.driver()
    assert s.invoke("language_set", {"value": lang}) == [True, lang]
    s.wait_for("return !!document.querySelector('.cut')", timeout=10)
    s.click(".cut")
    s.wait_for("return !!document.querySelector('[role=dialog]')")
    dialog = rect(s, "[role=dialog]")
    fields = [rect(s, f"[data-field={f}]") for f in ("start", "end")]
    s.screenshot(shots_dir(tmp_path) / f"cut-dialog-{lang}.png")
    assert s.execute("return document.querySelector('[data-field=end]').value") == "02:05"
    for name, f in zip(("start", "end"), fields):
        assert dialog["left"] < f["left"] and f["right"] < dialog["right"], (name, f, dialog)
        assert dialog["top"] < f["top"] and f["bottom"] < dialog["bottom"], (name, f, dialog)
        assert f["width"] > 60, f"the {name} field keeps room for its time: {f}"
    assert fields[0]["right"] < fields[1]["left"], "the fields do not overlap"
    # The end time is shown whole in its field.
    assert s.execute("const e = document.querySelector('[data-field=end]'); return e.scrollWidth <= e.clientWidth")
