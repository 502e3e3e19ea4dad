"""The playlist window on the real queue: paste, filter, tag sheet, removal, keys,
the YouTube progress panel, a cut from the main window, and its looks."""
import json
import os
import shutil
import time
from pathlib import Path
from urllib.parse import quote

from harness import drag, drag_source, generate_tone, wait_unchanged, wait_until

ESCAPE, DELETE = "\ue00c", "\ue017"


def key_press(value):
    return [{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]


def queue_files(desktop, paths, current=None):
    entries = [{"path": str(p), "title": Path(p).stem, "duration": 2.0, "source": "local"} for p in paths]
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps({"entries": entries, "current": current}))


def open_window(s, label):
    """Shows the window of `label` and switches the session to it."""
    ok, visible = s.invoke(f"{label}_toggle")
    if not ok:  # a build without the window toggles: open it under automation
        assert s.invoke("plugin:window|create", {"label": label}) == [True, None]
    elif not visible:
        s.invoke(f"{label}_toggle")
    s.switch_to_label(label)
    s.wait_for("return document.querySelector('main') !== null")


def titles(s):
    return s.execute("return [...document.querySelectorAll('.row .title')].map(e => e.textContent)")


def selected(s):
    return s.execute("return [...document.querySelectorAll('.row')].findIndex(e => e.classList.contains('selected'))")


def shown_menu(desktop):
    def find():
        for line in desktop.run(["xwininfo", "-root", "-children"]).stdout.splitlines():
            parts = line.split()
            if parts and parts[0].startswith("0x") and '"quelp": ("quelp"' in line and " 10x10+" not in line:
                if "IsViewable" in desktop.run(["xwininfo", "-id", parts[0]]).stdout:
                    return parts[0]
        return None
    return wait_until(find, timeout=15, what="the menu")


def open_tag_sheet(desktop, s, row):
    """Right click on a row, then the menu's "info" item (second, after a separator)."""
    el = s.execute("return document.querySelectorAll('.row')[arguments[0]]", row)
    s.keys([{"type": "pointer", "id": "m", "actions": [
        {"type": "pointerMove", "origin": el, "x": 0, "y": 0},
        {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]}])
    shown_menu(desktop)
    for key in ("Down", "Down", "Return"):
        desktop.run(["xdotool", "key", key])
        time.sleep(0.1)
    s.wait_for("return document.querySelector('.card input[name=title]') !== null", timeout=15)


def set_field(s, css, value):
    s.execute("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
              "e.dispatchEvent(new Event('input', {bubbles: true}))", css, value)


def test_paste_filter_tags_removal_and_escape(desktop, tmp_path):
    files = [generate_tone(tmp_path / f"{n}.flac", seconds=2, codec="flac") for n in ("alfa", "beta")]
    queue_files(desktop, files)
    s = desktop.driver()
    open_window(s, "playlist")
    s.wait_for("return document.querySelectorAll('.row').length === 2", timeout=15)

    # Paste: two paths, one in double quotes, CRLF between them.
    more = [generate_tone(tmp_path / f"{n}.flac", seconds=3, codec="flac") for n in ("gamma", "delta")]
    s.execute("const dt = new DataTransfer(); dt.setData('text/plain', arguments[0]);"
              "document.body.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true}))",
              f'"{more[0]}"\r\n{more[1]}')
    wait_until(lambda: titles(s) == ["alfa", "beta", "gamma", "delta"], timeout=15, what="the pasted rows")

    # A filter that matches nothing.
    set_field(s, ".search", "zzz")
    s.wait_for("return document.querySelector('.empty')?.textContent === 'Nic nie pasuje do wyszukiwania'")
    assert s.text(".total") == "00:00"
    set_field(s, ".search", "")
    s.wait_for("return document.querySelectorAll('.row').length === 4")

    # Tag sheet: a new title is written to the file and re-titles the row.
    open_tag_sheet(desktop, s, 1)
    set_field(s, ".card input[name=title]", "Nowy tytuł")
    s.click(".card button.primary")
    s.wait_for("return document.querySelector('.card') === null", timeout=15)
    wait_until(lambda: titles(s)[1] == "Nowy tytuł", timeout=15, what="the re-titled row")
    probe = desktop.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of", "csv=p=0", str(files[1])])
    assert probe.stdout.strip() == "Nowy tytuł"

    # A read-only file: the message line shows the error, the sheet stays.
    os.chmod(files[0], 0o444)
    os.chmod(tmp_path, 0o555)
    try:
        open_tag_sheet(desktop, s, 0)
        set_field(s, ".card input[name=title]", "Nie wyjdzie")
        s.click(".card button.primary")
        if os.geteuid() != 0:  # root writes read-only files
            s.wait_for("return !!document.querySelector('.card .message')?.textContent", timeout=15)
            assert s.execute("return document.querySelector('.card') !== null")
        else:
            s.wait_for("return document.querySelector('.card') === null", timeout=15)
    finally:
        os.chmod(tmp_path, 0o755)
        os.chmod(files[0], 0o644)

    # Delete on the selected last row selects the new last row.
    s.execute("document.querySelectorAll('.row')[3].click()")
    assert selected(s) == 3
    s.keys(key_press(DELETE))
    wait_until(lambda: len(titles(s)) == 3 and selected(s) == 2, timeout=15, what="the removal")

    # Escape closes only the sheet; a second one hides the window.
    open_tag_sheet(desktop, s, 0)
    s.keys(key_press(ESCAPE))
    s.wait_for("return document.querySelector('.card') === null")
    assert s.execute("return document.querySelector('.playlist-window') !== null")
    if not s.invoke("playlist_visible")[0]:
        return  # a build without the window toggles cannot hide it
    s.keys(key_press(ESCAPE))
    wait_until(lambda: desktop.state().get("playlist", {}).get("visible") is False, timeout=15,
               what="the hidden playlist in state.json")


def test_youtube_progress_panel(desktop):
    s = desktop.driver()
    open_window(s, "playlist")
    s.execute("window.quelp.emit('youtube:changed', {connected: false, progress:"
              " {active: true, stage: 'titles', done: 3, total: 12}})")
    s.wait_for("return document.querySelector('.youtube-progress') !== null", timeout=15)
    head = s.text(".youtube-progress .head")
    assert "YT · POBIERANIE TYTUŁÓW" in head and "3 / 12" in head
    # With an empty queue the panel stands alone and the empty text is not shown.
    assert s.execute("return document.querySelector('.youtube-progress').classList.contains('alone')")
    assert s.execute("return document.querySelector('.empty')") is None


def test_a_cut_from_the_main_window_appears_after_its_source(desktop, tmp_path):
    # Long enough not to end, and move the queue on, while the cut is made on a busy machine.
    src = generate_tone(tmp_path / "zrodlo.mp3", seconds=60, codec="libmp3lame", rate=44100)
    other = generate_tone(tmp_path / "inny.mp3", seconds=2, codec="libmp3lame", rate=44100)
    queue_files(desktop, [src, other])
    s = desktop.driver()
    assert s.invoke("playlist_select", {"index": 0})[0]
    # The main window's cut dialog, on the playing track.
    s.wait_for("return !!document.querySelector('button.cut') && !document.querySelector('button.cut').disabled",
               timeout=20)
    s.click("button.cut")
    s.wait_for("return document.querySelector('[data-field=start]') !== null")
    set_field(s, "[data-field=start]", "00:01")
    set_field(s, "[data-field=end]", "00:03")
    s.click(".dialog button.save")
    s.wait_for("return document.querySelector('.dialog') === null", timeout=20)
    clip = tmp_path / "zrodlo_1.mp3"
    ok, view = s.invoke("playlist_view")
    assert ok and [e["path"] for e in view["entries"]] == [str(src), str(clip), str(other)]
    assert view["current"] == 0
    assert 1.9 < view["entries"][1]["duration"] < 2.2
    open_window(s, "playlist")
    wait_until(lambda: titles(s) == ["zrodlo", "zrodlo_1", "inny"], timeout=15, what="the clip's row")


def test_looks_in_both_languages(desktop, tmp_path):
    files = [generate_tone(tmp_path / f"{i:02d} utwór.flac", seconds=2 + i, codec="flac") for i in range(1, 7)]
    queue_files(desktop, files, current=2)
    s = desktop.driver()
    open_window(s, "playlist")
    s.wait_for("return document.querySelectorAll('.row').length === 6", timeout=15)
    out = Path(os.environ.get("QUELP_SHOTS", tmp_path))
    for lang in ("pl", "en"):
        s.execute("window.quelp.emit('settings:lang', arguments[0])", lang)
        s.wait_for("return document.querySelector('.search').placeholder === arguments[0]",
                   "Szukaj na liście…" if lang == "pl" else "Search in playlist…")
        s.execute("document.querySelectorAll('.row')[1].click()")
        s.screenshot(str(out / f"playlist-{lang}.png"))
        assert (out / f"playlist-{lang}.png").stat().st_size > 0


def window_rect(s, label):
    ok, r = s.invoke("plugin:window|outer_rect", {"label": label})
    assert ok, r
    return r["x"], r["y"], r["width"], r["height"]


def listen_on(s, label, event):
    """Collects the payloads of `event` in `label`'s page as window.__got."""
    s.switch_to_label(label)
    s.execute("window.__got = []; window.quelp.listen(arguments[0], p => window.__got.push(p));", event)


def collected(s, label):
    s.switch_to_label(label)
    return s.execute("return window.__got")


def test_a_drop_refuses_names_that_are_no_text_as_a_folder_add_does(desktop, tmp_path):
    """A dropped name that is no UTF-8 text cannot become an entry: it is counted and
    named as the folder add and the command line name it, and no lossy copy of it
    reaches the page. A dropped folder with such a name is walked, and each of its
    audio files is refused in turn; the text-named files beside it are added."""
    tone = generate_tone(tmp_path / "ton.wav", seconds=2)
    base = os.fsencode(tmp_path)
    made = {}
    for name in (b"e.wav", b"ok/a.wav", b"ok/\xff.wav", b"\xfc.wav", b"album\xe9/b.wav", b"album\xe9/cd2/c.wav"):
        path = os.path.join(base, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(tone, path)
        made[name] = path
    dropped = [made[b"e.wav"], os.path.join(base, b"ok"), made[b"\xfc.wav"], os.path.join(base, b"album\xe9")]
    uris = ["file://" + quote(p) for p in dropped]

    queue_files(desktop, [])
    s = desktop.driver()
    open_window(s, "playlist")
    s.switch_to_label("main")
    assert s.invoke("plugin:window|set_position", {"x": 300, "y": 40}) == [True, None]
    assert s.invoke("plugin:window|set_position", {"label": "playlist", "x": 760, "y": 320})[0]
    listen_on(s, "main", "window:file-drop")
    listen_on(s, "playlist", "playlist:rejected")
    src = drag_source(desktop, uris)

    # Onto the main window, whose page adds no drops: the page hears the text names
    # only, and nothing is counted.
    x, y, w, h = wait_until(lambda: (r := window_rect(s, "main"))[:2] == (300, 40) and r, what="the main window")
    drag(desktop, src, (x + w // 2, y + h // 2))
    wait_until(lambda: any(e["kind"] == "drop" for e in collected(s, "main")), timeout=15, what="the drop on main")
    drop = [e for e in collected(s, "main") if e["kind"] == "drop"][0]
    assert drop["paths"] == [str(tmp_path / "e.wav"), str(tmp_path / "ok")]

    # Onto the playlist: the two text-named files go in; the four others are refused.
    x, y, w, h = wait_until(lambda: (r := window_rect(s, "playlist"))[:2] == (760, 320) and r, what="the playlist")
    drag(desktop, src, (x + w // 2, y + h // 2))
    s.switch_to_label("playlist")
    wait_until(lambda: titles(s) == ["e", "a"], timeout=20, what="the text-named files in the queue")
    rejected = wait_unchanged(lambda: sum(collected(s, "playlist")), quiet=2, timeout=30, what="the refused count")
    assert rejected == 4
    log = desktop.log_text()
    assert log.count("nazwa nie jest zapisana w UTF-8") == 4, log
    assert "No such file or directory" not in log, log
