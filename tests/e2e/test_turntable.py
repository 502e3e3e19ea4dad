"""The turntable window on the real program: the record spins and the arm tracks a
playing tone, holding the record with the mouse pauses the engine without seeking
and letting go plays on, a playing YouTube report takes over the deck, and Escape,
the close button and the window manager hide the window; screenshots in both
languages."""
import math
import os
import time
from pathlib import Path

from harness import generate_tone, wait_until

RATE = 48000
ESCAPE = "\ue00c"


def geometry(desktop, wid):
    out = desktop.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    v = dict(line.split("=", 1) for line in out.split())
    return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])


def status(s):
    return s.execute("return document.querySelector('.footer .status')?.textContent.trim() ?? ''")


def angle(s, css):
    m = s.execute("return getComputedStyle(document.querySelector(arguments[0])).transform", css)
    if m in (None, "none"):
        return 0.0
    a, b = (float(v) for v in m[m.index("(") + 1:m.index(")")].split(",")[:2])
    return math.degrees(math.atan2(b, a))


def arm_angle(s):
    return angle(s, ".tonearm")


def record_spins(s):
    """Whether the record turns between two looks 0.2 s apart (a turn takes 1.8 s)."""
    first = angle(s, ".vinyl")
    time.sleep(0.2)
    return abs(angle(s, ".vinyl") - first) > 2


def wait_spinning(s, what):
    """Waits until the record turns: a busy machine may start or step it late."""
    wait_until(lambda: record_spins(s), timeout=5, what=what)


def engine(s):
    ok, st = s.invoke("audio_state")
    assert ok, st
    return st


def centre(desktop, s, css):
    """The centre of the page's element on the screen."""
    wid = wait_until(lambda: desktop.windows("GRAMOFON") or desktop.windows("TURNTABLE"), what="the window")[0]
    x, y, _, _ = geometry(desktop, wid)
    cx, cy = s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       " return [r.left + r.width / 2, r.top + r.height / 2]", css)
    return x + round(cx), y + round(cy)


def escape(s):
    s.keys([{"type": "key", "id": "k", "actions": [{"type": "keyDown", "value": ESCAPE}, {"type": "keyUp", "value": ESCAPE}]}])


def hold_the_record(desktop, s):
    """Presses the mouse on the record (the caller lets go) and waits for the hold's pause."""
    x, y = centre(desktop, s, ".vinyl")
    desktop.run(["xdotool", "mousemove", str(x), str(y)])
    desktop.run(["xdotool", "mousedown", "1"])
    wait_until(lambda: not engine(s)["playing"], timeout=5, what="the hold to pause the engine")
    assert status(s) == "PAUZA"


def hidden_and_saved(desktop, s):
    wait_until(lambda: s.invoke("turntable_visible") == [True, False], timeout=5, what="the window to hide")
    assert desktop.windows("GRAMOFON") == [] and desktop.windows("TURNTABLE") == []
    # Hiding saves at once, well before a delayed save would.
    wait_until(lambda: desktop.state().get("turntable_open") is False, timeout=0.9,
               what="state.json to say the turntable is closed")


def with_a_tone(desktop, tmp_path, seconds):
    """The program with a tone of `seconds` queued and the turntable window shown:
    the session and the main and turntable windows' handles."""
    tone = generate_tone(tmp_path / "ton.wav", seconds=seconds, rate=RATE)
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(
        '{"entries": [{"path": "%s", "title": "ton", "duration": %d, "source": "local"}], "current": 0}'
        % (tone, seconds))
    s = desktop.driver()
    main = s.switch_to_label("main")
    assert s.invoke("turntable_toggle") == [True, True]
    page = s.switch_to_label("turntable")
    s.wait_for("return document.querySelector('.deck') !== null")
    return s, main, page


def test_the_record_spins_holds_gives_way_to_youtube_and_hides(desktop, tmp_path):
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")
    # Long enough to be still playing at the end on a busy machine.
    s, main, page = with_a_tone(desktop, tmp_path, 60)
    wait_until(lambda: desktop.state().get("turntable_open") is True, timeout=5, what="the open flag")
    s.execute("window.__same_page = true")

    s.switch_to(main)
    s.click("[data-action=play]")
    s.switch_to(page)
    wait_until(lambda: status(s) == "ODTWARZANIE", timeout=10, what=f"the playing status, not {status(s)!r}")
    wait_spinning(s, "the record to spin")
    assert s.text(".footer .source") == "LOCAL"
    # The pictures are shown as bitmaps of the deck's size, the sheen too: vector
    # pictures would be drawn anew at every spin frame.
    wait_until(lambda: s.execute(
        "return [...document.querySelectorAll('.deck img')].every(i => i.src.startsWith('blob:') && i.complete)"
        " && document.querySelector('.sheen.baked') !== null"), timeout=5, what="the deck's bitmaps")
    wait_until(lambda: 43 <= arm_angle(s) <= 56, timeout=5, what="the arm on the record")

    # Holding the record pauses the engine where it is; letting go plays on.
    try:
        hold_the_record(desktop, s)
        assert not record_spins(s)
        held_at = engine(s)["position"]
        time.sleep(2)
        st = engine(s)
        assert not st["playing"] and st["position"] == held_at, (held_at, st)
        assert status(s) == "PAUZA"
    finally:
        desktop.run(["xdotool", "mouseup", "1"])
    released = time.monotonic()
    wait_until(lambda: engine(s)["playing"], timeout=5, what="playback to go on")
    wait_until(lambda: engine(s)["position"] > held_at + 0.2, timeout=5, what="the position to move on")
    st = engine(s)
    assert st["position"] <= held_at + (time.monotonic() - released) + 0.3, (held_at, st)
    wait_until(lambda: status(s) == "ODTWARZANIE", timeout=5, what="the playing status again")
    wait_spinning(s, "the record to spin again")

    # Screenshots in both languages, the arm on the record.
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    s.screenshot(tmp_path / "first.png")  # a session's first snapshot can show an older frame
    time.sleep(0.3)
    s.screenshot(shots / "turntable-pl.png")
    assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
    wait_until(lambda: status(s) == "PLAYING", timeout=5, what="the English status")
    assert s.text(".titlebar .title") == "TURNTABLE"
    time.sleep(0.3)
    s.screenshot(shots / "turntable-en.png")
    assert s.invoke("language_set", {"value": "pl"}) == [True, "pl"]
    wait_until(lambda: status(s) == "ODTWARZANIE", timeout=5, what="the Polish status")

    # A playing YouTube report takes the deck over: the record is not the user's to hold.
    s.execute("window.quelp.emit('tube:state', {position: 60, duration: 120, playing: true, ended: false})")
    wait_until(lambda: s.text(".footer .source") == "YOUTUBE", timeout=5, what="the YouTube source")
    assert s.execute("return document.querySelector('.vinyl').disabled") is True
    wait_until(lambda: abs(arm_angle(s) - 49.5) < 0.5, timeout=5, what="the arm half way")
    x, y = centre(desktop, s, '.vinyl')
    desktop.run(["xdotool", "mousemove", str(x), str(y)])
    desktop.run(["xdotool", "mousedown", "1"])
    time.sleep(0.5)
    try:
        assert status(s) == "ODTWARZANIE"
        assert s.execute("return document.querySelector('.deck.holding') === null")
    finally:
        desktop.run(["xdotool", "mouseup", "1"])

    # Escape hides the window and says so in state.json at once.
    escape(s)
    s.switch_to(main)
    hidden_and_saved(desktop, s)

    # Shown again it is the same page: hiding kept it. The close button hides it too,
    # and so does the window manager's close.
    assert s.invoke("turntable_toggle") == [True, True]
    s.switch_to(page)
    assert s.execute("return window.__same_page") is True
    x, y = centre(desktop, s, ".titlebar .close")
    desktop.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
    s.switch_to(main)
    hidden_and_saved(desktop, s)
    assert s.invoke("turntable_toggle") == [True, True]
    wait_until(lambda: desktop.windows("GRAMOFON"), timeout=5, what="the window to show")
    assert desktop.close_window("GRAMOFON")
    hidden_and_saved(desktop, s)
    s.switch_to(page)
    assert s.execute("return window.__same_page") is True


def test_hiding_the_window_during_a_hold_lets_go_of_the_record(desktop, tmp_path):
    """A hidden page never hears the pointer let go: hiding is the release."""
    s, main, page = with_a_tone(desktop, tmp_path, 120)
    s.switch_to(main)
    s.click("[data-action=play]")
    s.switch_to(page)
    wait_until(lambda: status(s) == "ODTWARZANIE", timeout=10, what="the playing status")

    def by_escape():
        escape(s)

    def by_the_window_manager():
        assert desktop.close_window("GRAMOFON")

    def from_the_main_window():
        s.switch_to(main)
        assert s.invoke("turntable_toggle") == [True, False]

    for hide in (by_escape, by_the_window_manager, from_the_main_window):
        try:
            hold_the_record(desktop, s)
            hide()
            s.switch_to(main)
            wait_until(lambda: s.invoke("turntable_visible") == [True, False], timeout=5,
                       what=f"the window to hide ({hide.__name__})")
            wait_until(lambda: engine(s)["playing"], timeout=5, what=f"playback to go on ({hide.__name__})")
        finally:
            desktop.run(["xdotool", "mouseup", "1"])
        assert s.invoke("turntable_toggle") == [True, True]
        s.switch_to(page)
        wait_until(lambda: status(s) == "ODTWARZANIE", timeout=5, what=f"the playing status again ({hide.__name__})")
        assert s.execute("return document.querySelector('.deck.holding') === null")

    # The record holds and lets go as before.
    try:
        hold_the_record(desktop, s)
    finally:
        desktop.run(["xdotool", "mouseup", "1"])
    wait_until(lambda: engine(s)["playing"], timeout=5, what="playback to go on after a hold")
    wait_until(lambda: status(s) == "ODTWARZANIE", timeout=5, what="the playing status after a hold")
