/*
 * Decodes a whole file block by block to learn where its sound ends and how loud it is, and turns
 * that into the tail and gain kept in the playback record. A load enters at `begin`, which applies
 * a cached result directly or detaches a thread that goes through `run`, `survey`, `remember` and
 * `apply`. The load number travels with it: `survey` gives up once it is stale, and `apply` checks
 * it again under `scan_lock`, since a new load can start between the two.
 */
#include "audio/scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "audio/decode.hpp"
#include "audio/shared.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace quelp::audio {

namespace decode {

std::optional<Survey> survey(const std::string& path, const Shared& shared, std::uint64_t generation, float threshold) {
  auto opened = open(path);
  if (!opened) return Survey{};
  OpenedTrack& t = *opened;
  const std::uint32_t rate = t.info().sample_rate;
  const std::size_t ch = std::max<std::size_t>(t.info().channels, 1);
  loudness::Meter meter(rate, ch);
  std::optional<std::uint64_t> last_loud;
  std::uint64_t next = 0;  // where a block without a timestamp starts
  SampleBuffer buffer;
  std::string detail;

  // Places the decoded block in the file: the buffer's own position wins, then the packet's
  // timestamp, then the end of the previous block.
  auto walk = [&](std::optional<std::uint64_t> fallback) {
    const std::uint64_t at = buffer.position ? *buffer.position : fallback.value_or(next);
    auto s = t.samples(buffer);
    const std::size_t frames = s.size() / ch;
    for (std::size_t i = 0; i < frames; ++i) {
      auto frame = s.subspan(i * ch, ch);
      for (float x : frame)
        if (std::fabs(x) >= threshold) {
          // One loud channel is enough to make the frame loud; the meter below still gets every
          // frame, quiet ones included.
          last_loud = at + i;
          break;
        }
      meter.push(frame);
    }
    next = at + frames;
  };

  for (;;) {
    if (shared.generation.load() != generation) return std::nullopt;
    if (!t.read_packet()) {
      // After the last packet the decoder is asked once more for a block; it has no packet
      // timestamp to go by.
      if (t.decode(buffer, detail, true) == DecodeStatus::Ok) walk(std::nullopt);
      break;
    }
    if (t.packet_track() != t.track_id()) continue;
    const auto st = t.decode(buffer, detail);
    if (st == DecodeStatus::Recoverable) continue;
    if (st == DecodeStatus::Fatal) break;
    const auto ts = t.packet_timestamp();
    walk(ts ? std::optional<std::uint64_t>(t.frame_of(*ts)) : std::nullopt);
  }

  Survey out;
  if (last_loud) {
    // At 48000 Hz the lead is 36000 frames, so a last loud frame at 100000 puts the tail at
    // 136000. The sum saturates instead of wrapping, and a length of 0 means unknown, so it sets
    // no cap.
    const std::uint64_t lead = std::uint64_t(rate) * 3 / 4;
    std::uint64_t tail = *last_loud > std::numeric_limits<std::uint64_t>::max() - lead
                             ? std::numeric_limits<std::uint64_t>::max()
                             : *last_loud + lead;
    if (t.info().total_frames != 0) tail = std::min(tail, t.info().total_frames);
    out.tail = tail;
  }
  out.loudness = meter.finish();
  return out;
}

}  // namespace decode

namespace scan {
namespace {

constexpr const char* kTarget = "quelp_lib::audio::scan";

Guarded<std::map<std::string, Known>>& known_files() {
  static Guarded<std::map<std::string, Known>> k;
  return k;
}

}  // namespace

std::optional<Known> cached(const std::string& path) {
  auto l = known_files().lock();
  if (!l) return std::nullopt;
  auto it = l->find(path);
  if (it == l->end()) return std::nullopt;
  return it->second;
}

void remember(const std::string& path, const Known& known) {
  auto l = known_files().lock();
  if (!l) return;
  (*l)[path] = known;
}

void apply(Shared& shared, const Known& known, std::uint64_t load) {
  std::lock_guard l(shared.scan_lock);
  // The check and the stores share one hold of the lock, so a fresh load cannot reset the fields
  // between them.
  if (shared.generation.load() != load) return;
  shared.tail_start.store(known.tail.value_or(0));
  if (known.gain && shared.level_match.load()) shared.gain.store(*known.gain);
}

void run(const std::string& path, Shared& shared, std::uint64_t load) {
  auto found = decode::survey(path, shared, load);
  if (!found) return;  // a newer load took over
  Known k;
  k.tail = found->tail;
  if (found->loudness) k.gain = loudness::level_gain(*found->loudness);
  // Cached before the load number is checked again, so a finished pass serves later loads of the
  // path even if this one has been replaced.
  remember(path, k);
  apply(shared, k, load);
}

void begin(const std::string& path, const std::shared_ptr<Shared>& shared, std::uint64_t load) {
  if (auto k = cached(path)) {
    apply(*shared, *k, load);
    return;
  }
  try {
    // The thread is detached and outlives this call, so it holds its own copies of the path and of
    // the shared pointer. An exception leaving its body would end the process, hence the inner
    // catch; the outer one is for a thread that cannot be created.
    std::thread([path, shared, load] {
      name_this_thread("quelp-silence-scan");
      try {
        run(path, *shared, load);
      } catch (const std::exception& e) {
        QLOG_WARN(kTarget, "przeglądanie pliku przerwane: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    QLOG_WARN(kTarget, "nie mogę uruchomić przeglądania pliku: {}", e.what());
  }
}

}  // namespace scan
}  // namespace quelp::audio
