"""The library window on the real library: new lists named at once, a click that
loads a list into the queue, subtree counts, the removal question, the Escape
chain, and its looks in both languages."""
import os
from pathlib import Path

from harness import generate_tone, wait_until
from pixels import read_png, text_contrast
from test_playlist_window import ESCAPE, key_press, open_window

INSERT = "\ue016"


def names(s):
    return s.execute("return [...document.querySelectorAll('.tree .row')].map(r => "
                     "[r.querySelector('.name')?.textContent ?? r.querySelector('input')?.value, "
                     "r.querySelector('.count').textContent, r.classList.contains('selected')])")


def test_lists_are_made_picked_counted_and_removed(desktop, tmp_path):
    # "a" lasts long enough to be caught playing and held (below).
    files = [generate_tone(tmp_path / f"{n}.flac", seconds=30 if n == "a" else 1, codec="flac") for n in "abc"]
    s = desktop.driver()
    # default (1) holds two files; Jazz (2) has bebop (3) with one file.
    assert s.invoke("playlist_add", {"paths": [str(files[0]), str(files[1])]})[0]
    assert s.invoke("library_create", {"parent": None, "name": "Jazz"})[0]
    assert s.invoke("library_create", {"parent": 2, "name": "bebop"})[0]
    assert s.invoke("library_activate", {"id": 3})[0]
    assert s.invoke("playlist_add", {"paths": [str(files[2])]})[0]
    assert s.invoke("library_activate", {"id": 1})[0]
    ok, view = s.invoke("playlist_select", {"index": 0})
    assert ok and view["current"] == 0
    # The main window plays what is selected, and the end of a track moves the queue
    # on, also into a list loaded meanwhile; held paused, this one never ends.
    wait_until(lambda: s.invoke("audio_state")[1]["playing"], timeout=20, what="the selected entry playing")
    assert s.invoke("audio_pause")[0]

    open_window(s, "library")
    wait_until(lambda: [n[:2] for n in names(s)] == [["default", "2"], ["Jazz", "1"], ["bebop", "1"]],
               timeout=15, what="the tree with subtree counts")

    # Insert: "Lista 4" selected, in its rename field.
    s.keys(key_press(INSERT))
    s.wait_for("return document.activeElement?.classList.contains('rename')", timeout=15)
    assert s.execute("return document.activeElement.value") == "Lista 4"
    assert names(s)[3] == ["Lista 4", "0", True]
    s.keys(key_press(ESCAPE))  # keeps the given name
    s.wait_for("return document.querySelector('.rename') === null")

    # A click on another list loads it into the queue, with no current entry.
    s.execute("document.querySelectorAll('.tree .row')[2].click()")
    def loaded():
        ok, view = s.invoke("playlist_view")
        return ok and [e["path"] for e in view["entries"]] == [str(files[2])] and view["current"] is None
    wait_until(loaded, timeout=15, what="bebop in the queue")
    assert s.execute("return document.querySelectorAll('.tree .row')[2].classList.contains('loaded')")

    # Delete on a list with sub-lists asks about them; Escape closes only that bar.
    s.execute("document.querySelectorAll('.tree .row')[1].click()")
    s.keys(key_press("\ue017"))
    s.wait_for("return document.querySelector('.confirm') !== null")
    assert s.text(".confirm .ask") == "Usunąć „Jazz” wraz z podlistami?"
    s.keys(key_press(ESCAPE))
    s.wait_for("return document.querySelector('.confirm') === null")
    ok, lib = s.invoke("library_view")
    assert ok and [n["name"] for n in lib["nodes"]] == ["default", "Jazz", "Lista 4"]
    # The window is still there; with nothing open, Escape hides it.
    assert s.execute("return document.querySelector('.library-window') !== null")
    if s.invoke("library_visible")[0]:
        s.keys(key_press(ESCAPE))
        wait_until(lambda: desktop.state().get("shelf", {}).get("visible") is False, timeout=15,
                   what="the hidden library in state.json")
        open_window(s, "library")

    # Rename through F2: markup and right-to-left text are kept as text.
    s.execute("document.querySelectorAll('.tree .row')[0].click()")
    s.keys(key_press("\ue032"))
    s.wait_for("return document.activeElement?.classList.contains('rename')")
    s.execute("const e = document.activeElement; e.value = '<b>שלום</b>';"
              "e.dispatchEvent(new Event('input', {bubbles: true}))")
    s.keys(key_press("\ue007"))
    wait_until(lambda: names(s)[0][0] == "<b>שלום</b>", timeout=15, what="the renamed list")
    assert s.execute("return document.querySelector('.tree b')") is None


def box(s, css):
    return s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                     "return [r.left, r.top, r.width, r.height];", css)


def screenshot(s, path):
    png = s.screenshot_png()
    path.write_bytes(png)
    return read_png(png)


def shade_over(img, before, points):
    """Whether the shade at 72 % (black in the classic skin) lies over `before` at `points`."""
    return all(all(abs(a - round(b * 0.28)) <= 3 for a, b in zip(img.rows[y][x], before.rows[y][x])) for x, y in points)


def test_looks_in_both_languages(desktop, tmp_path):
    s = desktop.driver()
    for name, parent in (("Rock", None), ("Klasyka", None), ("Bach", 3), ("Organy", 4)):
        assert s.invoke("library_create", {"parent": parent, "name": name})[0]
    open_window(s, "library")
    s.wait_for("return document.querySelectorAll('.tree .row').length === 5", timeout=15)
    out = Path(os.environ.get("QUELP_SHOTS", tmp_path))
    out.mkdir(parents=True, exist_ok=True)
    # A click selects the list and loads it: that row must stay readable.
    s.execute("document.querySelectorAll('.tree .row')[3].click()")
    s.wait_for("const r = document.querySelectorAll('.tree .row')[3];"
               "return r.classList.contains('selected') && r.classList.contains('loaded')", timeout=15)
    name = s.execute("return document.querySelectorAll('.tree .row')[3].querySelector('.name').getBoundingClientRect()"
                     ".toJSON()")
    for lang, rename in (("pl", "Zmień nazwę (F2)"), ("en", "Rename (F2)")):
        s.execute("window.quelp.emit('settings:lang', arguments[0])", lang)
        s.wait_for("return document.querySelector('.tool').title === arguments[0]", rename)
        img = screenshot(s, out / f"library-{lang}.png")
        ratio = text_contrast(img.crop(int(name["left"]), int(name["top"]), int(name["width"]), int(name["height"])))
        assert ratio >= 4.5, f"{lang}: the selected, loaded row's text has contrast {ratio:.2f}"

    # The YouTube tab's sheets: a card at most 460 px wide, centred over the whole
    # window, which the shade dims. The tab is signed out, so both can be opened.
    s.execute("document.querySelectorAll('.tab')[1].click()")
    s.wait_for("return document.querySelector('.bar .add') !== null && document.querySelector('.why') !== null")
    width, height = s.execute("return [window.innerWidth, window.innerHeight]")
    edge = [(3, 3), (width // 2, 3), (3, height // 2), (width - 4, height - 4), (width // 2, height - 4)]
    for lang in ("pl", "en"):
        s.execute("window.quelp.emit('settings:lang', arguments[0])", lang)
        s.wait_for("return document.querySelector('.bar .add').textContent.trim() === arguments[0]",
                   "+ Dodaj playlistę" if lang == "pl" else "+ Add playlist")
        for opener, sheet in ((".bar .add", ".sheet.link"), (".why", ".sheet.perks")):
            before = screenshot(s, tmp_path / "before.png")
            s.execute("document.querySelector(arguments[0]).click()", opener)
            s.wait_for("return document.querySelector(arguments[0]) !== null", sheet)
            assert s.execute("return document.querySelector(arguments[0]).offsetWidth", sheet) <= 460
            x, y, w, h = box(s, sheet)
            assert abs(x + w / 2 - width / 2) <= 1 and abs(y + h / 2 - height / 2) <= 1, (sheet, x, y, w, h)
            assert all(not (x <= px < x + w and y <= py < y + h) for px, py in edge)
            shot = out / f"library-{sheet[7:]}-{lang}.png"
            wait_until(lambda: shade_over(screenshot(s, shot), before, edge), timeout=10, what=f"the shade behind {sheet}")
            s.keys(key_press(ESCAPE))
            s.wait_for("return document.querySelector(arguments[0]) === null", sheet)
