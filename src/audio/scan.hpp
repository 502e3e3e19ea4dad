// The whole-file scan behind silence skipping and level matching. On a fresh load
// with either option on, `start` (session.cpp) calls `scan::begin`, which applies
// what the process already knows of the file or starts the thread
// `quelp-silence-scan` for it. The thread decodes the file once (`decode::survey`),
// finds the frame where its trailing silence starts and its integrated loudness,
// caches both in `KNOWN` and hands them to `Shared` if the same load is current.
//
// Every load has a number (`Shared::generation`). A scan checks it before each
// packet and applies its result under `Shared::scan_lock`, the lock under which a
// fresh load resets `tail_start` and `gain` and takes its number, so the result of
// an old load can never land in the next one. Positions are source frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/loudness.hpp"

namespace quelp::audio {
struct Shared;
}

namespace quelp::audio::decode {

struct Survey {
  std::optional<std::uint64_t> tail;               // first frame of the silent tail
  std::optional<loudness::Reading> loudness;       // none when it could not be measured
};

// Decodes `path` once on the caller's thread. A frame with a sample of magnitude
// `threshold` or more is loud; the tail starts 0.75 s after the last loud frame
// (capped at the track's length), none without a loud frame. A file that cannot
// be opened gives an empty survey; read and fatal decode errors end the pass with
// what was read. None (abandoned) as soon as `shared.generation` is no longer
// `generation`.
std::optional<Survey> survey(const std::string& path, const Shared& shared, std::uint64_t generation,
                             float threshold = 0.001f);

}  // namespace quelp::audio::decode

namespace quelp::audio::scan {

// What a scan found for one file.
struct Known {
  std::optional<std::uint64_t> tail;
  std::optional<float> gain;  // linear level-match gain
};

// `KNOWN`: the process-wide cache by path, kept for the life of the process. Any
// thread; its mutex is held for one lookup or one insertion. A poisoned cache
// misses and drops insertions.
std::optional<Known> cached(const std::string& path);
void remember(const std::string& path, const Known& known);

// Applies `known` for load number `load`: when it is still the current load,
// `tail_start` takes the tail (0 when none) and, with level matching on, `gain`
// the gain. Any thread; takes `Shared::scan_lock`.
void apply(Shared& shared, const Known& known, std::uint64_t load);

// For a fresh load with silence skipping or level matching on: the cached result
// at once, or the scan thread. Called by `start` on quelp-audio. A thread that
// cannot start is logged ("nie mogę uruchomić przeglądania pliku: {}").
void begin(const std::string& path, const std::shared_ptr<Shared>& shared, std::uint64_t load);

// The scan thread's body: one pass, the gain, the cache, the application.
void run(const std::string& path, Shared& shared, std::uint64_t load);

}  // namespace quelp::audio::scan
