"""The audio commands through the real program: their exact JSON, their errors, and
the sound that reaches the device."""
import struct
import time

from harness import generate_tone, wait_until

TRACK_KEYS = ["codec", "sample_rate", "channels", "bits_per_sample", "duration_seconds", "total_frames"]
SNAPSHOT_KEYS = ["position", "duration", "playing", "finished", "volume", "balance", "sample_rate",
                 "source_rate", "channels", "underruns", "transparent", "error"]


def keys_in_order(s, command, args=None):
    """The answer's keys as the page sees them (the driver's own transfer does not keep order)."""
    ok, value = s.execute_async(
        "const [c, a, done] = arguments;"
        "window.quelp.invoke(c, a).then(v => done([true, v && Object.keys(v)]), e => done([false, String(e)]));",
        command, args or {})
    assert ok, value
    return value


def test_load_play_and_state_answer_the_records_the_pages_expect(desktop, tmp_path):
    desktop.set_alsa("file")
    track = generate_tone(tmp_path / "tone.flac", seconds=1.5, rate=44100, codec="flac")
    s = desktop.driver()
    assert keys_in_order(s, "audio_load", {"path": str(track)}) == TRACK_KEYS
    ok, info = s.invoke("audio_load", {"path": str(track)})
    assert ok, info
    assert (info["codec"], info["sample_rate"], info["channels"], info["bits_per_sample"]) == ("flac", 44100, 2, 16)
    assert info["total_frames"] == 66150 and abs(info["duration_seconds"] - 1.5) < 1e-9
    assert keys_in_order(s, "audio_state") == SNAPSHOT_KEYS
    # The user's values come back as set, not as their nearest binary fraction.
    assert s.invoke("audio_set_volume", {"value": 0.7}) == [True, None]
    assert s.invoke("audio_state")[1]["volume"] == 0.7
    # The position moves while the track plays, never ahead of real time (however
    # slow the machine), then the end is reported.
    t0 = time.monotonic()
    assert s.invoke("audio_play") == [True, None]
    position = wait_until(lambda: (p := s.invoke("audio_state")[1]["position"]) > 0.3 and p, what="the position moving")
    assert position <= time.monotonic() - t0 + 0.05
    state = wait_until(lambda: (st := s.invoke("audio_state")[1])["finished"] and st, timeout=10, what="the end")
    # Stopped at the end, and it stays there.
    assert state["playing"] is False
    assert abs(state["position"] - 1.5) < 0.05, state
    time.sleep(0.5)
    later = s.invoke("audio_state")[1]
    assert (later["playing"], later["finished"], later["position"]) == (False, True, state["position"]), later


def test_errors_are_the_engines_texts(desktop, tmp_path):
    desktop.set_alsa("none")
    track = generate_tone(tmp_path / "tone.wav", seconds=0.5)
    garbage = tmp_path / "noise.mp3"
    garbage.write_bytes(b"\x00not audio at all" * 64)
    s = desktop.driver()
    ok, err = s.invoke("audio_load", {"path": str(track)})
    assert not ok and err == "brak domyślnego urządzenia wyjściowego"
    # The output failed, not the file: the state says so too, until a load fails on its file.
    assert s.invoke("audio_state")[1]["error"] == err
    ok, err = s.invoke("audio_load", {"path": str(tmp_path)})
    assert not ok and err.startswith(f"nie mogę otworzyć {tmp_path}")
    assert s.invoke("audio_state")[1]["error"] is None
    ok, err = s.invoke("audio_load", {"path": str(garbage)})
    assert not ok and err
    assert s.invoke("audio_seek", {"seconds": "1"})[1] == (
        "invalid args `seconds` for command `audio_seek`: invalid type: string \"1\", expected f64")
    assert s.invoke("audio_set_volume", {})[1] == (
        "invalid args `value` for command `audio_set_volume`: command audio_set_volume missing required key value")


def test_the_device_receives_the_track(desktop, tmp_path):
    desktop.set_alsa("file")
    track = generate_tone(tmp_path / "tone.wav", seconds=1.0, rate=48000, freq=1000)
    s = desktop.driver()
    assert s.invoke("audio_load", {"path": str(track)})[0]
    assert s.invoke("audio_play") == [True, None]
    wait_until(lambda: s.invoke("audio_state")[1]["finished"], timeout=10, what="the end")
    time.sleep(0.3)
    raw = desktop.audio_out.read_bytes()
    frames = len(raw) // 4
    left = struct.unpack(f"<{frames * 2}h", raw[: frames * 4])[0::2]
    sounding = [i for i, v in enumerate(left) if abs(v) > 64]
    # One second of tone at the device's 48 kHz (silence may follow until the page stops).
    assert abs((sounding[-1] - sounding[0] + 1) - 48000) <= 48, (sounding[0], sounding[-1])
    assert max(abs(v) for v in left) > 2500  # ffmpeg's sine is at 1/8 of full scale, spread over two channels
    # Nothing more sounds after the end.
    time.sleep(0.5)
    raw = desktop.audio_out.read_bytes()
    later = struct.unpack(f"<{len(raw) // 4 * 2}h", raw[: len(raw) // 4 * 4])[0::2]
    assert [i for i, v in enumerate(later) if abs(v) > 64][-1] == sounding[-1]
    assert s.invoke("audio_state")[1]["playing"] is False
