"""The program as a whole: start, the command channel, events, second start, links, exit."""
import json
import os
import shlex
import subprocess
import time
import wave

import pytest

from harness import QUELP, generate_tone, noise_free, wait_until


def test_main_window_appears_and_reports_ready(desktop):
    s = desktop.driver()
    assert s.execute("return document.title") == "Quelp"
    assert s.execute("return document.getElementById('app').dataset.window") == "main"
    # The page's ready report went through the real dispatcher.
    assert s.execute("return document.getElementById('app').dataset.ready") == "true"
    rect = s.cmd("GET", "/window/rect")
    assert (rect["width"], rect["height"]) == (440, 195)
    # Nothing of the shell is global outside automation; under it, only `quelp`.
    assert s.execute("return typeof window.__quelpShell") == "undefined"


def test_unknown_and_malformed_commands_are_refused(desktop):
    s = desktop.driver()
    assert s.invoke("Quit") == [False, "Command Quit not found"]
    # The channel's own handshake is no command a page can name.
    assert s.invoke("__hello") == [False, "Command __hello not found"]
    assert s.invoke("window_ready", {}) == [
        False, "invalid args `label` for command `window_ready`: command window_ready missing required key label"]
    assert s.invoke("window_ready", {"label": 7}) == [
        False, "invalid args `label` for command `window_ready`: invalid type: integer `7`, expected a string"]
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]


def test_an_unknown_name_is_echoed_cut_like_any_wrong_value(desktop):
    s = desktop.driver()
    tail = "x" * 99_990 + "-koniec"
    for name in ("plugin:" + tail, "plugin:window|" + tail, "playlist_" + tail, "ż" * 2000 + tail):
        ok, error = s.invoke(name)
        assert not ok and error.startswith("Command ") and error.endswith(" not found"), error[:60]
        echoed = error[len("Command "):-len(" not found")]
        head, gap, end = echoed.partition("…")
        assert gap and len(echoed.encode()) <= 1024, len(echoed.encode())
        assert name.startswith(head) and name.endswith(end) and end.endswith("-koniec")
    # Up to the bound the name is answered whole.
    name = "plugin:" + "a" * 1017
    assert s.invoke(name) == [False, f"Command {name} not found"]


def test_forged_messages_run_nothing(desktop):
    s = desktop.driver()
    # A request with the wrong key is dropped: no answer ever comes.
    got = s.execute_async("""
        const done = arguments[0];
        let answered = false;
        // Only its own answer counts: the page's start-up calls may still be answered.
        document.addEventListener('quelp:reply', (e) => { if (String(e.detail).startsWith('99\\n')) answered = true; });
        document.dispatchEvent(new CustomEvent('quelp:invoke',
          { detail: JSON.stringify({ key: 'forged', id: 99, cmd: 'plugin:app|version', args: {} }) }));
        setTimeout(() => done(answered), 500);""")
    assert got is False
    # The channel is not reachable from the page's own world.
    assert s.execute("return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelp)") == "undefined"


def test_our_pages_reload_and_go_to_our_own_addresses(desktop):
    s = desktop.driver()
    for go in ("location.reload()", "location.href = 'app://localhost/index.html?again'"):
        s.execute("window.__old_page = true; setTimeout(() => { " + go + "; }, 0)")
        s.wait_for("return !window.__old_page && document.getElementById('app')?.dataset.ready === 'true'",
                   timeout=30)
        assert s.execute("return [location.origin, document.getElementById('app').dataset.window]") == [
            "app://localhost", "main"], go
        # The new page has the command channel and hears events.
        assert s.invoke("plugin:app|version") == [True, "0.9.0"]
        s.execute("window.__seen = []; window.quelp.listen('test:back', p => window.__seen.push(p))")
        assert s.invoke("plugin:event|emit", {"event": "test:back", "payload": go}) == [True, None]
        s.wait_for("return window.__seen.length === 1")


def test_events_reach_every_window_in_order(desktop):
    s = desktop.driver()
    main = s.cmd("GET", "/window")
    assert s.invoke("plugin:window|create", {"label": "probe"})[0]
    s.switch_to_label("probe")
    s.wait_for("return document.getElementById('app')?.dataset.window === 'probe'")
    record = "window.__seen = []; window.quelp.listen('test:seq', p => window.__seen.push(p));"
    s.execute(record)
    s.switch_to(main)
    s.execute(record)
    s.execute_async("const done = arguments[0];"
                    "(async () => { for (let i = 1; i <= 20; i++) window.quelp.emit('test:seq', i); done(); })();")
    want = list(range(1, 21))
    s.wait_for("return window.__seen.length === 20")
    assert s.execute("return window.__seen") == want
    s.switch_to_label("probe")
    s.wait_for("return window.__seen.length === 20")
    assert s.execute("return window.__seen") == want


def test_answers_and_events_carry_every_character_to_every_window(desktop, tmp_path):
    # Both travel escaped to ASCII and one event's text is shared by the windows: each
    # page still reads the text itself, also after the queue's text was rewritten.
    names = ['Zażółć "gęślą" \\ jaźń 🎵.wav', "𝄞 nuty\tz tabulatorem.wav", "zwykły.wav"]
    paths = [str(generate_tone(tmp_path / n, seconds=0.2)) for n in names]
    s = desktop.driver()
    main = s.cmd("GET", "/window")
    ok, visible = s.invoke("playlist_toggle")
    assert ok and visible
    s.switch_to_label("playlist")
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=30)
    record = "window.__seen = []; window.quelp.listen('playlist:changed', v => window.__seen.push(v.entries.map(e => e.path)));"
    s.execute(record)
    s.switch_to(main)
    s.execute(record)
    answers = []
    for p in paths:
        ok, view = s.invoke("playlist_add", {"paths": [p]})
        assert ok, view
        answers.append([e["path"] for e in view["entries"]])
    ok, view = s.invoke("playlist_remove", {"index": 0})
    assert ok, view
    answers.append([e["path"] for e in view["entries"]])
    assert answers == [paths[:1], paths[:2], paths, paths[1:]]
    for label in ("main", "playlist"):
        s.switch_to_label(label)
        s.wait_for("const s = window.__seen; return s.length > 0 && s.at(-1).length === 2", timeout=20)
        seen = s.execute("return window.__seen")
        # Each view it saw is one the player had, in order, ending with the last.
        assert all(v in answers for v in seen) and seen[-1] == paths[1:]
        assert [answers.index(v) for v in seen] == sorted(answers.index(v) for v in seen)


def write_clips(folder, count):
    """Short silent WAV files, written directly: a folder large enough to keep a
    page that shows the queue busy while it fills."""
    folder.mkdir()
    for i in range(count):
        with wave.open(str(folder / f"{i:05d}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(b"\0\0" * 400)
    return folder


def test_a_selection_answers_after_its_own_events_and_before_later_views(desktop, tmp_path):
    # No output device: the selected entries do not play, so nothing but the
    # selections moves the current entry.
    desktop.set_alsa("none")
    folder = write_clips(tmp_path / "many", 1500)
    s = desktop.driver()
    ok, visible = s.invoke("playlist_toggle")
    assert ok and visible
    s.switch_to_label("playlist")
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=30)
    # While the folder fills the queue in batches (each view a whole queue the page
    # draws), select entries one after another and write down everything in the
    # order the page receives it.
    log = s.execute_async("""
        const [folder, done] = arguments;
        const q = window.quelp, log = [];
        q.listen('playlist:changed', (v) => log.push(['changed', v.current, v.entries.length]));
        q.listen('playlist:current', (p) => log.push(['current', p.current]));
        const length = () => log.findLast((e) => e[0] === 'changed')?.[2] ?? 0;
        const until = (f) => new Promise((ok) => { const t = () => (f() ? ok() : setTimeout(t, 5)); t(); });
        (async () => {
          const added = q.invoke('playlist_add', { paths: [folder] });
          for (let k = 0; k < 10; k++) {
            await until(() => length() >= 100 * (k + 1));
            log.push(['select', 10 + k]);
            const v = await q.invoke('playlist_select', { index: 10 + k });
            log.push(['answer', v.current, v.entries.length]);
          }
          await added;
          await until(() => length() === 1500);
          done(log);
        })();""", str(folder), timeout=120)
    selects = [i for i, e in enumerate(log) if e[0] == "select"]
    assert len(selects) == 10
    for n, at in enumerate(selects):
        index = log[at][1]
        answer = next(i for i in range(at, len(log)) if log[i][0] == "answer")
        assert log[answer][1] == index
        # Its own announcement came first ...
        assert ["current", index] in log[at:answer], log[at:answer + 1]
        # ... and every view after the answer is at least as new as it.
        until = selects[n + 1] if n + 1 < len(selects) else len(log)
        later = [e for e in log[answer + 1:until] if e[0] in ("changed", "current")]
        assert all(e[1] == index for e in later), (index, later)
        assert all(e[2] >= log[answer][2] for e in later if e[0] == "changed"), (log[answer], later)


PARCEL_FROM = 128 * 1024  # Window::kParcelFrom: an event's whole text, an answer's value


def test_large_events_and_answers_come_as_parcels_fetched_once_by_their_own_page(desktop, tmp_path):
    s = desktop.driver()
    main = s.cmd("GET", "/window")
    assert s.invoke("plugin:window|create", {"label": "probe"})[0]
    s.switch_to_label("probe")
    s.wait_for("return document.getElementById('app')?.dataset.window === 'probe'")
    record = ("window.__seen = []; window.quelp.listen('test:p', p => window.__seen.push(p));"
              "window.__parcels = [];"
              "window.addEventListener('quelp:parcel', e => window.__parcels.push(e.detail.url), true);")
    s.execute(record)
    s.switch_to(main)
    s.execute(record)
    # The event's text is "test:p\n" and the payload written as JSON: a string of
    # n characters takes n + 2. One on each side of the bound, between small ones.
    name_and_quotes = len("test:p\n") + 2
    sizes = [5, PARCEL_FROM - name_and_quotes - 1, 7, PARCEL_FROM - name_and_quotes, 3, 3 * PARCEL_FROM]
    payloads = ["x" * n for n in sizes]
    payloads[-1] = "Zażółć " + "y" * sizes[-1]
    for p in payloads:
        assert s.invoke("plugin:event|emit", {"event": "test:p", "payload": p}) == [True, None]
    for label in ("main", "probe"):
        s.switch_to_label(label)
        s.wait_for("return window.__seen.length === 6", timeout=20)
        assert s.execute("return window.__seen") == payloads, label
        # Only the two past the bound came as parcels.
        assert s.execute("return window.__parcels.length") == 2, label
    # A parcel is handed over once: fetched again, or under a made-up name, it is not there.
    s.switch_to(main)
    again = s.execute_async("""
        const done = arguments[0];
        const used = window.__parcels[0];
        Promise.all([used, 'app://localhost/.parcel/' + '0'.repeat(32), 'app://localhost/index.html']
          .map(u => fetch(u).then(r => r.status))).then(done);""")
    assert again == [404, 404, 200]

    # While a parcel is out, nothing overtakes it, and only its own page can take it.
    # The test holds one back before the bridge sees it.
    s.execute("""
        window.__held = null;
        window.addEventListener('quelp:parcel', (e) => {
          if (window.__held || e.detail.head !== 'test:p') return;
          e.stopImmediatePropagation();
          e.detail.taken = true;
          window.__held = e.detail;
        }, true);
        window.__seen = [];""")
    s.switch_to_label("probe")
    s.execute("window.__seen = []")
    big = "h" * PARCEL_FROM
    for p in (big, "after"):
        assert s.invoke("plugin:event|emit", {"event": "test:p", "payload": p}) == [True, None]
    s.wait_for("return window.__seen.length === 2", timeout=20)
    s.switch_to(main)
    s.wait_for("return window.__held !== null", timeout=20)
    url = s.execute("return window.__held.url")
    # The page's answers wait too: this one comes after "after".
    s.execute("window.__answered = null;"
              "window.quelp.invoke('plugin:app|version').then(() => { window.__answered = window.__seen.slice(); })")
    s.switch_to_label("probe")
    assert s.execute_async("fetch(arguments[0]).then(r => arguments[1](r.status))", url) == 404
    s.switch_to(main)
    got = s.execute_async("fetch(arguments[0]).then(r => r.json()).then(v => arguments[1](v.length))", url)
    assert got == len(big)
    assert s.execute("return window.__seen") == []
    assert s.execute("return [window.__seen, window.__answered]") == [[], None]
    s.execute("window.__held.done()")
    s.wait_for("return window.__answered !== null", timeout=20)
    assert s.execute("return [window.__seen, window.__answered]") == [["after"], ["after"]]

    # A page that goes away with a parcel held back leaves nothing waiting for the next.
    s.execute("""
        window.__held = null;
        window.addEventListener('quelp:parcel', (e) => {
          e.stopImmediatePropagation();
          e.detail.taken = true;
          window.__held = e.detail;
        }, true);""")
    s.switch_to_label("probe")  # the main page's own answers would wait behind it
    assert s.invoke("plugin:event|emit", {"event": "test:p", "payload": big}) == [True, None]
    s.switch_to(main)
    s.wait_for("return window.__held !== null", timeout=20)
    s.execute("setTimeout(() => location.reload(), 0)")
    s.wait_for("return !window.__held && document.getElementById('app')?.dataset.ready === 'true'", timeout=30)
    s.execute(record)
    for p in (big, "next"):
        assert s.invoke("plugin:event|emit", {"event": "test:p", "payload": p}) == [True, None]
    s.wait_for("return window.__seen.length === 2", timeout=20)
    assert s.execute("return window.__seen") == [big, "next"]


def test_a_long_queue_is_answered_as_a_parcel(desktop, tmp_path):
    desktop.set_alsa("none")  # nothing plays, so only the commands move the current entry
    folder = write_clips(tmp_path / "a folder with a long name, so that the queue passes the bound", 1100)
    s = desktop.driver()
    assert s.invoke("playlist_add", {"paths": [str(folder)]})[0]
    s.execute("window.__length = 0; window.quelp.listen('playlist:changed', v => { window.__length = v.entries.length; })")
    s.wait_for("return window.__length === 1100", timeout=120)
    ok, seen = s.invoke("playlist_view")
    assert ok and [e["path"] for e in seen["entries"]] == [str(p) for p in sorted(folder.iterdir())]
    assert len(json.dumps(seen, ensure_ascii=True, separators=(",", ":"))) > PARCEL_FROM
    # Every queue command answers the same way, each answer a parcel taken by the
    # page's own bridge (the events between them are parcels too).
    got = s.execute_async("""
        const done = arguments[0];
        const replies = [];
        window.addEventListener('quelp:parcel', e => { if (e.detail.kind === 'reply') replies.push(e.detail.head); }, true);
        const q = window.quelp, out = [];
        (async () => {
          for (const [cmd, args] of [['playlist_view', {}], ['playlist_select', { index: 5 }],
                                     ['playlist_next', {}], ['playlist_remove', { index: 0 }]]) {
            const v = await q.invoke(cmd, args);
            out.push([cmd, v.entries.length, v.current, v.entries[0].path]);
          }
          done([replies.length, out]);
        })();""")
    first, second = str(sorted(folder.iterdir())[0]), str(sorted(folder.iterdir())[1])
    assert got == [4, [["playlist_view", 1100, None, first], ["playlist_select", 1100, 5, first],
                       ["playlist_next", 1100, 6, first], ["playlist_remove", 1099, 5, second]]]


def test_second_start_hands_over_joined_paths_and_ends(desktop, tmp_path):
    first = desktop.spawn()
    wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")
    other = tmp_path / "other dir"
    other.mkdir()
    generate_tone(other / "a.flac", seconds=1)
    # Files of the same names as the option and the link, so queuing them would show.
    generate_tone(other / "-v", seconds=1, extra=("-f", "flac"))
    t0 = time.monotonic()
    second = subprocess.run([os.environ.get("QUELP_BIN", "quelp"), "a.flac", "-v", "quelp://skin/install?url=x"],
                            cwd=other, env=desktop.env, capture_output=True, text=True, timeout=20)
    assert second.returncode == 0, noise_free(second.stdout + second.stderr)
    assert time.monotonic() - t0 < 10
    assert first.poll() is None
    # The hand-over's import asks for a save; the exit save follows.
    # (An earlier save may already have written the file without the entry.)
    wait_until(lambda: (desktop.config_dir / "state.json").exists() and desktop.state().get("entries"),
               timeout=20, what="the hand-over's save")
    first.terminate()
    assert first.wait(timeout=15) == 0
    entries = desktop.state()["entries"]
    assert [(e["path"], e["title"]) for e in entries] == [(str(other / "a.flac"), "a")]
    # The link went to the skin installer instead, which refuses it.
    wait_until(lambda: "odrzucono instalację skórki ze strony" in desktop.log_text(), what="the skin installer")
    assert len(desktop.windows("Quelp")) == 0


def test_closing_main_ends_the_process_with_code_zero(desktop):
    p = desktop.spawn()
    wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")
    time.sleep(0.5)
    assert desktop.close_window("Quelp")
    assert p.wait(timeout=15) == 0


def test_sigterm_ends_the_process_with_code_zero(desktop):
    p = desktop.spawn()
    wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")
    p.terminate()
    assert p.wait(timeout=15) == 0


def test_link_on_the_command_line_is_routed_not_queued(desktop):
    link = "quelp://skin/install?url=https%3A%2F%2Fexample.invalid%2Fs.zip&sha256=00"
    s = desktop.driver(link)
    # A build without a catalogue refuses every skin link, before any request.
    wait_until(lambda: "odrzucono instalację skórki ze strony" in desktop.log_text(), what="the routed link")
    assert "zaufanego katalogu skórek" in desktop.log_text()
    assert "dodatk" not in desktop.log_text()
    assert s.invoke("playlist_view") == [True, {"entries": [], "current": None}]


def test_scheme_is_registered_with_the_desktop(desktop):
    desktop.driver()
    entry = desktop.home / ".local/share/applications/dev.norvane.quelp.desktop"
    assert "MimeType=x-scheme-handler/quelp;" in entry.read_text()
    r = desktop.run(["gio", "mime", "x-scheme-handler/quelp"])
    assert "dev.norvane.quelp.desktop" in r.stdout


def private_mounts_work():
    """Whether this machine lets an unprivileged process mount in namespaces of its own."""
    r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                        "mount -t tmpfs -o size=64k none /mnt"], capture_output=True)
    return r.returncode == 0


# What the player's folders look like to it, made in mount and user namespaces of
# its own (no privileges needed): the configuration folder read-only, or the data
# folder a tmpfs with no room left (ENOSPC on every write, as on a full disk).
BROKEN_FOLDERS = {
    "read-only configuration": 'mount --bind "$CONFIG" "$CONFIG" && mount -o remount,bind,ro "$CONFIG"',
    "full data folder": 'mount -t tmpfs -o size=256k,mode=0755 none "$DATA" && '
                        '{ head -c 4M /dev/zero > "$DATA/filler" 2>/dev/null; true; }',
}


@pytest.mark.skipif(not private_mounts_work(), reason="no unprivileged mount namespaces here")
@pytest.mark.parametrize("broken", BROKEN_FOLDERS)
def test_a_player_that_cannot_register_its_scheme_still_plays(desktop, tmp_path, broken):
    track = generate_tone(tmp_path / "tone.flac", seconds=2)
    # The inner namespace maps the user back to itself, so the session bus knows it.
    inner = f'{BROKEN_FOLDERS[broken]} && exec unshare --user --map-user={os.getuid()} --map-group={os.getgid()} "$0" "$@"'
    wrapper = tmp_path / "broken-folders.sh"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"export CONFIG={shlex.quote(str(desktop.home / '.config'))} "
        f"DATA={shlex.quote(str(desktop.home / '.local/share'))}\n"
        f"exec unshare --user --map-root-user --mount sh -c {shlex.quote(inner)} {shlex.quote(os.path.abspath(QUELP))} \"$@\"\n")
    wrapper.chmod(0o755)
    s = desktop.driver(binary=wrapper)
    ok, info = s.invoke("audio_load", {"path": str(track)})
    assert ok, info
    assert s.invoke("audio_play") == [True, None]
    wait_until(lambda: s.invoke("audio_state")[1]["playing"], what="playback")
    # Nothing of the scheme reached the desktop, and the player says why.
    assert not (desktop.home / ".config/mimeapps.list").exists()
    output = (desktop.root / "webdriver.log").read_text(errors="replace") + desktop.log_text()
    assert "działam bez rejestracji linków quelp://" in output


def window_origin(desktop, wid):
    out = desktop.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"])


def test_the_title_bar_drags_the_main_window_and_the_place_is_saved(desktop):
    s = desktop.driver()
    wid = wait_until(lambda: desktop.windows("Quelp"), what="the main window")[0]
    x0, y0 = window_origin(desktop, wid)
    # Press on the title bar, move, release: the window manager moves the window.
    desktop.run(["xdotool", "mousemove", str(x0 + 200), str(y0 + 8)])
    desktop.run(["xdotool", "mousedown", "1"])
    time.sleep(0.3)
    for step in range(1, 11):
        desktop.run(["xdotool", "mousemove", str(x0 + 200 - 12 * step), str(y0 + 8 + 9 * step)])
        time.sleep(0.03)
    desktop.run(["xdotool", "mouseup", "1"])
    wait_until(lambda: window_origin(desktop, wid) != (x0, y0), what="the window to move")
    x1, y1 = window_origin(desktop, wid)
    assert (x1 - x0, y1 - y0) == (-120, 90)
    # The end of the drag asks for a save, which stores the new place.
    wait_until(lambda: (desktop.config_dir / "state.json").exists()
               and desktop.state().get("main") == {"x": x1, "y": y1}, timeout=5, what="the saved place")


# Each shell command with an argument of the wrong type: the reader's error, never a crash.
WRONG_TYPES = [
    ("plugin:log|log", {"level": "4"}, "level", "invalid type: string \"4\", expected u8"),
    ("plugin:log|log", {"level": 4, "message": 5}, "message", "invalid type: integer `5`, expected a string"),
    ("plugin:log|log", {"location": []}, "location", "invalid type: sequence, expected a string"),
    ("plugin:event|emit", {"event": 5}, "event", "invalid type: integer `5`, expected a string"),
    ("plugin:event|emit_to", {"event": "a:b", "target": 5}, "target", "invalid type: integer `5`, expected a string"),
    ("plugin:window|set_position", {"x": "1", "y": 2}, "x", "invalid type: string \"1\", expected i32"),
    ("plugin:window|set_position", {"x": 1, "y": 2.5}, "y", None),
    ("plugin:window|set_size", {"width": [], "height": 2}, "width", None),
    ("plugin:window|set_size", {"width": 10, "height": -1}, "height", None),
    ("plugin:window|set_title", {"title": 5}, "title", "invalid type: integer `5`, expected a string"),
    ("plugin:window|set_fullscreen", {"fullscreen": "yes"}, "fullscreen", "invalid type: string \"yes\", expected a boolean"),
    ("plugin:window|intercept_close", {"intercept": 1}, "intercept", None),
    ("plugin:window|outer_rect", {"label": 5}, "label", "invalid type: integer `5`, expected a string"),
    ("plugin:window|exists", {"label": {}}, "label", None),
    ("plugin:window|destroy", {"label": True}, "label", None),
    ("plugin:window|create", {"label": 5}, "label", None),
    ("plugin:dialog|open", {"options": "x"}, "options", "invalid type: string \"x\", expected a map"),
    ("plugin:dialog|open", {"options": {"directory": "yes"}}, "options",
     "`directory`: invalid type: string \"yes\", expected a boolean"),
    ("plugin:dialog|open", {"options": {"multiple": 1}}, "options", None),
    ("plugin:dialog|open", {"options": {"title": 5}}, "options", None),
    ("plugin:dialog|open", {"options": {"filters": "audio"}}, "options", None),
    ("plugin:dialog|open", {"options": {"filters": [5]}}, "options", None),
    ("plugin:dialog|open", {"options": {"filters": [{"name": 1, "extensions": []}]}}, "options", None),
    ("plugin:dialog|open", {"options": {"filters": [{"name": "a", "extensions": "flac"}]}}, "options", None),
    ("plugin:menu|popup", {"items": 5, "x": 0, "y": 0}, "items", None),
    ("plugin:menu|popup", {"items": [], "x": "0", "y": 0}, "x", None),
    ("plugin:clipboard|write_text", {"text": 5}, "text", "invalid type: integer `5`, expected a string"),
    ("plugin:clipboard|write_text", {}, "text", "command plugin:clipboard|write_text missing required key text"),
]


def test_shell_commands_answer_wrong_argument_types_with_the_readers_error(desktop):
    s = desktop.driver()
    for command, args, key, detail in WRONG_TYPES:
        ok, error = s.invoke(command, args)
        assert not ok, (command, args)
        assert error.startswith(f"invalid args `{key}` for command `{command}`: "), (command, args, error)
        if detail:
            assert error == f"invalid args `{key}` for command `{command}`: {detail}", (command, args)
    # The program is still there and answering.
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]
    assert s.invoke("playlist_view") == [True, {"entries": [], "current": None}]


def test_event_names_from_pages_are_checked(desktop):
    s = desktop.driver()
    s.execute("window.__seen = []; window.quelp.listen('a-Z_0/x:y', p => window.__seen.push(p));")
    bad = "invalid args `event` for command `plugin:event|emit`: " \
          "event name must include only alphanumeric characters, `-`, `/`, `:` and `_`"
    for name in ("a\nb", "", "a b", "zdarzenie:ź", "a\u2028b", "x;y"):
        assert s.invoke("plugin:event|emit", {"event": name, "payload": 1}) == [False, bad], repr(name)
    assert s.invoke("plugin:event|emit_to", {"event": "a\nb", "target": "main"})[0] is False
    assert s.invoke("plugin:event|emit", {"event": "a-Z_0/x:y", "payload": 7}) == [True, None]
    s.wait_for("return window.__seen.length === 1")
    assert s.execute("return window.__seen") == [7]


def test_requests_refused_before_dispatch_answer_the_reason(desktop):
    s = desktop.driver()
    lone = s.execute_async("""
        const done = arguments[0];
        window.quelp.invoke('plugin:app|version', { text: 'a' + String.fromCharCode(0xd800) })
          .then(v => done([true, v]), e => done([false, String(e)]));""")
    assert lone[0] is False
    assert lone[1].startswith("invalid request: ") and "surrogate" in lone[1], lone
    deep = s.execute_async("""
        const done = arguments[0];
        let v = 1;
        for (let i = 0; i < 300; i++) v = [v];
        window.quelp.invoke('plugin:app|version', { v }).then(x => done([true, x]), e => done([false, String(e)]));""")
    assert deep == [False, "invalid request: nesting too deep"]
    assert s.invoke("plugin:app|version") == [True, "0.9.0"]
