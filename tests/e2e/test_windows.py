"""The secondary windows on a real desktop (1920x1080, openbox): the window commands
place them by the main window at (100, 100), the state file follows at once, fixed
windows keep their size, and the group minimises together."""
import json
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import QUELP, Desktop, wait_unchanged, wait_until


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


def write_state(desktop, state):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps(state))


def start(desktop, **state):
    """The program with its main window saved at (100, 100)."""
    write_state(desktop, {"main": {"x": 100, "y": 100}, **state})
    s = desktop.driver()
    main = window_id(desktop, "Quelp")
    wait_until(lambda: geometry(desktop, main)[:2] == (100, 100), what="the main window at its saved place")
    return s, main


def window_id(desktop, title, timeout=10):
    return wait_until(lambda: (desktop.windows(title) or [None])[0], timeout=timeout, what=f"the window {title}")


def geometry(desktop, wid):
    """(x, y, width, height) of an X window, physical pixels."""
    out = desktop.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def wm_state(desktop, wid):
    return desktop.run(["xprop", "-id", wid, "_NET_WM_STATE", "WM_STATE"]).stdout


def iconic(desktop, wid):
    return "Iconic" in wm_state(desktop, wid)


def drag(desktop, start, end, button=1, steps=20):
    """Presses at `start`, moves to `end` in steps with the button held, releases."""
    desktop.run(["xdotool", "mousemove", str(start[0]), str(start[1])])
    desktop.run(["xdotool", "mousedown", str(button)])
    time.sleep(0.3)  # the page asks the shell for the move; the window manager takes the pointer
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        desktop.run(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(0.03)
    time.sleep(0.2)
    desktop.run(["xdotool", "mouseup", str(button)])


def saved(desktop):
    return json.loads((desktop.config_dir / "state.json").read_text())


def settled_state(desktop, quiet=3.0):
    """The saved state once any save the start asked for has landed: the file was left
    alone for `quiet` seconds (a delayed save comes a second after its request)."""
    path = desktop.config_dir / "state.json"

    def stamp():
        st = path.stat()
        return st.st_mtime_ns, st.st_ino, st.st_size

    wait_unchanged(stamp, quiet, what="the start's saves")
    return saved(desktop)


def test_playlist_toggle_opens_it_below_the_main_window_and_saves_at_once(wide):
    s, main = start(wide)
    before = (wide.config_dir / "state.json").read_text()
    assert s.invoke("playlist_toggle") == [True, True]
    # Written before the answer, not a second later.
    assert (wide.config_dir / "state.json").read_text() != before
    after = saved(wide)
    assert after["main"] == {"x": 100, "y": 100}
    assert after["playlist"] == {"dx": 0, "dy": 195, "width": 440, "height": 300, "visible": True}
    playlist = window_id(wide, "PLAYLIST")
    wait_until(lambda: geometry(wide, playlist) == (100, 295, 440, 300), what="the playlist below the main window")
    assert s.invoke("playlist_visible") == [True, True]

    assert s.invoke("playlist_toggle") == [True, False]
    assert saved(wide)["playlist"]["visible"] is False
    wait_until(lambda: not wide.windows("PLAYLIST"), what="the playlist to hide")
    assert s.invoke("playlist_visible") == [True, False]


def test_a_window_shown_below_a_main_window_at_the_bottom_is_kept_on_screen(wide):
    s, main = start(wide)
    wide.run(["xdotool", "windowmove", "--sync", main, "100", "900"])
    wait_until(lambda: geometry(wide, main)[:2] == (100, 900), what="the main window near the bottom")
    assert s.invoke("playlist_toggle") == [True, True]
    playlist = window_id(wide, "PLAYLIST")
    # Below the main window it would end at y = 1095 + 300: it is lifted onto the screen.
    wait_until(lambda: geometry(wide, playlist) == (100, 780, 440, 300), what="the playlist lifted onto the screen")
    # The toggle's own save may still see the place the window manager first gave
    # it; the move that follows asks for another.
    wait_until(lambda: saved(wide)["playlist"]["dy"] == -120, timeout=10, what="the lifted place saved")


def test_the_equaliser_keeps_its_size_and_stays_off_the_task_bar(wide):
    s, main = start(wide)
    assert s.invoke("eq_toggle") == [True, True]
    eq = window_id(wide, "KOREKTOR")
    wait_until(lambda: geometry(wide, eq) == (100, 295, 440, 340), what="the equaliser below the main window")
    wide.run(["xdotool", "windowsize", eq, "700", "600"])
    time.sleep(0.5)  # give the window manager the chance to resize it, which it must refuse
    assert geometry(wide, eq)[2:] == (440, 340)
    # A page's request is refused too, with the reason, and leaves the size hints as
    # they were: the window manager still cannot resize it afterwards.
    assert s.invoke("plugin:window|set_size", {"label": "equalizer", "width": 40000, "height": 40000}) == \
        [False, "the window has a fixed size and cannot be resized"]
    wide.run(["xdotool", "windowsize", eq, "700", "600"])
    assert wait_unchanged(lambda: geometry(wide, eq), quiet=1.0)[2:] == (440, 340)
    assert s.invoke("plugin:window|outer_size", {"label": "equalizer"}) == [True, {"width": 440, "height": 340}]
    assert "_NET_WM_STATE_SKIP_TASKBAR" in wm_state(wide, eq)
    assert "_NET_WM_STATE_SKIP_TASKBAR" not in wm_state(wide, main)
    assert s.invoke("eq_visible") == [True, True]


# The data-tab of every selected tab in the options window's tab list, joined.
SELECTED_TABS = ("[...document.querySelectorAll('[role=tablist] [role=tab][aria-selected=true]')]"
                 ".map(t => t.dataset.tab).join(' ')")


def test_options_open_under_the_main_window_on_the_asked_tab(wide):
    s, main = start(wide)
    main_page = s.switch_to_label("main")
    s.execute("window.__tabs = []; window.quelp.listen('options:tab', t => window.__tabs.push(t));")
    assert s.invoke("options_show", {"tab": "skin"}) == [True, None]
    options = window_id(wide, "OPCJE")
    # x = 100 + (440 - 460) / 2, y = 100 + 195 + 8
    wait_until(lambda: geometry(wide, options)[:2] == (90, 303), what="the options window under the main window")
    s.wait_for("return window.__tabs.length === 1")
    assert s.execute("return window.__tabs") == ["skin"]
    # The options page, once loaded, shows the asked tab (it starts on another) and
    # has taken the stored request. The question goes through that page, behind its
    # own taking of the request.
    s.switch_to_label("options")
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
    s.wait_for(f"return {SELECTED_TABS} === 'skin'", timeout=10)
    assert s.invoke("options_tab") == [True, None]
    # A tab that is not one of the six: no event, nothing stored, the window still there.
    assert s.invoke("options_show", {"tab": "Skin"}) == [True, None]
    assert s.invoke("options_tab") == [True, None]
    assert s.execute(f"return {SELECTED_TABS}") == "skin"
    s.switch_to(main_page)
    assert s.execute("return window.__tabs") == ["skin"]
    assert "_NET_WM_STATE_SKIP_TASKBAR" in wm_state(wide, options)


def test_about_is_centred_on_the_main_window_and_kept_on_screen(wide):
    s, main = start(wide)
    before = settled_state(wide)
    assert s.invoke("show_about") == [True, None]
    about = wait_until(lambda: next((w for w in wide.windows("Quelp") if w != main), None), what="the about window")
    # Centred over the main window the window would start at y = 100 + (195 - 460) / 2 = -32,
    # above the screen: it is brought down to the top edge.
    wait_until(lambda: geometry(wide, about) == (110, 0, 420, 460), what="the about window centred and on screen")
    # Showing it saves nothing; a save that a busy machine lets land meanwhile (the
    # window's placing is a move) may only add the place it was shown at.
    after = saved(wide)
    assert after.pop("about") in (None, {"dx": 10, "dy": -100}), after
    assert {k: after.get(k) for k in before if k != "about"} == {k: v for k, v in before.items() if k != "about"}


def test_the_secondary_windows_minimise_and_come_back_with_the_main_window(wide):
    s, main = start(wide)
    assert s.invoke("playlist_toggle") == [True, True]
    assert s.invoke("eq_toggle") == [True, True]
    assert s.invoke("library_toggle") == [True, True]
    assert s.invoke("library_toggle") == [True, False]  # built, then hidden: left alone
    playlist, eq = window_id(wide, "PLAYLIST"), window_id(wide, "KOREKTOR")

    wide.run(["xdotool", "windowminimize", main])
    wait_until(lambda: iconic(wide, main), what="the main window to iconify")
    wait_until(lambda: iconic(wide, playlist) and iconic(wide, eq), what="the secondary windows to iconify")
    assert s.invoke("library_visible") == [True, False]

    wide.run(["xdotool", "windowactivate", main])
    wait_until(lambda: not iconic(wide, main), what="the main window to come back")
    wait_until(lambda: not iconic(wide, playlist) and not iconic(wide, eq), what="the secondary windows to come back")
    assert wide.windows("PLAYLIST") and wide.windows("KOREKTOR")
    assert not wide.windows("PLAYLISTS")


def test_the_main_window_has_the_keys_when_its_group_comes_back(wide):
    s, main = start(wide)
    for toggle in ("playlist_toggle", "eq_toggle"):
        assert s.invoke(toggle) == [True, True]
    assert s.invoke("options_show") == [True, None]
    others = [window_id(wide, t) for t in ("PLAYLIST", "KOREKTOR", "OPCJE")]
    minimise(wide, main, lambda: all(iconic(wide, w) for w in others))
    wide.run(["xdotool", "windowactivate", main])
    wait_until(lambda: not any(iconic(wide, w) for w in [main, *others]), what="the group to come back")
    active = lambda: wide.run(["xdotool", "getactivewindow"]).stdout.strip()
    assert wait_unchanged(active, quiet=1.5, what="the focus to settle") == main, [main, *others]
    wait_until(lambda: s.invoke("plugin:window|is_focused", {"label": "main"}) == [True, True],
               what="the main window's page to have the focus")


def test_a_title_bar_drag_of_the_main_window_carries_the_touching_windows(wide):
    s, main = start(wide)
    assert s.invoke("playlist_toggle") == [True, True]
    assert s.invoke("eq_toggle") == [True, True]  # on top of the playlist: both below main
    assert s.invoke("library_toggle") == [True, True]  # right of the main window
    playlist, library = window_id(wide, "PLAYLIST"), window_id(wide, "PLAYLISTS")
    wait_until(lambda: geometry(wide, library)[:2] == (540, 100), what="the library right of the main window")
    # Pages still loading in the new windows can cut the window manager's move short.
    for label in ("playlist", "equalizer", "library", "main"):
        s.switch_to_label(label)
        s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
    # Press on the title bar's middle, move in steps with the button held, release.
    drag(wide, (300, 108), (500, 208))
    # Where the main window ends is the window manager's (openbox resists an edge that
    # meets another window's by a few pixels); the docked windows keep their places
    # beside it wherever that is.
    def settled():
        mx, my, _, _ = geometry(wide, main)
        return (mx - 100 >= 150 and my - 100 >= 50 and geometry(wide, playlist)[:2] == (mx, my + 195)
                and geometry(wide, library)[:2] == (mx + 440, my))
    wait_until(settled, what="the docked windows beside the main window's new place")
    mx, my, _, _ = geometry(wide, main)
    wait_until(lambda: saved(wide)["main"] == {"x": mx, "y": my}, timeout=5, what="the new place saved")


def test_a_right_button_drag_moves_nothing(wide):
    s, main = start(wide)
    drag(wide, (300, 108), (400, 158), button=3, steps=10)
    # The title bar opens no context menu, so nothing is left to close (an Escape
    # would close the main window).
    time.sleep(0.3)
    assert geometry(wide, main)[:2] == (100, 100)


def test_unknown_windows_and_bad_arguments_change_nothing(wide):
    s, main = start(wide)
    ok, text = s.invoke("options_show", {"tab": 5})
    assert not ok and "invalid args `tab`" in text
    assert s.invoke("window_drag_started", {"label": "nothing"}) == [True, None]
    assert s.invoke("window_drag_finished", {"label": "nothing"}) == [True, None]
    assert s.invoke("window_ready", {"label": "deconstruct"}) == [True, None]
    assert s.invoke("tube_hide") == [True, None]
    assert s.invoke("lyrics_hide") == [True, None]
    assert geometry(wide, main)[:2] == (100, 100)
    assert s.invoke("playlist_visible") == [True, False]


def test_tube_show_answers_once_the_screen_page_has_reported(wide):
    s, main = start(wide)
    asked = time.monotonic()
    assert s.invoke("tube_show", timeout=30) == [True, None]
    took = time.monotonic() - asked
    tube = window_id(wide, "EKRAN")
    wait_until(lambda: geometry(wide, tube) == (100, 295, 420, 300), what="the screen window below the main window")
    s.switch_to_label("tube")
    if "nie zgłosiło gotowości" in wide.log_text():
        # A machine so busy that the page took longer than the limit: the answer
        # still waited the limit out.
        assert took >= 5, took
    else:
        # The answer came after the report (the page marks itself ready only once
        # the report's own answer is back).
        s.wait_for("return document.getElementById('app').dataset.ready === 'true'")


def test_tube_show_on_a_ready_screen_window_answers_at_once(wide):
    s, main = start(wide)
    assert s.invoke("tube_show", timeout=30) == [True, None]
    tube = window_id(wide, "EKRAN")
    s.switch_to_label("tube")
    s.wait_for("return document.getElementById('app').dataset.ready === 'true'")
    s.switch_to_label("main")
    assert s.invoke("tube_hide") == [True, None]
    wait_until(lambda: not wide.windows("EKRAN"), what="the screen window to hide")
    log_before = wide.log_text().count("nie zgłosiło gotowości")
    assert s.invoke("tube_show", timeout=30) == [True, None]
    assert wide.log_text().count("nie zgłosiło gotowości") == log_before
    assert s.invoke("tube_visible") == [True, True]
    assert window_id(wide, "EKRAN") == tube  # the same window, shown again


def test_windows_saved_open_come_back_at_their_offsets_and_on_screen(wide):
    s, main = start(wide, playlist={"dx": 0, "dy": 195, "width": 500, "height": 250, "visible": True},
                    eq_open=True, eq={"dx": 440, "dy": 0},
                    # Saved far below the screen: reopened beside the main window instead.
                    lyrics={"dx": 0, "dy": 5000, "width": 420, "height": 500, "visible": True},
                    shelf={"dx": 440, "dy": 0, "width": 360, "height": 420, "visible": False})
    playlist, eq, lyrics = window_id(wide, "PLAYLIST"), window_id(wide, "KOREKTOR"), window_id(wide, "TEKST")
    wait_until(lambda: geometry(wide, playlist) == (100, 295, 500, 250), what="the playlist at its saved place")
    wait_until(lambda: geometry(wide, eq)[:2] == (540, 100), what="the equaliser at its saved offset")
    wait_until(lambda: geometry(wide, lyrics)[:2] == (540, 100), what="the lyrics window beside the main window")
    assert not wide.windows("PLAYLISTS")
    assert s.invoke("playlist_visible") == [True, True] and s.invoke("library_visible") == [True, False]


def test_a_main_window_saved_at_the_right_edge_brings_its_group_back_on_screen(wide):
    write_state(wide, {"main": {"x": 1700, "y": 100},
                       "playlist": {"dx": 0, "dy": 195, "width": 440, "height": 300, "visible": True}})
    s = wide.driver()
    main, playlist = window_id(wide, "Quelp"), window_id(wide, "PLAYLIST")
    # Both shift left by the same 220 px, so the group keeps its shape.
    wait_until(lambda: geometry(wide, main)[:2] == (1480, 100) and geometry(wide, playlist)[:2] == (1480, 295),
               what="the main window and the playlist on screen")


def test_a_save_while_the_screen_page_loads_does_not_store_the_unplaced_window(wide):
    s, main = start(wide)
    # A lyrics window that exists, so that lyrics_hide saves at once.
    assert s.invoke("lyrics_toggle") == [True, True]
    assert s.invoke("lyrics_toggle") == [True, False]
    # tube_show builds the screen window and waits for its page; a save lands in that wait.
    done = s.execute_async("""
        const done = arguments[0];
        const shown = window.quelp.invoke('tube_show');
        (async () => {
          while (!(await window.quelp.invoke('plugin:window|exists', {label: 'tube'}))) {}
          await window.quelp.invoke('lyrics_hide');
          await shown;
          return true;
        })().then(done, e => done(String(e)));
    """, timeout=60)
    assert done is True
    tube = window_id(wide, "EKRAN")
    wait_until(lambda: geometry(wide, tube) == (100, 295, 420, 300), what="the screen window below the main window")
    assert saved(wide)["tube"] == {"dx": 0, "dy": 195, "width": 420, "height": 300, "visible": True}


@pytest.mark.parametrize("toggle, title, key, close", [
    ("playlist_toggle", "PLAYLIST", "playlist", "toggle"),
    ("eq_toggle", "KOREKTOR", "eq", "window manager"),
])
def test_a_window_shown_again_after_the_main_window_moved_comes_back_docked(wide, toggle, title, key, close):
    s, main = start(wide)
    assert s.invoke(toggle) == [True, True]
    wid = window_id(wide, title)
    wait_until(lambda: geometry(wide, wid)[:2] == (100, 295), what=f"{title} below the main window")
    if close == "toggle":
        assert s.invoke(toggle) == [True, False]
    else:
        assert wide.close_window(title)
    wait_until(lambda: not wide.windows(title), what=f"{title} to hide")
    wide.run(["xdotool", "windowmove", "--sync", main, "400", "300"])
    wait_until(lambda: geometry(wide, main)[:2] == (400, 300), what="the main window moved")
    # The move's delayed save has run while the window was hidden.
    wait_until(lambda: saved(wide)["main"] == {"x": 400, "y": 300}, timeout=10, what="the move saved")
    assert (saved(wide)[key]["dx"], saved(wide)[key]["dy"]) == (0, 195)
    assert s.invoke(toggle) == [True, True]
    wait_until(lambda: geometry(wide, wid)[:2] == (400, 495), what=f"{title} docked below the moved main window")


def minimise(desktop, wid, also):
    """Iconifies the window through the window manager until it stays down and `also`
    holds: a focus request still on its way (the start-up's last step focuses the
    main window, a toggle the window it shows) would bring it back."""
    def down():
        if not iconic(desktop, wid):
            desktop.run(["xdotool", "windowminimize", wid])
        return iconic(desktop, wid) and also()
    wait_until(down, interval=0.5, what="the window to iconify")


def shell_minimised(s, label):
    ok, value = s.invoke("plugin:window|is_minimized", {"label": label})
    return ok and value is True


def test_a_toggle_on_a_minimised_window_brings_it_back(wide):
    s, main = start(wide)
    assert s.invoke("eq_toggle") == [True, True]
    eq = window_id(wide, "KOREKTOR")
    minimise(wide, eq, lambda: shell_minimised(s, "equalizer"))
    assert s.invoke("eq_toggle") == [True, True]
    wait_until(lambda: not iconic(wide, eq) and not shell_minimised(s, "equalizer"), what="the equaliser back")
    assert wide.windows("KOREKTOR") == [eq]
    assert not iconic(wide, main)
    # Shown again, the next press hides it as usual.
    assert s.invoke("eq_toggle") == [True, False]
    wait_until(lambda: not wide.windows("KOREKTOR"), what="the equaliser to hide")


def test_a_second_start_brings_back_a_minimised_main_window_and_its_group(wide):
    write_state(wide, {"main": {"x": 100, "y": 100},
                       "playlist": {"dx": 0, "dy": 195, "width": 440, "height": 300, "visible": True}})
    first = wide.spawn()
    main = window_id(wide, "Quelp", timeout=60)
    playlist = window_id(wide, "PLAYLIST", timeout=60)
    minimise(wide, main, lambda: iconic(wide, playlist))
    second = subprocess.run([QUELP], env=wide.env, cwd=str(wide.root), capture_output=True, text=True, timeout=60)
    assert second.returncode == 0, second.stdout + second.stderr
    wait_until(lambda: not iconic(wide, main) and not iconic(wide, playlist), timeout=20,
               what="the main window and the playlist to come back")
    assert main in wide.windows("Quelp") and wide.windows("PLAYLIST") == [playlist]
    assert first.poll() is None
