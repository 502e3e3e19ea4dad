"""Real presses (xdotool) on the sliders and the turntable's record after the view
lost a release: the window manager took the button for a title-bar drag, or the
window hid while the button was down. The first press after that still changes
the value, seeks or pauses the engine. The release the shell makes up for the
lost one ends the press and clicks nothing: a button held while its window hides
is not pressed, and a press the desktop hid is not one more click on Next."""
import json
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import Desktop, generate_tone, wait_unchanged, wait_until

SECONDS = 120

# The toggle that shows and hides each window (the main window: the shell's own).
TOGGLES = {"main": None, "equalizer": "eq_toggle", "turntable": "turntable_toggle", "playlist": "playlist_toggle"}
TITLES = {"equalizer": "KOREKTOR", "playlist": "PLAYLIST", "options": "OPCJE"}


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


def start(desktop, tmp_path, lengths=(SECONDS,)):
    """The program playing the first of a queue of tones `lengths` seconds long."""
    entries = []
    for i, seconds in enumerate(lengths):
        tone = generate_tone(tmp_path / f"ton{i}.wav", seconds=seconds)
        entries.append({"path": str(tone), "title": f"ton{i}", "duration": seconds, "source": "local"})
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(
        json.dumps({"main": {"x": 100, "y": 100}, "entries": entries, "current": 0}))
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


# ---- the made-up release clicks nothing ----

def queue(s):
    s.switch_to_label("main")
    ok, view = s.invoke("playlist_view")
    assert ok, view
    return view


def maximized(s, label):
    s.switch_to_label("main")
    ok, r = s.invoke("plugin:window|is_maximized", {"label": label})
    assert ok, r
    return r


def options_sheet(s):
    s.switch_to_label("options")
    return s.execute("return document.querySelector('.sheet')?.dataset.sheet")


def bring_up(s, label, first=False):
    """Shows the window; the options open on their first tab the first time only."""
    if label == "options":
        s.switch_to_label("main")
        assert s.invoke("options_show", {"tab": "panel"} if first else {}) == [True, None]
        s.switch_to_label("options")
        s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
        if first:
            s.wait_for("return document.querySelector('.sheet')?.dataset.sheet === 'panel'", timeout=10)
    else:
        show(s, label)


def visible(s, label):
    s.switch_to_label("main")
    return s.invoke("plugin:window|is_visible", {"label": label}) == [True, True]


# The events of the page that the listeners of the page hear, from now on.
RECORD = """
  window.__heard = [];
  for (const type of ['mousedown', 'mouseup', 'click'])
    window.addEventListener(type, (e) => window.__heard.push(type), true);
"""


def heard(s, label):
    s.switch_to_label(label)
    return s.execute("return window.__heard")


def eq_on(s):
    s.switch_to_label("main")
    ok, view = s.invoke("eq_state")
    assert ok and view, view
    return view["on"]


# Each control: its window, the element, and the state a click on it changes.
CLICKABLE = {
    "playlist clear": ("playlist", 'button[title="Wyczyść całą listę"]', lambda s: len(queue(s)["entries"])),
    "equaliser ON": ("equalizer", "button.power", eq_on),
    "title-bar maximise": ("playlist", ".titlebar .end .control:nth-child(2)", lambda s: maximized(s, "playlist")),
    "options tab": ("options", ".tab[data-tab=skin]", options_sheet),
}


def by_escape(desktop, label):
    xdo(desktop, "key", "Escape")


def by_the_window_manager(desktop, label):
    assert desktop.run(["wmctrl", "-F", "-c", TITLES[label]]).returncode == 0


@pytest.mark.parametrize("way", [by_escape, by_the_window_manager], ids=["escape", "window manager"])
@pytest.mark.parametrize("control", CLICKABLE)
def test_a_button_held_while_its_window_hides_is_not_pressed(wide, tmp_path, control, way):
    label, css, state = CLICKABLE[control]
    s = start(wide, tmp_path, lengths=(SECONDS, SECONDS))
    bring_up(s, label, first=True)
    s.wait_for("const b = document.querySelector(arguments[0]); return b !== null && !b.disabled", css, timeout=15)
    before = state(s)
    s.switch_to_label(label)
    s.execute(RECORD)
    xdo(wide, "mousemove", *on_screen(s, label, css))
    xdo(wide, "mousedown", 1)
    try:
        wait_until(lambda: "mousedown" in heard(s, label), timeout=5, what="the press to reach the page")
        way(wide, label)
        wait_until(lambda: not visible(s, label), timeout=10, what=f"{label} hidden")
    finally:
        xdo(wide, "mouseup", 1)
    # The press ended: the page heard its release, and no click came with it.
    wait_until(lambda: "mouseup" in heard(s, label), timeout=5, what="the made-up release")
    assert heard(s, label) == ["mousedown", "mouseup"]
    bring_up(s, label)
    assert state(s) == before


def clicks_on_next(s):
    s.switch_to_label("main")
    return s.execute("return window.__next")


COUNT_NEXT = """
  window.__next = 0;
  document.querySelector('[data-action=next]').addEventListener('click', () => window.__next++);
"""


def the_next_entry_plays(s, lengths):
    """One step of the queue, and the engine plays that entry (told apart by its length)."""
    assert wait_unchanged(lambda: queue(s)["current"], quiet=1.5, what="the queue to settle") == 1
    wait_until(lambda: abs(engine(s)["duration"] - lengths[1]) < 1, timeout=15, what="the second entry to load")


def test_a_press_the_desktop_hid_is_not_one_more_click(wide, tmp_path):
    lengths = (SECONDS, SECONDS - 20, SECONDS - 40)
    s = start(wide, tmp_path, lengths)
    s.execute(COUNT_NEXT)
    next_button = on_screen(s, "main", "[data-action=next]")
    xdo(wide, "mousemove", *next_button)
    xdo(wide, "mousedown", 1)
    try:
        # The desktop's show-desktop: every window goes away under the held button.
        assert wide.run(["wmctrl", "-k", "on"]).returncode == 0
        wait_until(lambda: not wide.windows("Quelp"), timeout=10, what="the main window hidden")
    finally:
        xdo(wide, "mouseup", 1)
    assert wide.run(["wmctrl", "-k", "off"]).returncode == 0
    wait_until(lambda: wide.windows("Quelp"), timeout=10, what="the main window back")
    assert clicks_on_next(s) == 0
    xdo(wide, "mousemove", *on_screen(s, "main", "[data-action=next]"))
    xdo(wide, "click", 1)
    wait_until(lambda: clicks_on_next(s) > 0, timeout=10, what="the click on Next")
    assert clicks_on_next(s) == 1
    the_next_entry_plays(s, lengths)


def test_after_a_burst_of_drags_on_the_position_bar_next_moves_one_step(wide, tmp_path):
    lengths = (SECONDS, SECONDS - 20, SECONDS - 40)
    s = start(wide, tmp_path, lengths)
    s.execute(COUNT_NEXT)
    a = on_screen(s, "main", ".position [role=slider]", 0.2)
    b = on_screen(s, "main", ".position [role=slider]", 0.6)
    drags = []
    for _ in range(100):
        drags += ["mousemove", *map(str, a), "mousedown", "1", "mousemove", *map(str, b), "mouseup", "1"]
    xdo(wide, *drags)
    xdo(wide, "mousemove", *on_screen(s, "main", "[data-action=next]"))
    xdo(wide, "click", 1)
    # The page takes the drags one rendered frame at a time: the click comes after them.
    wait_until(lambda: clicks_on_next(s) > 0, timeout=60, what="the click on Next")
    assert clicks_on_next(s) == 1
    the_next_entry_plays(s, lengths)


def search_text(s):
    s.switch_to_label("playlist")
    return s.execute("return document.querySelector('.search').value")


def test_a_middle_button_held_while_its_window_hides_pastes_nothing(wide, tmp_path):
    s = start(wide, tmp_path)
    owner = subprocess.Popen(["xclip", "-selection", "primary", "-i"], stdin=subprocess.PIPE, env=wide.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wide._procs.append(owner)
    owner.stdin.write(b"zaznaczone")
    owner.stdin.close()
    show(s, "playlist")
    field = on_screen(s, "playlist", ".search")
    # A real middle click pastes the selection into the field...
    xdo(wide, "mousemove", *field)
    xdo(wide, "click", 2)
    wait_until(lambda: search_text(s) == "zaznaczone", timeout=10, what="the real middle click to paste")
    s.execute("const f = document.querySelector('.search'); f.value = ''; f.dispatchEvent(new Event('input'))")
    s.execute(RECORD)
    # ...a made-up release of the middle button does not.
    xdo(wide, "mousedown", 2)
    try:
        wait_until(lambda: "mousedown" in heard(s, "playlist"), timeout=5, what="the press to reach the page")
        xdo(wide, "key", "Escape")
        wait_until(lambda: not visible(s, "playlist"), timeout=10, what="playlist hidden")
    finally:
        xdo(wide, "mouseup", 2)
    wait_until(lambda: "mouseup" in heard(s, "playlist"), timeout=5, what="the made-up release")
    show(s, "playlist")
    assert search_text(s) == ""
