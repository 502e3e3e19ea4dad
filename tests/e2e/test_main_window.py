"""The main player window on the real engine and queue: the playback loop, volume,
unsupported files, its keys, and how it looks in both languages."""
import array
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import generate_tone, wait_until

RATE = 48000


def queue_files(desktop, paths, current=None):
    """A fresh profile whose stored queue holds these files (restored at start-up)."""
    entries = [{"path": str(p), "title": Path(p).stem, "duration": 2.0, "source": "local"} for p in paths]
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps({"entries": entries, "current": current}))


def frames(path):
    """Interleaved S16 samples of the device's file, once the pipe into it has gone quiet."""
    path = Path(path)
    last = -1
    for _ in range(50):
        size = path.stat().st_size if path.exists() else 0
        if size == last and size > 0:
            break
        last = size
        time.sleep(0.2)
    a = array.array("h")
    a.frombytes(path.read_bytes())
    return a


def wav_frames(path):
    data = Path(path).read_bytes()
    at = data.index(b"data") + 8
    a = array.array("h")
    a.frombytes(data[at:at + (len(data) - at) // 2 * 2])
    return a


def first_sound(samples, start=0):
    for i in range(start, len(samples)):
        if samples[i] != 0:
            return i
    return None


def matches(out, at, ref, scale=1.0, tolerance=1):
    """Whether `ref` × scale lies in `out` from sample `at` on, within `tolerance` LSB."""
    if at < 0 or at + len(ref) > len(out):
        return False
    return all(abs(out[at + k] - round(ref[k] * scale)) <= tolerance for k in range(len(ref)))


def clock(s):
    return s.execute("return document.querySelector('.time').dataset.clock")


def current(s):
    return s.invoke("playlist_view")[1]["current"]


def lamp(s, action):
    return s.execute(f"return document.querySelector('[data-action={action}]').classList.contains('lit')")


def file_device(desktop):
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")


def test_plays_the_queue_through_and_stops_after_the_last_entry(desktop, tmp_path):
    file_device(desktop)
    a = generate_tone(tmp_path / "a.wav", seconds=2, freq=440, rate=RATE)
    b = generate_tone(tmp_path / "b.wav", seconds=2, freq=1000, rate=RATE)
    queue_files(desktop, [a, b])
    s = desktop.driver()
    s.wait_for("return document.querySelector('.display .title').textContent === 'a'")
    assert s.text(".display .total") == "TOTAL 00:02"
    assert lamp(s, "stop")

    s.click("[data-action=play]")  # nothing loaded yet: the first entry starts
    wait_until(lambda: clock(s) == "00:01", timeout=5, what="the clock to count")
    assert lamp(s, "play") and not lamp(s, "stop")
    wait_until(lambda: current(s) == 1, timeout=5, what="the second entry to start by itself")
    s.wait_for("return document.querySelector('.display .title').textContent === 'b'")
    wait_until(lambda: clock(s) == "00:01", timeout=5, what="the second entry to play")
    wait_until(lambda: lamp(s, "stop"), timeout=5, what="the stop lamp after the last entry")
    # The engine thread handles the page's stop a moment later.
    wait_until(lambda: (lambda st: (st["playing"], st["position"]))(s.invoke("audio_state")[1]) == (False, 0),
               timeout=3, what="the engine to stop at the start")
    assert current(s) == 1
    time.sleep(1.0)  # nothing else loads: the queue stays on its last entry, stopped
    assert (current(s), lamp(s, "stop"), s.invoke("audio_state")[1]["playing"]) == (1, True, False)

    out = frames(desktop.audio_out)
    ra, rb = wav_frames(a), wav_frames(b)
    # Each tone starts at its first non-zero sample; silence may lie between tracks.
    lead_a, lead_b = first_sound(ra), first_sound(rb)
    at_a = first_sound(out) - lead_a
    assert matches(out, at_a, ra), "the first file's samples"
    at_b = first_sound(out, at_a + len(ra)) - lead_b
    assert matches(out, at_b, rb), "the second file's samples"
    assert first_sound(out, at_b + len(rb)) is None, "nothing after the last file"


def test_volume_at_half_halves_the_samples(desktop, tmp_path):
    file_device(desktop)
    a = generate_tone(tmp_path / "a.wav", seconds=2, freq=440, rate=RATE)
    queue_files(desktop, [a])
    s = desktop.driver()
    # 25 steps of 2 % down from 100 %, by keyboard on the volume slider.
    s.execute("document.querySelector('.volume [role=slider]').focus()")
    s.keys([{"type": "key", "id": "k", "actions": [a for _ in range(25) for a in (
        {"type": "keyDown", "value": "\ue012"}, {"type": "keyUp", "value": "\ue012"})]}])
    s.wait_for("return document.querySelector('.notice').textContent === 'GŁOŚNOŚĆ: 50%'")
    assert s.invoke("audio_state")[1]["volume"] == 0.5
    s.click("[data-action=play]")
    wait_until(lambda: clock(s) == "00:01", timeout=5, what="playback")
    wait_until(lambda: lamp(s, "stop"), timeout=5, what="the end of the track")
    out, ref = frames(desktop.audio_out), wav_frames(a)
    at = first_sound(out) - first_sound(ref)
    assert matches(out, at, ref, scale=0.5)


def test_a_file_that_turned_to_garbage_is_refused_and_the_engine_stops(desktop, tmp_path):
    a = generate_tone(tmp_path / "a.wav", seconds=2, freq=440, rate=RATE)
    b = generate_tone(tmp_path / "b.wav", seconds=2, freq=660, rate=RATE)
    queue_files(desktop, [a, b])
    s = desktop.driver()
    s.click("[data-action=play]")
    wait_until(lambda: s.invoke("audio_state")[1]["playing"], timeout=5, what="playback")
    b.write_bytes(os.urandom(4096))
    s.click("[data-action=next]")
    s.wait_for("return document.querySelector('.notice').textContent === 'PLIK NIEOBSŁUGIWANY'", timeout=5)
    assert s.invoke("audio_state")[1]["playing"] is False
    assert lamp(s, "stop") and not lamp(s, "play")
    assert "nie udało się wczytać utworu" in desktop.log_text()
    # The page stays usable: the first entry plays again.
    s.click("[data-action=previous]")
    wait_until(lambda: s.invoke("audio_state")[1]["playing"], timeout=5, what="playback after the refusal")


def test_alt_e_toggles_the_playlist_and_escape_closes_the_dialog_then_the_program(desktop, tmp_path):
    a = generate_tone(tmp_path / "a.wav", seconds=2, freq=440, rate=RATE)
    queue_files(desktop, [a], current=0)  # loaded at start, not played
    s = desktop.driver()
    s.wait_for("return !!document.querySelector('.cut')")

    visible = s.invoke("playlist_visible")
    s.keys([{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": "\ue00a"}, {"type": "keyDown", "value": "e"},
        {"type": "keyUp", "value": "e"}, {"type": "keyUp", "value": "\ue00a"}]}])
    if visible[0]:
        wait_until(lambda: s.invoke("playlist_visible")[1] is not visible[1], what="the playlist window to toggle")
        s.wait_for("return document.querySelectorAll('.window-button.lit').length === 1")
    else:  # the window commands are not in this build: the page asked and logged the answer
        wait_until(lambda: "nie mogę przełączyć listy: polecenie playlist_toggle" in desktop.log_text(),
                   what="the toggle request")

    s.click(".cut")
    s.wait_for("return !!document.querySelector('[role=dialog]')")
    escape = [{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]
    s.keys(escape)
    s.wait_for("return !document.querySelector('[role=dialog]')")
    assert desktop.windows("Quelp"), "Escape in the dialog closes only the dialog"
    try:
        s.keys(escape)
    except Exception:
        pass  # the session may end with the program
    wait_until(lambda: not desktop.windows("Quelp"), timeout=10, what="the program to end")


# The main window's tooltips while a track plays, in Polish and English.
TOOLTIPS = [
    ("Wizualizacja: słupki widma — kliknij, aby zmienić", "Visualisation: spectrum bars — click to change"),
    ("Pokaż czas do końca utworu", "Show the time left in the track"),
    ("Poprzedni utwór", "Previous track"),
    ("Odtwarzaj", "Play"),
    ("Pauza", "Pause"),
    ("Zatrzymaj", "Stop"),
    ("Następny utwór", "Next track"),
    ("SHUFFLE: wyłączone", "SHUFFLE: off"),
    ("REPEAT: wyłączone", "REPEAT: off"),
]


def tooltips(s):
    return s.execute(
        "return ['.panel', '.time', ...['previous', 'play', 'pause', 'stop', 'next'].map(a => `[data-action=${a}]`)]"
        ".map(css => document.querySelector(css).title)"
        ".concat([...document.querySelectorAll('.modes .toggle')].map(b => b.title))")


def test_looks_like_a_player_in_both_languages(desktop, tmp_path):
    a = generate_tone(tmp_path / "Sine at 440 Hz.wav", seconds=20, freq=440, rate=RATE)
    queue_files(desktop, [a])
    s = desktop.driver()
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    s.screenshot(tmp_path / "first.png")  # a session's first snapshot can show an older frame
    right = [{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": "\ue014"}, {"type": "keyUp", "value": "\ue014"}]}]
    s.click("[data-action=play]")
    wait_until(lambda: clock(s) == "00:02", timeout=5, what="playback")
    s.execute("document.querySelector('.volume [role=slider]').focus()")
    s.keys(right)
    s.wait_for("return document.querySelector('.notice').textContent === 'GŁOŚNOŚĆ: 100%'")
    time.sleep(0.2)  # let the frame with the notice be painted
    s.screenshot(shots / "main-pl.png")
    assert s.execute("return document.querySelector('[data-action=previous]').getAttribute('aria-label')") == \
        "Poprzedni utwór"
    assert tooltips(s) == [text for text, _ in TOOLTIPS]

    assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
    s.wait_for("return document.querySelector('[data-action=previous]').getAttribute('aria-label') === 'Previous track'")
    # The tooltips follow the language like every other text.
    assert tooltips(s) == [text for _, text in TOOLTIPS]
    s.keys(right)
    s.wait_for("return document.querySelector('.notice').textContent === 'VOLUME: 100%'")
    time.sleep(0.2)
    s.screenshot(shots / "main-en.png")
    assert s.execute("return document.querySelector('.display .title').textContent") == "Sine at 440 Hz"
    assert lamp(s, "play")


def display(s):
    """What the display shows of the open track: clock, position slider, cut button, total."""
    return s.execute(
        "return [document.querySelector('.time').dataset.clock,"
        " document.querySelector('.position [role=slider]').getAttribute('aria-valuenow'),"
        " !!document.querySelector('.cut'), document.querySelector('.display .total').textContent]")


def test_a_failed_load_shows_that_no_track_is_open(desktop, tmp_path):
    a = generate_tone(tmp_path / "a.wav", seconds=20, freq=440, rate=RATE)
    b = generate_tone(tmp_path / "b.wav", seconds=2, freq=660, rate=RATE)
    queue_files(desktop, [a, b])
    s = desktop.driver()
    s.click("[data-action=play]")
    wait_until(lambda: clock(s) == "00:02", timeout=10, what="the first track to play 2 s")
    assert display(s)[2], "a playing track offers the cut button"
    b.unlink()
    s.click("[data-action=next]")
    s.wait_for("return document.querySelector('.notice').textContent === 'PLIK NIEOBSŁUGIWANY'", timeout=10)
    assert s.execute("return document.querySelector('.display .title').textContent") == "b"
    # Polls go on meanwhile; none of them may bring the closed track's values back.
    time.sleep(1.0)
    assert display(s) == ["00:00", "0", False, "TOTAL 00:00"]
    assert lamp(s, "stop") and not lamp(s, "play")


@pytest.mark.parametrize("alsa, garbage, notice", [
    ("null", True, "PLIK NIEOBSŁUGIWANY"),
    ("none", False, "WYJŚCIE AUDIO ZAWODZI"),
], ids=["bad-file", "no-device"])
def test_a_failed_load_says_whether_the_file_or_the_output_failed(desktop, tmp_path, alsa, garbage, notice):
    desktop.set_alsa(alsa)
    a = generate_tone(tmp_path / "a.wav", seconds=2, freq=440, rate=RATE)
    if garbage:
        a.write_bytes(os.urandom(4096))
    queue_files(desktop, [a])
    s = desktop.driver()
    s.click("[data-action=play]")
    s.wait_for(f"return document.querySelector('.notice').textContent === '{notice}'", timeout=10)
    assert lamp(s, "stop") and not lamp(s, "play")
    assert s.invoke("audio_state")[1]["playing"] is False


def pipe_readers(desktop):
    """The processes that read the file device's pipe: `cat` and the shell around it."""
    out = []
    for pid in desktop.leftover_pids():
        try:
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) == b"cat" or any(str(desktop.audio_out).encode() in a for a in argv):
            out.append(pid)
    return out


def test_an_output_device_that_vanishes_mid_track_stops_with_the_output_notice(desktop, tmp_path):
    file_device(desktop)
    a = generate_tone(tmp_path / "a.wav", seconds=30, freq=440, rate=RATE)
    queue_files(desktop, [a])
    s = desktop.driver()
    s.click("[data-action=play]")
    wait_until(lambda: clock(s) == "00:01", timeout=10, what="playback")
    # Unplugged: no default device opens any more, and the one playing goes away.
    desktop.set_alsa("none")
    readers = pipe_readers(desktop)
    assert readers, "no reader of the device's pipe"
    for pid in readers:
        os.kill(pid, signal.SIGKILL)
    s.wait_for("return document.querySelector('.notice').textContent === 'WYJŚCIE AUDIO ZAWODZI'", timeout=20)
    state = s.invoke("audio_state")[1]
    assert state["error"] == "urządzenie wyjściowe wciąż zawodzi: brak domyślnego urządzenia wyjściowego", state
    assert state["playing"] is False
    assert lamp(s, "stop") and not lamp(s, "play")
    assert "zatrzymuję odtwarzanie: urządzenie wyjściowe wciąż zawodzi" in desktop.log_text()


def key_press(value):
    return [{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]


SPACE, ENTER, TAB = " ", "\ue007", "\ue004"


def test_a_clicked_button_is_not_pressed_again_by_space_or_enter(desktop, tmp_path):
    paths = [generate_tone(tmp_path / f"{n}.wav", seconds=20, freq=300 + 100 * i, rate=RATE)
             for i, n in enumerate("abcd")]
    queue_files(desktop, paths)
    s = desktop.driver()
    s.click("[data-action=play]")
    wait_until(lambda: current(s) == 0, timeout=10, what="the first entry")
    s.click("[data-action=next]")
    wait_until(lambda: current(s) == 1, timeout=10, what="the click on Next")
    focused = s.execute("return document.activeElement?.dataset?.action ?? document.activeElement?.tagName")
    s.keys(key_press(SPACE))
    s.keys(key_press(ENTER))
    time.sleep(1.0)  # a key that pressed Next again would have moved on by now
    assert current(s) == 1, f"a key pressed the clicked button again (focus on {focused})"
    assert focused != "next"

    # A control reached with the keyboard keeps its focus and takes Space as usual.
    s.execute("document.querySelector('[data-action=stop]').focus()")
    s.keys(key_press(TAB))
    assert s.execute("return document.activeElement?.dataset?.action") == "next"
    s.keys(key_press(SPACE))
    wait_until(lambda: current(s) == 2, timeout=10, what="Space on the focused Next")
    s.keys(key_press(SPACE))
    wait_until(lambda: current(s) == 3, timeout=10, what="Space again on the focused Next")


def test_a_click_in_the_cut_dialog_leaves_its_keys_to_it(desktop, tmp_path):
    a = generate_tone(tmp_path / "a.wav", seconds=20, freq=440, rate=RATE)
    queue_files(desktop, [a], current=0)
    s = desktop.driver()
    s.wait_for("return !!document.querySelector('.cut')", timeout=10)
    s.click(".cut")
    s.wait_for("return document.activeElement?.dataset?.field === 'start'")
    s.keys([{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": "x"}, {"type": "keyUp", "value": "x"}]}])
    s.click("[role=dialog] .save")
    s.wait_for("return document.querySelector('[role=dialog] [role=alert]').textContent !== ''")
    assert s.execute("return document.activeElement?.classList.contains('save')") is False
    s.keys(key_press("\ue00c"))  # Escape still belongs to the dialog
    s.wait_for("return !document.querySelector('[role=dialog]')")
    assert desktop.windows("Quelp"), "Escape closed only the dialog"


# Counts the visualiser's frames (each starts by clearing the canvas) and the lit
# pixels of the last one, through the page's own canvas context.
WATCH_FRAMES = """
const c = document.querySelector('.panel canvas');
const ctx = c.getContext('2d');
if (!ctx.__counted) {
  const clear = ctx.clearRect;
  ctx.clearRect = function (...a) { window.__frames = (window.__frames || 0) + 1; return clear.apply(this, a); };
  ctx.__counted = true;
}
window.__frames = 0;
"""
LIT_PIXELS = """
const c = document.querySelector('.panel canvas');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let lit = 0;
for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 150 && d[i + 3] > 200) lit++;
return lit;
"""


def frames_over(s, seconds):
    s.execute("window.__frames = 0")
    time.sleep(seconds)
    return s.execute("return window.__frames")


def test_the_visualiser_draws_one_frame_per_step_while_playing_and_none_while_paused(desktop, tmp_path):
    noise = tmp_path / "noise.flac"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "anoisesrc=color=white:sample_rate=48000:amplitude=0.5:duration=30", "-ac", "2", str(noise)],
                   check=True, timeout=60)
    queue_files(desktop, [noise])
    s = desktop.driver()
    s.execute(WATCH_FRAMES)
    s.click("[data-action=play]")
    wait_until(lambda: clock(s) == "00:01", timeout=10, what="playback")
    # Noise moves the bars at every step of their trails (33 ms), and answers of the
    # spectrum poll between two steps wait for the next one.
    frames = frames_over(s, 2.0)
    assert 10 <= frames <= 2.0 / 0.033 + 3, frames
    assert s.execute(LIT_PIXELS) > 0

    s.click("[data-action=pause]")
    wait_until(lambda: not s.invoke("audio_state")[1]["playing"], what="the pause")
    time.sleep(0.3)
    assert frames_over(s, 1.5) == 0
    assert s.execute(LIT_PIXELS) == 0, "paused bars are empty"

    s.click(".panel")  # scope, still paused: the flat line is drawn once
    s.wait_for("return document.querySelector('.panel').dataset.mode === 'scope'")
    time.sleep(0.3)
    assert frames_over(s, 1.0) == 0
    assert s.execute(LIT_PIXELS) > 0, "the scope's line"
