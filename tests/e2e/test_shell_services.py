"""The shell's services for pages: window queries and requests, close requests, full
screen, destroy, menus, the file dialog, the clipboard, file drops and the resize band."""
import json
import subprocess
import time
from urllib.parse import quote

import pytest

from harness import drag, drag_source, wait_until
from harness import window_geometry as geometry

def main_window(desktop):
    return wait_until(lambda: desktop.windows("Quelp"), what="the main window")[0]


def open_probe(s, label="probe", **extra):
    assert s.invoke("plugin:window|create", {"label": label, **extra}) == [True, None]
    s.switch_to_label(label)
    s.wait_for(f"return document.getElementById('app')?.dataset.window === '{label}'")


def probe_on_desktop(desktop):
    """A session whose current window is a new probe window, and that window's X id."""
    s = desktop.driver()
    main_window(desktop)
    open_probe(s)
    return s, wait_until(lambda: desktop.windows("probe"), what="the probe")[0]


def record(s, event):
    """Collects the payloads of `event` in the current page as window.__got[event]."""
    s.execute("window.__got = window.__got || {}; const n = arguments[0]; window.__got[n] = [];"
              "window.quelp.listen(n, p => window.__got[n].push(p));", event)


def got(s, event):
    return s.execute("return window.__got[arguments[0]]", event)


def start_invoke(s, command, args):
    """Starts a command whose answer comes later; `answer(s)` reads it."""
    s.execute("window.__answer = undefined; const [c, a] = arguments;"
              "window.quelp.invoke(c, a).then(v => { window.__answer = [true, v]; },"
              " e => { window.__answer = [false, String(e)]; });", command, args)


def answer(s, timeout=10):
    s.wait_for("return window.__answer !== undefined", timeout=timeout)
    return s.execute("return window.__answer")


def test_window_queries_read_the_current_window_and_windows_by_label(desktop):
    s = desktop.driver()
    wid = main_window(desktop)
    x, y, w, h = geometry(desktop, wid)
    assert s.invoke("plugin:window|label") == [True, "main"]
    assert s.invoke("plugin:window|outer_rect") == [True, {"x": x, "y": y, "width": w, "height": h}]
    assert s.invoke("plugin:window|outer_position") == [True, {"x": x, "y": y}]
    assert s.invoke("plugin:window|scale_factor") == [True, 1.0]
    assert s.invoke("plugin:window|exists", {"label": "main"}) == [True, True]
    assert s.invoke("plugin:window|exists", {"label": "nothing"}) == [True, False]
    assert s.invoke("plugin:window|is_visible", {"label": "main"}) == [True, True]
    assert s.invoke("plugin:window|outer_rect", {"label": "nothing"}) == [False, "window not found"]
    ok, monitors = s.invoke("plugin:window|monitors")
    assert ok
    assert [m["full"] for m in monitors] == [{"x": 0, "y": 0, "width": 1280, "height": 800}]
    work = monitors[0]["work"]
    assert work["width"] <= 1280 and work["height"] <= 800 and work["width"] > 0
    # A move requested by the page lands, reaches its move events and the cache.
    record(s, "window:moved")
    assert s.invoke("plugin:window|set_position", {"x": 150, "y": 120}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[:2] == (150, 120), what="the move")
    s.wait_for("return window.__got['window:moved'].some(p => p.x === 150 && p.y === 120)")
    assert s.invoke("plugin:window|outer_position") == [True, {"x": 150, "y": 120}]


def test_focus_and_minimise_reach_the_page(desktop):
    s = desktop.driver()
    main_window(desktop)
    record(s, "window:focus")
    record(s, "window:minimized")
    open_probe(s)
    s.switch_to_label("main")
    s.wait_for("return window.__got['window:focus'].includes(false)")
    assert s.invoke("plugin:window|is_focused") == [True, False]
    assert s.invoke("plugin:window|minimize") == [True, None]
    s.wait_for("return window.__got['window:minimized'].includes(true)")
    assert s.invoke("plugin:window|is_minimized") == [True, True]
    assert s.invoke("plugin:window|unminimize") == [True, None]
    s.wait_for("return window.__got['window:minimized'].includes(false)")
    assert s.invoke("plugin:window|set_focus") == [True, None]
    s.wait_for("return window.__got['window:focus'].includes(true)")


def test_full_screen_is_set_and_queried(desktop):
    s = desktop.driver()
    wid = main_window(desktop)
    before = geometry(desktop, wid)
    assert s.invoke("plugin:window|is_fullscreen") == [True, False]
    assert s.invoke("plugin:window|set_fullscreen", {"fullscreen": True}) == [True, None]
    wait_until(lambda: s.invoke("plugin:window|is_fullscreen") == [True, True], what="full screen")
    wait_until(lambda: geometry(desktop, wid) == (0, 0, 1280, 800), what="the full-screen size")
    assert s.invoke("plugin:window|set_fullscreen", {"fullscreen": False}) == [True, None]
    wait_until(lambda: s.invoke("plugin:window|is_fullscreen") == [True, False], what="the window again")
    wait_until(lambda: geometry(desktop, wid) == before, what="the old place")
    assert s.invoke("plugin:window|set_fullscreen", {"fullscreen": "yes"})[0] is False


def test_a_close_request_the_page_intercepts_can_be_prevented(desktop):
    s = desktop.driver()
    main_window(desktop)
    open_probe(s)
    record(s, "window:close-requested")
    assert s.invoke("plugin:window|intercept_close", {"intercept": True}) == [True, None]
    assert desktop.close_window("probe")
    s.wait_for("return window.__got['window:close-requested'].length === 1")
    # Nobody answered with the default close: the window stays.
    time.sleep(0.5)
    assert desktop.windows("probe")
    assert s.invoke("plugin:window|is_visible") == [True, True]
    # The page's default close hides a secondary window.
    assert s.invoke("plugin:window|close_default") == [True, None]
    wait_until(lambda: not desktop.windows("probe"), what="the probe to hide")
    assert s.invoke("plugin:window|exists") == [True, True]
    assert s.invoke("plugin:window|is_visible") == [True, False]

    # The main window: prevented, the program keeps running; the default close ends it.
    s.switch_to_label("main")
    record(s, "window:close-requested")
    assert s.invoke("plugin:window|intercept_close", {"intercept": True}) == [True, None]
    assert desktop.close_window("Quelp")
    s.wait_for("return window.__got['window:close-requested'].length === 1")
    time.sleep(0.5)
    assert desktop.windows("Quelp")
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]
    # Without interception the desktop's close goes ahead as before.
    assert s.invoke("plugin:window|intercept_close", {"intercept": False}) == [True, None]
    assert desktop.close_window("Quelp")
    wait_until(lambda: not desktop.windows("Quelp"), what="the program to end")


def test_the_page_api_intercepts_closes_through_its_handlers(desktop):
    """The bridge module's onCloseRequested: a handler that prevents keeps the window."""
    s = desktop.driver()
    main_window(desktop)
    open_probe(s)
    # The page's own module installed no handler; emulate the module's protocol.
    s.execute("""
        window.__asked = 0;
        window.quelp.listen('window:close-requested', () => { window.__asked++;
          if (window.__asked > 1) window.quelp.invoke('plugin:window|close_default'); });""")
    assert s.invoke("plugin:window|intercept_close", {"intercept": True}) == [True, None]
    assert desktop.close_window("probe")
    s.wait_for("return window.__asked === 1")
    time.sleep(0.3)
    assert desktop.windows("probe")
    assert desktop.close_window("probe")
    wait_until(lambda: not desktop.windows("probe"), what="the probe to hide")


def test_destroy_closes_without_a_request_and_frees_the_label(desktop):
    s = desktop.driver()
    main_window(desktop)
    open_probe(s)
    record(s, "window:close-requested")
    assert s.invoke("plugin:window|intercept_close", {"intercept": True}) == [True, None]
    s.switch_to_label("main")
    # From a worker thread of the back end.
    assert s.invoke("plugin:window|destroy_from_thread", {"label": "probe"}) == [True, None]
    assert s.invoke("plugin:window|exists", {"label": "probe"}) == [True, False]
    wait_until(lambda: not desktop.windows("probe"), what="the probe to go")
    # The label can be built again, and its new page works.
    open_probe(s)
    assert s.invoke("plugin:window|label") == [True, "probe"]
    # The page destroys a window by label too.
    s.switch_to_label("main")
    assert s.invoke("plugin:window|destroy", {"label": "probe"}) == [True, None]
    assert s.invoke("plugin:window|exists", {"label": "probe"}) == [True, False]
    assert s.invoke("plugin:window|destroy", {"label": "probe"}) == [False, "window not found"]
    # A page may destroy its own window; the rest of the program goes on.
    open_probe(s)
    # Later than the script's own answer, which a page gone first could not send.
    s.execute("setTimeout(() => window.quelp.invoke('plugin:window|destroy'), 200)")
    wait_until(lambda: not desktop.windows("probe"), what="the probe to go")
    s.switch_to_label("main")
    assert s.invoke("plugin:window|exists", {"label": "probe"}) == [True, False]
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]


MENU = [
    {"id": "first", "text": "Pierwsza"},
    {"separator": True},
    {"id": "checked", "text": "Zaznaczona", "checked": True},
    {"id": "off", "text": "Wyłączona", "enabled": False},
    {"text": "Okna", "items": [{"id": "sub", "text": "Podmenu"}]},
]


def shown_menu(desktop, x=None, y=None):
    """Waits until a menu is shown (with its top-left corner at (x, y) when given);
    answers its window id."""
    def find():
        for line in desktop.run(["xwininfo", "-root", "-children"]).stdout.splitlines():
            parts = line.split()
            if not (parts and parts[0].startswith("0x") and '"quelp": ("quelp"' in line):
                continue
            if (x is None and " 10x10+" not in line) or line.rstrip().endswith(f" +{x}+{y}"):
                info = desktop.run(["xwininfo", "-id", parts[0]]).stdout
                if "IsViewable" in info:
                    return parts[0]
        return None
    return wait_until(find, timeout=15, what="the menu")


def test_a_menu_answers_the_clicked_item_or_null(desktop):
    s = desktop.driver()
    wid = main_window(desktop)
    assert s.invoke("plugin:window|set_position", {"x": 100, "y": 100}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[:2] == (100, 100), what="the move")
    start_invoke(s, "plugin:menu|popup", {"items": MENU, "x": 20, "y": 30})
    shown_menu(desktop, 120, 130)
    # The first item sits at the top-left corner of the menu, at the asked point.
    desktop.run(["xdotool", "mousemove", str(100 + 20 + 30), str(100 + 30 + 12), "click", "1"])
    assert answer(s) == [True, "first"]
    # Dismissed without a choice.
    start_invoke(s, "plugin:menu|popup", {"items": MENU, "x": 20, "y": 30})
    shown_menu(desktop, 120, 130)
    desktop.run(["xdotool", "key", "Escape"])
    assert answer(s) == [True, None]
    # A submenu item, reached with the keyboard: down past the separator and the
    # disabled item to the submenu, right into it, then Return.
    start_invoke(s, "plugin:menu|popup", {"items": MENU, "x": 20, "y": 30})
    shown_menu(desktop, 120, 130)
    for key in ("Down", "Down", "Down", "Right", "Return"):
        desktop.run(["xdotool", "key", key])
        time.sleep(0.1)
    assert answer(s) == [True, "sub"]
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]


@pytest.mark.parametrize("items, error", [
    ("menu", "`items`: invalid type: string \"menu\", expected a sequence"),
    ([7], "`items[0]`: invalid type: integer `7`, expected a map"),
    ([{"id": "a"}], "`items[0]`: missing text"),
    ([{"text": "a"}], "`items[0]`: missing id"),
    ([{"id": "a", "text": 5}], "`items[0].text`: invalid type: integer `5`, expected a string"),
    ([{"id": "a", "text": "a", "enabled": "no"}], "`items[0].enabled`: invalid type: string \"no\", expected a boolean"),
    ([{"text": "s", "items": [{"id": 1, "text": "x"}]}], "`items[0].items[0].id`: invalid type: integer `1`, expected a string"),
    ([{"text": "s", "items": {}}], "`items[0].items`: invalid type: map, expected a sequence"),
])
def test_a_malformed_menu_is_refused_with_the_reason(desktop, items, error):
    s = desktop.driver()
    assert s.invoke("plugin:menu|popup", {"items": items, "x": 0, "y": 0}) == [
        False, f"invalid args `items` for command `plugin:menu|popup`: {error}"]
    assert s.invoke("plugin:menu|popup", {"items": [], "x": 1.5, "y": 0})[0] is False
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]


def dialog(desktop, title):
    return wait_until(lambda: desktop.windows(title), timeout=15, what=f"the dialog {title}")[0]


def type_into(desktop, wid, *keys):
    desktop.run(["xdotool", "windowactivate", "--sync", wid])
    time.sleep(0.3)
    for k in keys:
        desktop.run(["xdotool", "key", k])
        time.sleep(0.2)


def test_the_open_dialog_answers_a_typed_path_or_null(desktop, tmp_path):
    s = desktop.driver()
    main_window(desktop)
    song = tmp_path / "piosenka.flac"
    song.write_bytes(b"x")
    start_invoke(s, "plugin:dialog|open", {"options": {"title": "Wybierz plik", "filters": [
        {"name": "Audio", "extensions": ["flac", "mp3"]}]}})
    wid = dialog(desktop, "Wybierz plik")
    type_into(desktop, wid, "ctrl+l")
    desktop.run(["xdotool", "type", "--delay", "20", str(song)])
    time.sleep(0.3)
    desktop.run(["xdotool", "key", "Return"])
    assert answer(s) == [True, str(song)]
    wait_until(lambda: not desktop.windows("Wybierz plik"), what="the dialog to close")

    # Several at once answer a list; a folder dialog answers the folder.
    start_invoke(s, "plugin:dialog|open", {"options": {"title": "Katalog", "directory": True}})
    wid = dialog(desktop, "Katalog")
    type_into(desktop, wid, "ctrl+l")
    desktop.run(["xdotool", "type", "--delay", "20", str(tmp_path)])
    time.sleep(0.3)
    desktop.run(["xdotool", "key", "Return"])
    assert answer(s) == [True, str(tmp_path)]

    # Cancelled.
    start_invoke(s, "plugin:dialog|open", {"options": {"title": "Anuluj mnie", "multiple": True}})
    wid = dialog(desktop, "Anuluj mnie")
    type_into(desktop, wid, "Escape")
    assert answer(s) == [True, None]
    # The page kept answering throughout: the dialog runs no loop of its own.
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]


def test_the_dialog_is_modal_to_its_window(desktop):
    s = desktop.driver()
    main_window(desktop)
    start_invoke(s, "plugin:dialog|open", {"options": {"title": "Modalne"}})
    wid = dialog(desktop, "Modalne")
    props = desktop.run(["xprop", "-id", wid, "_NET_WM_STATE", "WM_TRANSIENT_FOR"]).stdout
    assert "_NET_WM_STATE_MODAL" in props
    assert "window id #" in props
    # Pages keep answering while it is open.
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]
    type_into(desktop, wid, "Escape")
    assert answer(s) == [True, None]


def test_clipboard_text_is_written_for_other_programs(desktop):
    s = desktop.driver()
    main_window(desktop)
    text = "Zażółć gęślą jaźń — /muzyka/a b.flac"
    assert s.invoke("plugin:clipboard|write_text", {"text": text}) == [True, None]
    read = desktop.run(["xclip", "-o", "-selection", "clipboard"], timeout=10)
    assert read.stdout == text
    # And read back from another program's copy.
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="z innego programu", text=True,
                   env=desktop.env, timeout=10)
    wait_until(lambda: s.invoke("plugin:clipboard|read_text") == [True, "z innego programu"], what="the copy")
    assert s.invoke("plugin:clipboard|write_text", {"text": 5})[0] is False


def test_dropped_files_reach_the_page_and_never_navigate_it(desktop, tmp_path):
    s = desktop.driver()
    wid = main_window(desktop)
    assert s.invoke("plugin:window|set_position", {"x": 600, "y": 300}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[:2] == (600, 300), what="the move")
    a = tmp_path / "a b.flac"
    a.write_bytes(b"x")
    b = tmp_path / "zażółć.mp3"
    b.write_bytes(b"x")
    uris = ["file://" + quote(str(a)), "https://example.com/song.mp3", "file://" + quote(str(b)),
            "file://elsewhere.invalid/tmp/remote.flac"]
    src = drag_source(desktop, uris)
    url = s.execute("return location.href")
    record(s, "window:file-drop")
    drag(desktop, src, (600 + 220, 300 + 100))
    s.wait_for("return window.__got['window:file-drop'].some(e => e.kind === 'drop')", timeout=15)
    events = got(s, "window:file-drop")
    kinds = [e["kind"] for e in events]
    assert kinds[0] == "enter" and kinds[-1] == "drop", kinds
    assert set(kinds[1:-1]) <= {"over"}, kinds
    for e in events:
        assert e["paths"] == [str(a), str(b)]
    drop = events[-1]
    assert (drop["x"], drop["y"]) == (220, 100)
    time.sleep(0.5)
    assert s.execute("return location.href") == url

    # Over the window and out again: enter, then leave with no paths.
    s.execute("window.__got['window:file-drop'] = []")
    drag(desktop, src, (600 + 220, 300 + 100), back_to=src)
    s.wait_for("return window.__got['window:file-drop'].some(e => e.kind === 'leave')", timeout=15)
    events = got(s, "window:file-drop")
    assert events[0]["kind"] == "enter" and events[-1] == {"kind": "leave", "paths": [], "x": 0, "y": 0}
    assert "drop" not in [e["kind"] for e in events]
    assert s.execute("return location.href") == url


def test_the_edge_of_a_resizable_window_resizes_it(desktop):
    s, wid = probe_on_desktop(desktop)
    assert s.invoke("plugin:window|set_position", {"x": 300, "y": 200}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[:2] == (300, 200), what="the move")
    x, y, w, h = geometry(desktop, wid)
    # Two pixels inside the right edge, half way down.
    desktop.run(["xdotool", "mousemove", str(x + w - 2), str(y + h // 2)])
    time.sleep(0.2)
    desktop.run(["xdotool", "mousedown", "1"])
    time.sleep(0.2)
    for i in range(1, 11):
        desktop.run(["xdotool", "mousemove", str(x + w - 2 + 6 * i), str(y + h // 2)])
        time.sleep(0.03)
    desktop.run(["xdotool", "mouseup", "1"])
    wait_until(lambda: geometry(desktop, wid)[2] == w + 60, what="the wider window")
    assert geometry(desktop, wid)[3] == h
    # Inside the page, a press resizes nothing.
    desktop.run(["xdotool", "mousemove", str(x + 100), str(y + 100), "mousedown", "1"])
    for i in range(1, 6):
        desktop.run(["xdotool", "mousemove", str(x + 100 + 10 * i), str(y + 100)])
    desktop.run(["xdotool", "mouseup", "1"])
    time.sleep(0.3)
    assert geometry(desktop, wid)[2:] == (w + 60, h)


def test_a_window_that_is_not_resizable_has_no_band(desktop):
    s = desktop.driver()
    main_window(desktop)
    open_probe(s, "fixed", resizable=False)
    wid = wait_until(lambda: desktop.windows("fixed"), what="the window")[0]
    x, y, w, h = geometry(desktop, wid)
    desktop.run(["xdotool", "mousemove", str(x + w - 2), str(y + h // 2), "mousedown", "1"])
    for i in range(1, 11):
        desktop.run(["xdotool", "mousemove", str(x + w - 2 + 6 * i), str(y + h // 2)])
    desktop.run(["xdotool", "mouseup", "1"])
    time.sleep(0.5)
    assert geometry(desktop, wid)[2:] == (w, h)


def test_a_drag_completes_on_release_and_its_moves_reach_the_page(desktop):
    s, wid = probe_on_desktop(desktop)
    assert s.invoke("plugin:window|set_position", {"x": 300, "y": 200}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[:2] == (300, 200), what="the move")
    record(s, "window:moved")
    desktop.run(["xdotool", "mousemove", "400", "300", "mousedown", "1"])
    time.sleep(0.3)
    start_invoke(s, "plugin:window|start_dragging", {})
    time.sleep(0.3)
    for step in range(1, 11):
        desktop.run(["xdotool", "mousemove", str(400 + 10 * step), str(300 + 5 * step)])
        time.sleep(0.03)
    time.sleep(0.3)
    # Still held: the request has not completed.
    assert s.execute("return window.__answer === undefined")
    desktop.run(["xdotool", "mouseup", "1"])
    assert answer(s) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[:2] == (400, 250), what="the dragged window")
    s.wait_for("return window.__got['window:moved'].some(p => p.x === 400 && p.y === 250)")
    moves = got(s, "window:moved")
    assert len(moves) >= 2  # the page heard the move as it went, not only its end


def test_positions_outside_every_monitor_neither_crash_nor_hang(desktop):
    s = desktop.driver()
    main_window(desktop)
    start_invoke(s, "plugin:menu|popup", {"items": MENU, "x": 100000, "y": -100000})
    shown_menu(desktop)  # kept on the screen by GTK, wherever that puts it
    desktop.run(["xdotool", "key", "Escape"])
    assert answer(s) == [True, None]
    assert s.invoke("plugin:window|set_position", {"x": -40000, "y": 40000}) == [True, None]
    assert s.invoke("plugin:window|set_position", {"x": 2147483648, "y": 0})[0] is False
    assert s.invoke("plugin:window|set_position", {"x": 120, "y": 130}) == [True, None]
    wait_until(lambda: s.invoke("plugin:window|outer_position") == [True, {"x": 120, "y": 130}], what="the way back")


def x_title(desktop, wid):
    """The title the desktop shows (_NET_WM_NAME, UTF-8)."""
    out = desktop.run(["xprop", "-id", wid, "-notype", "_NET_WM_NAME"]).stdout
    return json.loads(out.split(" = ", 1)[1])


def invoke_in_page(s, command, args_script):
    """Invokes with arguments the page builds itself (too large to send from here)."""
    return s.execute_async(
        f"const done = arguments[0]; window.quelp.invoke('{command}', {args_script})"
        ".then(v => done([true, v]), e => done([false, String(e)]));", timeout=120)


def test_titles_and_labels_too_long_for_the_desktop_are_cut_or_refused(desktop):
    s, wid = probe_on_desktop(desktop)
    # 16 MiB is past what X takes in one request. The title is cut to 1 KiB, never
    # inside a character ("ż" has two bytes; the first byte is "x").
    assert invoke_in_page(s, "plugin:window|set_title", "{title: 'x' + 'ż'.repeat(8 << 20)}") == [True, None]
    wait_until(lambda: x_title(desktop, wid) == "x" + "ż" * 511, what="the cut title")
    assert invoke_in_page(s, "plugin:window|create", "{label: 'l'.repeat(16 << 20)}") == \
        [False, "the window label is too long"]
    assert s.invoke("plugin:window|set_title", {"title": "probe again"}) == [True, None]
    wait_until(lambda: x_title(desktop, wid) == "probe again", what="a title of the usual kind")
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]


def test_sizes_and_places_past_the_desktop_are_kept_within_it(desktop):
    s, wid = probe_on_desktop(desktop)
    # No larger than all the monitors (1280 x 800), and the page goes on answering.
    assert s.invoke("plugin:window|set_size", {"width": 40000, "height": 40000}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[2:] == (1280, 800), what="the largest size")
    assert s.invoke("plugin:window|outer_size") == [True, {"width": 1280, "height": 800}]
    assert s.execute("return [innerWidth, innerHeight]") == [1280, 800]
    assert s.invoke("plugin:window|set_size", {"width": 2147483647, "height": 300}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[2:] == (1280, 300), what="the widest size")
    assert s.invoke("plugin:window|set_size", {"width": 300, "height": 200}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[2:] == (300, 200), what="a usual size again")
    assert s.execute("return [innerWidth, innerHeight]") == [300, 200]
    # A place far to the right and down stays that way instead of wrapping round to
    # the left and up (the window manager then keeps a part of it on the screen).
    assert s.invoke("plugin:window|set_position", {"x": 40000, "y": 40000}) == [True, None]
    wait_until(lambda: (g := geometry(desktop, wid))[0] > 640 and g[1] > 400, what="the bottom right of the screen")


def test_geometry_is_in_physical_pixels_on_a_scaled_desktop(desktop):
    s = desktop.driver(extra_env={"GDK_SCALE": "2"})
    wid = main_window(desktop)
    assert s.invoke("plugin:window|scale_factor") == [True, 2.0]
    ok, monitors = s.invoke("plugin:window|monitors")
    assert ok and [m["full"] for m in monitors] == [{"x": 0, "y": 0, "width": 1280, "height": 800}]
    assert monitors[0]["scale"] == 2.0
    assert s.invoke("plugin:window|set_position", {"x": 200, "y": 100}) == [True, None]
    wait_until(lambda: geometry(desktop, wid)[:2] == (200, 100), what="the move")
    x, y, w, h = geometry(desktop, wid)
    assert (w, h) == (880, 390)
    wait_until(lambda: s.invoke("plugin:window|outer_rect") == [True, {"x": 200, "y": 100, "width": 880, "height": 390}],
               what="the cached rectangle")
    # A menu asked at a physical point of the window opens there.
    start_invoke(s, "plugin:menu|popup", {"items": MENU, "x": 40, "y": 60})
    shown_menu(desktop, 240, 160)
    desktop.run(["xdotool", "key", "Escape"])
    assert answer(s) == [True, None]


def test_toggle_maximise_fills_the_work_area_and_back(desktop):
    s, wid = probe_on_desktop(desktop)
    before = geometry(desktop, wid)
    ok, monitors = s.invoke("plugin:window|monitors")
    work = monitors[0]["work"]
    assert s.invoke("plugin:window|toggle_maximize") == [True, None]
    wait_until(lambda: s.invoke("plugin:window|is_maximized") == [True, True], what="maximised")
    wait_until(lambda: geometry(desktop, wid)[2:] == (work["width"], work["height"]), what="the maximised size")
    assert s.invoke("plugin:window|toggle_maximize") == [True, None]
    wait_until(lambda: s.invoke("plugin:window|is_maximized") == [True, False], what="restored")
    wait_until(lambda: geometry(desktop, wid) == before, what="the old place")
