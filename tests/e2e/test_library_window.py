"""The library window on the real library: new lists named at once, a click that
loads a list into the queue, subtree counts, the removal question, the Escape
chain, and its looks in both languages."""
import os
from pathlib import Path

from harness import generate_tone, wait_until
from test_playlist_window import ESCAPE, key_press, open_window

INSERT = "\ue016"


def names(s):
    return s.execute("return [...document.querySelectorAll('.tree .row')].map(r => "
                     "[r.querySelector('.name')?.textContent ?? r.querySelector('input')?.value, "
                     "r.querySelector('.count').textContent, r.classList.contains('selected')])")


def test_lists_are_made_picked_counted_and_removed(desktop, tmp_path):
    files = [generate_tone(tmp_path / f"{n}.flac", seconds=1, codec="flac") for n in "abc"]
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


def test_looks_in_both_languages(desktop, tmp_path):
    s = desktop.driver()
    for name, parent in (("Rock", None), ("Klasyka", None), ("Bach", 3), ("Organy", 4)):
        assert s.invoke("library_create", {"parent": parent, "name": name})[0]
    open_window(s, "library")
    s.wait_for("return document.querySelectorAll('.tree .row').length === 5", timeout=15)
    out = Path(os.environ.get("QUELP_SHOTS", tmp_path))
    for lang in ("pl", "en"):
        s.execute("window.quelp.emit('settings:lang', arguments[0])", lang)
        s.wait_for("return document.querySelector('.picked').textContent === arguments[0]",
                   "Zaznacz listę" if lang == "pl" else "Select a list")
        s.screenshot(str(out / f"library-{lang}.png"))
    s.execute("document.querySelectorAll('.tree .row')[3].click()")
    s.screenshot(str(out / "library-selected.png"))
