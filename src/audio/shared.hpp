// `Shared`: the engine's playback record. One instance lives from Engine::create to
// the end of the process, shared by quelp-audio, the decoder thread, the output
// callback, the scan and capture threads and the setters. Every field is an atomic
// read and written without a lock (the output callback must never wait), except
// the hook slot, a reader-writer lock the callback never takes, and `scan_lock`,
// which neither the callback nor the decoder thread ever takes.
//
// Units: rates in Hz. `total_frames`, `base_frame`, `tail_start` and seek targets
// count frames at the file's rate (`source_rate`); `played` counts frames at the
// output rate (`sample_rate`). Readers may see fields from different moments.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <shared_mutex>

#include "audio/atomics.hpp"
#include "audio/eq.hpp"
#include "audio/hook.hpp"

namespace quelp::audio {

// The slot of the installed track hook. A holder that fails poisons it for the
// rest of the run: reads then see no hook and writes are dropped.
class HookSlot {
 public:
  // A new reference to the installed hook (nullptr when none or poisoned). Takes
  // the read lock for a moment. Decoder thread and its lead limit.
  hook::HookPtr get() const {
    std::shared_lock l(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return nullptr;
    return hook_;
  }
  // Replaces the hook; false (and `hook` dropped) when poisoned. The previous hook
  // is released after the lock.
  bool replace(hook::HookPtr hook) {
    std::unique_lock l(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return false;
    hook_.swap(hook);
    l.unlock();
    return true;
  }
  void poison_for_test() { poisoned_.store(true); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  hook::HookPtr hook_;
};

struct Shared {
  static constexpr std::size_t kRingCells = 4096;

  // Analysis ring: the mean of each output (or captured) frame. Written by the
  // output callback and the capture; zeroed by stop, seek, opening and the end of
  // a capture. Cell `ring_pos` mod 4096 is the next one written.
  std::array<AtomicF32, kRingCells> ring{};
  std::atomic<std::uint64_t> ring_pos{0};  // never reset

  std::atomic<std::uint64_t> total_frames{0};  // source frames; 0 = not known
  std::atomic<std::uint64_t> played{0};        // output frames taken from the sample ring since base_frame
  std::atomic<std::uint64_t> base_frame{0};    // source frame of the last seek (0 at opening)
  std::atomic<std::uint64_t> tail_start{0};    // source frame where the silent tail starts; 0 = none
  std::atomic<std::uint64_t> generation{0};    // number of the last fresh load
  std::atomic<std::uint64_t> quiet_frames{0};  // consecutive quiet output frames (the 12-second rule)
  std::atomic<std::uint64_t> underruns{0};     // short callbacks before the end + stream errors
  std::atomic<std::uint64_t> flush_request{0}; // raised by the decoder thread when it seeks
  std::atomic<std::uint64_t> flush_ack{0};     // copied from flush_request by the callback after emptying the ring
  std::atomic<std::uint64_t> capture{0};       // number of the last capture started (Engine::listen)

  Eq eq;
  HookSlot hook;
  // Held while a fresh load resets `tail_start` and `gain` and takes its
  // `generation`, while a scan result is checked against `generation` and applied,
  // and while level matching is switched: so a scan of an old load never writes
  // into the next one, and no gain lands after the switch went off. Held for a few
  // stores only; quelp-audio, the scan threads and the level-match setter.
  std::mutex scan_lock;

  std::atomic<std::uint32_t> sample_rate{0};  // output (device) rate; the capture's rate while capturing
  std::atomic<std::uint32_t> source_rate{0};  // the file's rate
  AtomicF32 volume{1.0f};                     // 0..1
  AtomicF32 gain{0.0f};                       // level-match gain, linear; 0 (before any load) counts as 1
  AtomicF32 balance{0.5f};                    // 0..1, 0.5 = centre
  std::atomic<std::uint16_t> channels{0};     // output (device) channels

  std::atomic<bool> playing{false};
  std::atomic<bool> listening{false};   // a capture runs
  std::atomic<bool> eof{false};         // the decoder thread has nothing more to give
  std::atomic<bool> finished{false};    // the track ended (end of audio or the 12-second rule)
  std::atomic<bool> skip_silence{false};
  std::atomic<bool> level_match{false};
  std::atomic<bool> device_lost{false}; // set by the stream's error callback, exchanged by quelp-audio
  std::atomic<bool> bit_exact{false};   // f32 output, no upmix, no rate conversion
  std::atomic<int> device_error{0};     // the device layer's code of the last lost-device error

  // Why quelp-audio closed the track on its own (a device that kept failing, or
  // one it could not move to), or why the last load could not open the output
  // device, for the pages; cleared by the next load. `failed` tells without the
  // lock, which quelp-audio holds only to set or clear the text.
  std::atomic<bool> failed{false};
  std::mutex failure_lock;
  std::string failure;

  void zero_ring() {
    for (auto& c : ring) c.store(0.0f);
  }
};

}  // namespace quelp::audio
