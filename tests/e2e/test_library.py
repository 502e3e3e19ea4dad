"""The queue and the library through the running program: files and folders added
from the page, lists created and activated, and a restart that brings back the tree,
the active list, the queue with its current entry, volume, balance, the equaliser and
the main window's place; files named on the command line; a folder of 5,000 files
filling the queue while the window keeps answering."""
import os
import time

from harness import generate_tone, wait_until
from test_state import program_pid, quit_from_page, wait_gone


def window_position(desktop):
    wid = wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")[0]
    out = desktop.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"])


def test_a_restart_restores_library_queue_current_entry_volume_balance_and_equaliser(desktop, tmp_path):
    music = tmp_path / "muzyka"
    music.mkdir()
    # Lengths that tell the entries apart in what the engine has loaded.
    a = generate_tone(music / "a.flac", seconds=5)
    b = generate_tone(music / "b.mp3", seconds=1, codec="libmp3lame")
    c = generate_tone(music / "Żółw.ogg", seconds=1, codec="libvorbis")
    (music / "notes.txt").write_text("nie dźwięk")

    s = desktop.driver()
    pid = program_pid(desktop)
    ok, view = s.invoke("playlist_add", {"paths": [str(a), str(music / "notes.txt"), str(b)]})
    assert ok and [e["path"] for e in view["entries"]] == [str(a), str(b)]
    assert [e["title"] for e in view["entries"]] == ["a", "b"]
    ok, lib = s.invoke("library_create", {"parent": None, "name": "  Jazz  "})
    assert ok and lib == {"nodes": [{"id": 1, "name": "default", "songs": 2, "children": []},
                                    {"id": 2, "name": "Jazz", "songs": 0, "children": []}], "active": 1}
    ok, lib = s.invoke("library_create", {"parent": 2, "name": "bebop"})
    assert ok and lib["nodes"][1]["children"] == [{"id": 3, "name": "bebop", "songs": 0, "children": []}]
    ok, lib = s.invoke("library_activate", {"id": 3})
    assert ok and lib["active"] == 3
    assert s.invoke("playlist_view") == [True, {"entries": [], "current": None}]
    ok, view = s.invoke("playlist_add", {"paths": [str(c), str(a)]})
    assert ok and len(view["entries"]) == 2
    ok, view = s.invoke("playlist_select", {"index": 1})
    assert ok and view["current"] == 1
    # The main window plays what is selected (a, 5 s; c lasts 1 s) and sends its own
    # volume before it starts: once it plays, ours comes after.
    def playing_a():
        snap = s.invoke("audio_state")[1]
        return snap["playing"] and abs(snap["duration"] - 5) < 0.2
    wait_until(playing_a, timeout=20, what="the main window playing the selected entry")
    assert s.invoke("audio_set_volume", {"value": 0.4})[0]
    assert s.invoke("audio_set_balance", {"value": 0.25})[0]
    gains = [1.5, -2.0, 0.0, 3.0, 0.0, 0.0, -6.0, 0.0, 12.0, 0.5]
    assert s.invoke("eq_set", {"bands": gains, "frequencies": [31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000],
                               "qualities": [1.41] * 10, "preamp": -3.0})[0]
    assert s.invoke("eq_on_set", {"value": True}) == [True, True]
    ok, snap = s.invoke("audio_state")
    assert ok and abs(snap["volume"] - 0.4) < 1e-6 and abs(snap["balance"] - 0.25) < 1e-6
    wid = desktop.windows("Quelp")[0]
    desktop.run(["xdotool", "windowmove", wid, "310", "220"])
    wait_until(lambda: window_position(desktop) == (310, 220), what="the moved main window")
    quit_from_page(s)
    wait_gone(pid)
    s.close()

    state = desktop.state()
    assert state["active"] == 3
    assert state["main"] == {"x": 310, "y": 220}
    bebop = state["library"][1]["children"][0]
    assert [e["path"] for e in bebop["entries"]] == [str(c), str(a)]
    assert [e["path"] for e in state["library"][0]["entries"]] == [str(a), str(b)]

    s = desktop.driver()
    assert s.invoke("library_view") == [True, {
        "nodes": [{"id": 1, "name": "default", "songs": 2, "children": []},
                  {"id": 2, "name": "Jazz", "songs": 0, "children": [
                      {"id": 3, "name": "bebop", "songs": 2, "children": []}]}],
        "active": 3}]
    ok, view = s.invoke("playlist_view")
    assert ok and [(e["path"], e["title"]) for e in view["entries"]] == [(str(c), "Żółw"), (str(a), "a")]
    assert view["current"] == 1
    # The main window loads the restored current entry without playing it.
    wait_until(lambda: abs(s.invoke("audio_state")[1]["duration"] - 5) < 0.2, timeout=20,
               what="the main window loading the restored entry")
    assert not s.invoke("audio_state")[1]["playing"]
    ok, snap = s.invoke("audio_state")
    assert ok and abs(snap["volume"] - 0.4) < 1e-6 and abs(snap["balance"] - 0.25) < 1e-6
    ok, eq = s.invoke("eq_state")
    assert ok and eq["on"] is True and eq["preamp"] == -3.0 and eq["gains"] == gains
    assert window_position(desktop) == (310, 220)
    # Activating the first list brings its queue back, without a current entry.
    ok, lib = s.invoke("library_activate", {"id": 1})
    assert ok and lib["active"] == 1
    ok, view = s.invoke("playlist_view")
    assert ok and [e["path"] for e in view["entries"]] == [str(a), str(b)] and view["current"] is None


def test_a_saved_place_off_every_monitor_leaves_the_main_window_where_it_opened(desktop):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text('{"main": {"x": 5000, "y": -3000}}')
    desktop.driver()
    x, y = window_position(desktop)
    # Centred by the shell on the 1280x800 screen.
    assert (x, y) == ((1280 - 440) // 2, (800 - 195) // 2)


def test_files_on_the_command_line_are_queued_relative_to_the_start_folder(desktop, tmp_path):
    generate_tone(tmp_path / "jeden.wav", seconds=1)
    generate_tone(tmp_path / "dwa.flac", seconds=1)
    (tmp_path / "lista.pdf").write_text("%PDF-1.4")
    p = desktop.spawn("jeden.wav", "-v", "lista.pdf", "brak.mp3", str(tmp_path / "dwa.flac"), cwd=str(tmp_path))
    wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")
    # The import runs on a worker; the exit save after it holds the queue.
    wait_until(lambda: (desktop.config_dir / "state.json").exists(), timeout=10, what="the import's save")
    p.terminate()
    assert p.wait(timeout=15) == 0
    state = desktop.state()
    assert [(e["path"], e["title"]) for e in state["entries"]] == [
        (str(tmp_path / "jeden.wav"), "jeden"), (str(tmp_path / "dwa.flac"), "dwa")]
    assert state["current"] is None
    assert "pomijam" not in desktop.log_text()


def test_a_folder_of_5000_files_fills_the_queue_while_the_window_answers(desktop, tmp_path):
    folder = tmp_path / "duzo"
    folder.mkdir()
    seed = generate_tone(tmp_path / "seed.wav", seconds=0.05)
    for i in range(5000):
        if i != 8:
            os.link(seed, folder / f"{i // 100:02d} utwór {i:04d}.wav")
    # The entry chosen below: long enough to be still playing at the end.
    generate_tone(folder / "00 utwór 0008.wav", seconds=60, rate=8000, channels=1)
    s = desktop.driver()
    # While the folder is walked, keep asking the back end for something small and
    # note when each answer came and how much of the queue the page had by then.
    # Midway the user removes an entry, later chooses one: the page must end with the
    # queue as it is, and no queue it gets after the choice may have forgotten it.
    result = s.execute_async("""
        const [folder, done] = arguments;
        let view = null, size = 0, events = 0, sizes = new Set(), removed = false, chosen = false;
        const answers = [], order = [];
        window.quelp.listen('playlist:changed', v => {
            view = v; size = v.entries.length; events++; sizes.add(size); order.push(['changed', v.current]);
        });
        window.quelp.listen('playlist:current', c => order.push(['current', c.current]));
        window.quelp.invoke('playlist_add', {paths: [folder]}).then(async first => {
            const t0 = performance.now();
            while (size < 4999 && performance.now() - t0 < 240000) {
                await window.quelp.invoke('audio_extensions');
                answers.push([performance.now() - t0, size]);
                if (!removed && size >= 1000) {
                    removed = true;
                    await window.quelp.invoke('playlist_remove', {index: 7});
                } else if (removed && !chosen && size >= 2000) {
                    chosen = true;
                    await window.quelp.invoke('playlist_select', {index: 7});
                }
                await new Promise(r => setTimeout(r, 20));
            }
            // Give a late event the time to arrive before comparing.
            await new Promise(r => setTimeout(r, 500));
            done({first: first.entries.length, events, sizes: [...sizes], answers, view, order});
        }, e => done({error: String(e)}));
    """, str(folder), timeout=300)
    assert "error" not in result, result
    assert result["first"] == 0
    # The page may get fewer, larger steps than the batches (1 + 200 events, one more
    # for the removal), but never a part of one.
    assert 1 <= result["events"] <= 1 + 200 + 1
    order = result["order"]
    chosen = order.index(["current", 7])
    assert all(c == 7 for kind, c in order[chosen:] if kind == "changed"), order[chosen:]
    assert all(n % 25 in (0, 24) for n in result["sizes"]), sorted(result["sizes"])
    # The window answered all through the walk, not once before a freeze: answers
    # came while the page held several different parts of the queue. (How long the
    # page may go without answering is a cost, measured by bench/import_stall.py.)
    answers = result["answers"]
    during = {n for _, n in answers if n < 4999}
    assert len(during) >= 3, answers[:20]
    ok, view = s.invoke("playlist_view")
    assert ok and len(view["entries"]) == 4999 and view["current"] == 7
    assert view["entries"][0]["path"] == str(folder / "00 utwór 0000.wav")
    assert view["entries"][7]["path"] == str(folder / "00 utwór 0008.wav")
    assert view["entries"][-1]["path"] == str(folder / "49 utwór 4999.wav")
    # The last queue the page received is the queue as it is, with the user's edits.
    assert result["view"] == view
