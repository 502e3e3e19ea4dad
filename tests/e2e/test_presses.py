"""Real presses (xdotool) on the sliders and the turntable's record after the view
lost a release: the window manager took the button for a title-bar drag, or the
window hid while the button was down. The first press after that still changes
the value, seeks or pauses the engine."""
import shutil
import tempfile
import time
from pathlib import Path

import pytest

from harness import Desktop, generate_tone, wait_unchanged, wait_until

SECONDS = 120

# The toggle that shows and hides each window (the main window: the shell's own).
TOGGLES = {"main": None, "equalizer": "eq_toggle", "turntable": "turntable_toggle"}


@pytest.fixture
def wide(request):
    root = Path(tempfile.mkdtemp(prefix="quelp-e2e-"))
    d = Desktop(root, screen="1920x1080")
    yield d
    d.close()
    if getattr(request.node, "rep_call", None) and request.node.rep_call.passed:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print(f"\nleft for inspection: {root}")


def xdo(desktop, *args):
    r = desktop.run(["xdotool", *map(str, args)])
    assert r.returncode == 0, r.stderr
    return r.stdout


def geometry(s, label):
    """The window's outer rectangle as the shell has it (more than one X window may
    carry a title: the page's tooltips do too)."""
    ok, r = s.invoke("plugin:window|outer_rect", {"label": label})
    assert ok, r
    return r["x"], r["y"], r["width"], r["height"]


def settled(s, label):
    return wait_unchanged(lambda: geometry(s, label), quiet=0.6, what=f"{label} to stay put")


def on_screen(s, label, css, fx=0.5, fy=0.5):
    """The screen point at fractions (fx, fy) of the page element's box."""
    x, y, _, _ = settled(s, label)
    left, top, width, height = s.execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        " return [r.left, r.top, r.width, r.height]", css)
    return x + round(left + width * fx), y + round(top + height * fy)


def engine(s):
    ok, st = s.invoke("audio_state")
    assert ok, st
    return st


def band(s):
    ok, view = s.invoke("eq_state")
    assert ok and view, view
    return view["gains"][0]


# Each control: its window, its element, where the lost press lands (for the hide),
# where the real press lands, what that press must bring about, and whether it
# shows while the button is held (the record) or once it is let go.
CONTROLS = {
    "volume": ("main", ".volume [role=slider]", (0.85, 0.5), (0.4, 0.5),
               lambda s: abs(engine(s)["volume"] - 0.4) < 0.03, False),
    "position": ("main", ".position [role=slider]", (0.2, 0.5), (0.75, 0.5),
                 lambda s: engine(s)["position"] > 0.7 * SECONDS, False),
    "band": ("equalizer", ".band [role=slider]", (0.5, 0.15), (0.5, 0.85), lambda s: band(s) < -1, False),
    "record": ("turntable", ".vinyl", (0.5, 0.5), (0.5, 0.5), lambda s: not engine(s)["playing"], True),
}


def start(desktop, tmp_path):
    tone = generate_tone(tmp_path / "ton.wav", seconds=SECONDS)
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(
        '{"main": {"x": 100, "y": 100}, "entries": [{"path": "%s", "title": "ton", "duration": %d,'
        ' "source": "local"}], "current": 0}' % (tone, SECONDS))
    s = desktop.driver()
    s.switch_to_label("main")
    s.click("[data-action=play]")
    wait_until(lambda: engine(s)["playing"], timeout=15, what="playback")
    return s


def show(s, label):
    toggle = TOGGLES[label]
    s.switch_to_label("main")
    if toggle:
        assert s.invoke(toggle) == [True, True]
    else:
        assert s.invoke("plugin:window|show", {"label": label}) == [True, None]
    s.switch_to_label(label)
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)


def hide(s, label):
    toggle = TOGGLES[label]
    s.switch_to_label("main")
    if toggle:
        assert s.invoke(toggle) == [True, False]
    else:
        assert s.invoke("plugin:window|hide", {"label": label}) == [True, None]
    wait_until(lambda: s.invoke("plugin:window|is_visible", {"label": label}) == [True, False],
               what=f"{label} hidden")


def after_a_title_bar_drag(desktop, s, label, css, lost):
    x, y, _, _ = settled(s, label)
    start = (x + 150, y + 17)
    xdo(desktop, "mousemove", *start)
    xdo(desktop, "mousedown", 1)
    try:
        time.sleep(1.0)  # the page asks the shell for the move; the window manager takes the pointer
        for i in range(1, 11):
            xdo(desktop, "mousemove", start[0] + 8 * i, start[1] + 6 * i)
            time.sleep(0.04)
        end = (start[0] + 80, start[1] + 60)

        def followed():
            if geometry(s, label)[:2] != (x, y):
                return True
            xdo(desktop, "mousemove", end[0] + 1, end[1])
            xdo(desktop, "mousemove", *end)
            return False
        wait_until(followed, timeout=10, interval=0.1, what=f"{label} to follow the pointer")
    finally:
        xdo(desktop, "mouseup", 1)


def after_a_hide_during_a_press(desktop, s, label, css, lost):
    s.switch_to_label(label)
    xdo(desktop, "mousemove", *on_screen(s, label, css, *lost))
    xdo(desktop, "mousedown", 1)
    try:
        if label == "turntable":
            wait_until(lambda: not engine(s)["playing"], timeout=5, what="the hold to pause")
        hide(s, label)
    finally:
        xdo(desktop, "mouseup", 1)
    show(s, label)


@pytest.mark.parametrize("way", [after_a_title_bar_drag, after_a_hide_during_a_press], ids=["drag", "hide"])
@pytest.mark.parametrize("control", CONTROLS)
def test_the_first_press_after_a_lost_release_is_a_press(wide, tmp_path, control, way):
    label, css, lost, real, done, while_held = CONTROLS[control]
    s = start(wide, tmp_path)
    if label != "main":
        show(s, label)
    s.switch_to_label(label)
    s.wait_for("return document.querySelector(arguments[0]) !== null", css, timeout=15)
    way(wide, s, label, css, lost)
    wait_until(lambda: engine(s)["playing"], timeout=5, what="playback before the press")
    assert not done(s)

    s.switch_to_label(label)
    xdo(wide, "mousemove", *on_screen(s, label, css, *real))
    xdo(wide, "mousedown", 1)
    try:
        if while_held:
            wait_until(lambda: done(s), timeout=5, what=f"the press on the {control} to take effect")
    finally:
        xdo(wide, "mouseup", 1)
    if not while_held:
        wait_until(lambda: done(s), timeout=5, what=f"the press on the {control} to take effect")
