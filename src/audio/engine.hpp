// The audio engine: the one object through which the rest of the program plays
// local files. Read this header first; it is the table of contents of src/audio/.
//
//   engine.hpp   Engine (this file), probe, the audio commands' registration
//   views.hpp    TrackInfo, Snapshot, EqView and their JSON
//   shared.hpp   Shared: the lock-free playback record every engine thread uses
//   decode.hpp   opening and decoding files (FFmpeg behind our codec registry), the decoder thread
//   hook.hpp     TrackHook: how another module replaces the decoded signal; the crossfade
//   output.hpp   choosing the device configuration; the real-time output callback
//   eq.hpp       the ten-band equaliser (parameters, published coefficients, per-stream cascade)
//   ring.hpp     the single-producer single-consumer sample ring
//   device.hpp   our small device layer over alsa-lib (output, and the loopback capture)
//   session.hpp  opening a track on the output device (used by the audio thread only)
//   opus.hpp     our Opus decoder on libopus, in the codec registry
//   loudness.hpp the loudness meter and the level-match gain
//   scan.hpp     the whole-file scan for the silent tail and the loudness, its cache
//   analysis.hpp spectrum (Analyzer) and waveform from the analysis ring
//   loopback.hpp capture of what the default output plays, for the visualiser
//
// Threads: the thread `quelp-audio` owns the device and the current track; every
// load, play, pause, stop and seek reaches it as a message. Volume, balance, the
// equaliser and the skip-silence and level-match flags are stored straight into
// `Shared` by their setters and take effect at the next output callback.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio/views.hpp"
#include "util/result.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::audio {

namespace hook {
class TrackHook;
}
struct Shared;

class Engine {
 public:
  // Builds `Shared` with its defaults and starts `quelp-audio`. Fails with
  // "nie mogę uruchomić wątku audio: {}" when the thread cannot be created.
  // Called once at start-up (the program's second shared state object).
  static Result<std::shared_ptr<Engine>> create();

  // Closes the command channel and waits for `quelp-audio` to close its track and
  // end. The program never destroys its engine; tests do.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- commands to quelp-audio: any thread, return once the message is queued ----
  // Errors: "wątek audio jest w stanie nieustalonym" (sender lock poisoned),
  // "wątek audio nie odpowiada" (the thread is gone).
  Status play();
  Status pause();
  Status stop();
  // Seconds from the start of the track; quelp-audio clamps to 0..length.
  Status seek(double seconds);

  // Opens `path` on the default output device, paused, and answers what the file
  // holds. Waits up to 30 s ("otwieranie pliku nie zakończyło się w czasie"); the
  // other errors are the opener's texts. Blocking pool only, never the GUI thread.
  // Removes the track hook before the old track closes. When the output device
  // was at fault rather than the file, the snapshot's `error` holds the text too.
  Result<TrackInfo> load(const std::string& path);

  // ---- reads: any thread, atomics only, never wait ----
  Snapshot snapshot() const;
  EqView eq() const;
  // 128 points of the newest output (or captured) sound, -1..1; zeros while
  // nothing plays and nothing is captured.
  std::array<float, 128> waveform() const;
  // 24 band levels 0..1, 40 Hz to 16 kHz. Takes the analyser's lock (one FFT);
  // zeros when it is poisoned, or while nothing plays and nothing is captured.
  std::array<float, 24> spectrum();

  // ---- capture of what the default output plays, for the visualiser ----
  // Starts it (nothing when it runs already). Waits for the start at most 1 s
  // under the capture lock, so the GUI thread never hangs on a slow sound server;
  // a capture that opens after that is closed again and leaves `sample_rate` and
  // `listening` alone.
  // Errors: "podsłuch jest nie do użytku" (lock poisoned), "wątek podsłuchu nie
  // odpowiedział" (no start in time, or the thread could not start), and the
  // capture's own texts (loopback.hpp).
  Status listen();
  // Stops it; in every case clears `listening` and zeroes the analysis ring.
  void unlisten();

  // ---- setters: any thread, no lock (but see set_level_match), effective at the next output callback ----
  void set_volume(float value);   // clamped to 0..1
  void set_balance(float value);  // clamped to 0..1, 0.5 is the centre
  // The equaliser's parameters: gains in dB (-12..12), centre frequencies in Hz
  // (20..20000), qualities (0.1..10), preamp in dB (-12..12). Only the first ten of
  // each list are used; missing entries keep their value; NaN and infinities take
  // the default of their kind. Recomputes the coefficients (writers are serialised).
  void set_eq(std::span<const float> gains, std::span<const float> frequencies,
              std::span<const float> qualities, float preamp);
  void set_eq_on(bool on);
  // Trailing-silence skipping; also restarts the count of quiet output frames.
  void set_skip_silence(bool on);
  // Loudness level matching; switching it off sets the level gain back to 1.0.
  // Takes `Shared::scan_lock` for a moment, so a scan finishing meanwhile either
  // lands its gain before the switch or not at all. A known gain is applied
  // again only at the next load.
  void set_level_match(bool on);

  // Installs (or, with nullptr, removes) the hook that replaces the decoded signal
  // of the current track; the decoder thread crossfades to it within 20 ms. Any
  // thread; takes the hook slot's write lock for a moment.
  void set_hook(std::shared_ptr<hook::TrackHook> hook);

  // The playback record, for the engine's own modules (scan, capture, analysis).
  Shared& shared() const { return *shared_; }
  std::shared_ptr<Shared> shared_handle() const { return shared_; }

  struct Inner;

 private:
  Engine();
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Inner> inner_;
};

// Opens `path` only to read what it holds, and closes it again. Runs on the
// caller's thread (the blocking pool or a worker), touches no playback state, and
// may run while a track plays. Errors are the texts of `decode::open`.
Result<TrackInfo> probe(const std::string& path);

// The audio_* and eq_* commands.
void register_commands(ipc::Registry& registry);

}  // namespace quelp::audio
