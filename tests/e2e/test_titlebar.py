"""The title bar on a 1920x1080 desktop: the program menu in both languages and its
entries, title-bar drags of the main window (docked windows follow, the right
button moves nothing) and a secondary window snapping back when released."""
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import Desktop, wait_unchanged, wait_until

# The main window's place for every test here.
MAIN = (100, 100)


@pytest.fixture
def desktop(request):
    root = Path(tempfile.mkdtemp(prefix="quelp-e2e-"))
    d = Desktop(root, screen="1920x1080")
    (d.config_dir).mkdir(parents=True, exist_ok=True)
    (d.config_dir / "state.json").write_text(json.dumps({"main": {"x": MAIN[0], "y": MAIN[1]}}))
    yield d
    d.close()
    if getattr(request.node, "rep_call", None) and request.node.rep_call.passed:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print(f"\nleft for inspection: {root}")


def shots_dir(tmp_path):
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    return shots


def rect(s, label):
    ok, r = s.invoke("plugin:window|outer_rect", {"label": label})
    assert ok, r
    return r["x"], r["y"], r["width"], r["height"]


def place(s, label):
    return rect(s, label)[:2]


def xdo(desktop, *args):
    r = desktop.run(["xdotool", *map(str, args)])
    assert r.returncode == 0, r.stderr
    return r.stdout


def drag(desktop, start, moves, button=1, followed=None):
    """Presses `button` at `start`, moves the real pointer through `moves`, releases.
    The pause after the press lets the window manager take the window: the move
    starts where the pointer is then. With `followed`, the button is held until it
    answers true: on a busy machine the window manager may take the window only
    after the last move, and then follows the pointer from its next move on."""
    xdo(desktop, "mousemove", *start)
    time.sleep(0.2)
    xdo(desktop, "mousedown", button)
    time.sleep(1.0)
    for x, y in moves:
        xdo(desktop, "mousemove", x, y)
        time.sleep(0.04)
    time.sleep(0.3)
    if followed:
        last = moves[-1]

        def there():
            if followed():
                return True
            xdo(desktop, "mousemove", last[0] + 1, last[1])
            xdo(desktop, "mousemove", *last)
            return False

        wait_until(there, timeout=10, interval=0.1, what="the window to follow the pointer")
    xdo(desktop, "mouseup", button)


def steps(start, end, n=12):
    (x0, y0), (x1, y1) = start, end
    return [(x0 + (x1 - x0) * i // n, y0 + (y1 - y0) * i // n) for i in range(1, n + 1)]


def popups(desktop):
    """Mapped override-redirect windows taller than a tooltip: open native menus."""
    out = desktop.run(["xwininfo", "-root", "-children"]).stdout
    found = []
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid = line.split()[0]
        info = desktop.run(["xwininfo", "-id", wid]).stdout
        if "IsViewable" in info and "Override Redirect State: yes" in info:
            fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l)
            if int(fields.get("Height", "0")) > 100:
                found.append((wid, int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])))
    return found


def open_menu(desktop, main_origin, tries=3):
    """Clicks the mark button with the real pointer; answers the menu window."""
    x, y = main_origin
    for _ in range(tries):
        xdo(desktop, "mousemove", x + 14, y + 10)
        time.sleep(0.2)
        xdo(desktop, "click", 1)
        try:
            return wait_until(lambda: popups(desktop), timeout=5, interval=0.2, what="the program menu")[0]
        except TimeoutError:
            pass
    raise TimeoutError("the program menu did not open")


def close_menu(desktop):
    # One Escape per open level; one too many would reach the main window and end the program.
    for _ in range(3):
        if not popups(desktop):
            return
        xdo(desktop, "key", "Escape")
        try:
            wait_until(lambda: len(popups(desktop)) == 0, timeout=1.5, interval=0.2)
        except TimeoutError:
            pass
    assert not popups(desktop), "the menu stays open"


def choose(desktop, keys):
    for k in keys:
        xdo(desktop, "key", k)
        time.sleep(0.15)


def test_the_menu_in_both_languages(desktop, tmp_path):
    s = desktop.driver()
    shots = shots_dir(tmp_path)
    assert s.invoke("playlist_toggle") == [True, True]
    for lang in ("pl", "en"):
        assert s.invoke("language_set", {"value": lang}) == [True, lang]
        s.wait_for("return document.querySelector('.mark').title === arguments[0]",
                   "Menu programu" if lang == "pl" else "Program menu")
        _, mx, my = open_menu(desktop, place(s, "main"))
        # At the mark button's bottom-left corner: 12 and 30 px of the page at its 0.625 scale.
        x0, y0 = place(s, "main")
        assert abs(mx - (x0 + 8)) <= 4 and abs(my - (y0 + 19)) <= 4, (mx, my)
        # Into the Windows submenu, so both levels are on the picture.
        choose(desktop, ["Down"] * 6 + ["Right"])
        time.sleep(0.4)
        # The menu is a window of its own: the picture is of the screen, not of a page.
        desktop.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-video_size", "700x500",
                     "-i", desktop.env["DISPLAY"] + "+0,0", "-frames:v", "1", str(shots / f"menu-{lang}.png")],
                    timeout=30, check=True)
        close_menu(desktop)
    # Nothing was chosen: the playlist is still shown.
    assert s.invoke("playlist_visible") == [True, True]


def test_skins_opens_the_options_on_the_skin_tab(desktop):
    s = desktop.driver()
    s.execute("window.__tabs = []; window.quelp.listen('options:tab', t => window.__tabs.push(t));")
    open_menu(desktop, place(s, "main"))
    # Quelp, Options, Skins
    choose(desktop, ["Down", "Down", "Down", "Return"])
    wait_until(lambda: s.invoke("plugin:window|is_visible", {"label": "options"}) == [True, True],
               timeout=15, what="the options window")
    s.wait_for("return window.__tabs.length > 0")
    assert s.execute("return window.__tabs") == ["skin"]
    assert place(s, "options") == (90, 303)


def test_exit_in_the_menu_ends_the_program_with_code_zero(desktop):
    p = desktop.spawn()
    wid = wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")[0]
    time.sleep(1.0)  # the page under the title bar
    out = desktop.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    g = dict(line.split("=", 1) for line in out.split())
    open_menu(desktop, (int(g["X"]), int(g["Y"])), tries=5)
    # Up from the top of a menu lands on its last entry.
    choose(desktop, ["Up", "Return"])
    assert p.wait(timeout=15) == 0


def test_dragging_main_by_its_title_bar_carries_the_touching_windows(desktop):
    s = desktop.driver()
    assert s.invoke("playlist_toggle") == [True, True]
    assert s.invoke("eq_toggle") == [True, True]
    wait_until(lambda: place(s, "playlist") == (100, 295), what="the playlist below main")
    before = {label: place(s, label) for label in ("main", "playlist", "equalizer")}
    x0, y0 = before["main"]
    drag(desktop, (x0 + 200, y0 + 8), steps((x0 + 200, y0 + 8), (x0 + 200 + 240, y0 + 8 + 130)))
    wait_until(lambda: place(s, "main") == (x0 + 240, y0 + 130), what="main to move")
    for label in ("playlist", "equalizer"):
        bx, by = before[label]
        wait_until(lambda: place(s, label) == (bx + 240, by + 130), timeout=5, what=f"{label} to follow")


def test_the_right_button_drags_nothing(desktop):
    s = desktop.driver()
    assert s.invoke("playlist_toggle") == [True, True]
    wait_until(lambda: place(s, "playlist") == (100, 295), what="the playlist below main")
    x0, y0 = place(s, "main")
    drag(desktop, (x0 + 200, y0 + 8), steps((x0 + 200, y0 + 8), (x0 + 500, y0 + 300)), button=3)
    time.sleep(1.0)
    assert place(s, "main") == (x0, y0)
    assert place(s, "playlist") == (100, 295)
    # The title bar still drags with the primary button afterwards.
    drag(desktop, (x0 + 200, y0 + 8), steps((x0 + 200, y0 + 8), (x0 + 260, y0 + 48)))
    wait_until(lambda: place(s, "main") == (x0 + 60, y0 + 40), what="main to move")


def test_a_released_playlist_window_snaps_below_main(desktop):
    s = desktop.driver()
    assert s.invoke("playlist_toggle") == [True, True]
    wait_until(lambda: place(s, "playlist") == (100, 295), what="the playlist below main")
    px, py = place(s, "playlist")
    grip = (px + 120, py + 8)
    # Away and back to 10 px right of main's left edge and 15 px below its bottom.
    far = (grip[0] + 400, grip[1] + 350)
    near = (grip[0] + 10, grip[1] + 15)
    drag(desktop, grip, steps(grip, far) + steps(far, near))
    wait_until(lambda: place(s, "playlist") == (100, 295), timeout=5, what="the playlist to snap")
    # A release far from every neighbour stays where it was put.
    drag(desktop, grip, steps(grip, (grip[0] + 700, grip[1] + 300)),
         followed=lambda: place(s, "playlist") == (800, 595))
    wait_until(lambda: place(s, "playlist") == (800, 595), timeout=5, what="the playlist to move")
    time.sleep(0.5)
    assert place(s, "playlist") == (800, 595)


def x_geometry(desktop, title):
    """Where the window manager has the window: (x, y, width, height)."""
    out = xdo(desktop, "search", "--name", f"^{title}$", "getwindowgeometry", "--shell")
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def test_a_window_dropped_half_below_the_screen_snaps_and_ends_on_it(desktop):
    """The release's snap comes first, from where the window was let go; keeping the
    window on screen comes after it and is not undone."""
    s = desktop.driver()
    assert s.invoke("playlist_toggle") == [True, True]
    assert s.invoke("eq_toggle") == [True, True]
    wait_until(lambda: place(s, "equalizer") == (100, 295), what="the equaliser below main")
    # The playlist against the bottom of the work area.
    ok, monitors = s.invoke("plugin:window|monitors")
    assert ok, monitors
    work = monitors[0]["work"]
    bottom = work["y"] + work["height"]
    _, _, pw, ph = rect(s, "playlist")
    assert s.invoke("plugin:window|set_position", {"label": "playlist", "x": 100, "y": bottom - ph}) == [True, None]
    wait_until(lambda: x_geometry(desktop, "PLAYLIST")[:2] == (100, bottom - ph), what="the playlist at the bottom")
    ex, ey, ew, eh = rect(s, "equalizer")
    wait_until(lambda: x_geometry(desktop, "KOREKTOR")[:2] == (ex, ey), what="the equaliser shown")
    # A page still loading can cut the window manager's move short.
    s.switch_to_label("equalizer")
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
    # Dropped beside the playlist, 10 px off its right edge, mostly below the screen.
    target = (100 + pw + 10, bottom - 80)
    grip = (ex + 150, ey + 17)
    end = (grip[0] + target[0] - ex, grip[1] + target[1] - ey)
    drag(desktop, grip, steps(grip, end), followed=lambda: place(s, "equalizer")[1] > bottom - eh)

    x, y, w, h = wait_unchanged(lambda: x_geometry(desktop, "KOREKTOR"), quiet=1.5, what="the equaliser to come to rest")
    assert x == 100 + pw, (x, y)  # flush against the playlist
    assert work["y"] <= y and y + h <= bottom, (x, y, w, h)


@pytest.mark.parametrize("dragged, toggle, title, neighbour, neighbour_title", [
    ("equalizer", "eq_toggle", "KOREKTOR", "playlist", "PLAYLIST"),
    ("playlist", "playlist_toggle", "PLAYLIST", "main", None),
])
def test_a_window_dropped_just_below_a_neighbour_at_the_bottom_ends_above_it(
        desktop, dragged, toggle, title, neighbour, neighbour_title):
    """Flush below that neighbour is off the work area; keeping the window on screen
    would push it back up over the neighbour, so it takes the neighbour's top."""
    s = desktop.driver()
    for t in dict.fromkeys(["playlist_toggle", toggle]):
        assert s.invoke(t) == [True, True]
    ok, monitors = s.invoke("plugin:window|monitors")
    assert ok, monitors
    work = monitors[0]["work"]
    bottom = work["y"] + work["height"]
    # The neighbour against the bottom of the work area, well away from the others.
    nx, _, nw, nh = rect(s, neighbour)
    nx = 700
    assert s.invoke("plugin:window|set_position", {"label": neighbour, "x": nx, "y": bottom - nh}) == [True, None]
    if neighbour_title:
        wait_until(lambda: x_geometry(desktop, neighbour_title)[:2] == (nx, bottom - nh), what="the neighbour at the bottom")
    else:
        wait_until(lambda: place(s, neighbour) == (nx, bottom - nh), what="the neighbour at the bottom")
    dx, dy, dw, dh = rect(s, dragged)
    wait_until(lambda: x_geometry(desktop, title)[:2] == (dx, dy), what="the dragged window shown")
    s.switch_to_label(dragged)
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
    # Let go with its top 12 px above the neighbour's bottom edge, 6 px right of its left.
    target = (nx + 6, bottom - 12)
    grip = (dx + 150, dy + 5)
    end = (grip[0] + target[0] - dx, grip[1] + target[1] - dy)
    drag(desktop, grip, steps(grip, end), followed=lambda: place(s, dragged)[1] > bottom - dh)

    x, y, w, h = wait_unchanged(lambda: x_geometry(desktop, title), quiet=1.5, what="the window to come to rest")
    assert (x, y + h) == (nx, bottom - nh), (x, y, w, h)  # flush above, left edges aligned
    assert work["y"] <= y, (x, y, w, h)
    # The neighbour was left where it was.
    assert place(s, neighbour) == (nx, bottom - nh)


def test_a_stand_in_window_closes_through_its_own_toggle(desktop):
    s = desktop.driver()
    s.execute("window.__shown = []; window.quelp.listen('playlist:visible', v => window.__shown.push(v));")
    assert s.invoke("playlist_toggle") == [True, True]
    x, y, w, _ = wait_until(lambda: rect(s, "playlist") if place(s, "playlist") == (100, 295) else None,
                            what="the playlist below main")
    # A slow machine may still be mounting the page when the window is placed.
    s.switch_to_label("playlist")
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
    s.switch_to_label("main")
    # The close button, the last of the three at the right end of the bar.
    xdo(desktop, "mousemove", x + w - 15, y + 10)
    time.sleep(0.2)
    xdo(desktop, "click", 1)
    wait_until(lambda: s.invoke("playlist_visible") == [True, False], what="the playlist to hide")
    # The main window's PL button hears it.
    s.wait_for("return window.__shown.length > 0")
    assert s.execute("return window.__shown") == [False]
    # Hidden, not gone: the toggle shows the same window again.
    assert s.invoke("playlist_toggle") == [True, True]


def test_escape_hides_the_about_window_and_it_comes_back(desktop):
    s = desktop.driver()
    assert s.invoke("show_about") == [True, None]
    s.switch_to_label("about")
    s.wait_for("return document.querySelector('.version')?.textContent === 'wersja 0.9.0'")
    xdo(desktop, "key", "Escape")
    wait_until(lambda: s.invoke("plugin:window|is_visible", {"label": "about"}) == [True, False],
               what="the About window to hide")
    assert s.invoke("show_about") == [True, None]
    wait_until(lambda: s.invoke("plugin:window|is_visible", {"label": "about"}) == [True, True],
               what="the About window again")
    assert s.execute("return document.querySelector('.version').textContent") == "wersja 0.9.0"
