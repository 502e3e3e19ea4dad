// The decoder thread of one playing track: reads ahead of playback, lets the track
// hook replace the signal, converts the rate and fills the sample ring.
#include <chrono>
#include <cstdio>
#include <limits>
#include <numeric>
#include <thread>

#include "audio/decode.hpp"
#include "audio/hook.hpp"
#include "audio/shared.hpp"

namespace quelp::audio::decode {

chan::Recv next_command(CommandReceiver& commands, WaitMode mode, std::optional<DecoderCmd>& out) {
  switch (mode) {
    case WaitMode::Poll:
      return commands.recv_for(std::chrono::milliseconds(0), out);
    case WaitMode::Short:
      return commands.recv_for(std::chrono::milliseconds(20), out);
    case WaitMode::Forever:
    default:
      return commands.recv(out);
  }
}

namespace {
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
}

std::size_t lead_samples(std::chrono::nanoseconds lead, const Shared& shared) {
  const long double seconds = (long double)lead.count() / 1e9L;
  const long double samples =
      seconds * shared.sample_rate.load(std::memory_order_relaxed) * shared.channels.load(std::memory_order_relaxed);
  if (samples >= (long double)kUnlimited) return kUnlimited;
  return samples > 0 ? std::size_t(samples) : 0;
}

std::size_t fill_limit(const ring::Producer& producer, const Shared& shared) {
  hook::HookPtr h = shared.hook.get();
  if (!h) return kUnlimited;
  auto lead = h->max_lead();
  if (!lead) return kUnlimited;
  const std::size_t limit = lead_samples(*lead, shared);
  const std::size_t in_ring = producer.size();
  return limit > in_ring ? limit - in_ring : 0;
}

namespace {

// How much source audio the converter is given ahead of a re-decoded stretch, so
// that its filter starts from the history it had there.
constexpr std::uint64_t kWarmUpMs = 50;

void print_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

class DecoderThread {
 public:
  DecoderThread(OpenedTrack track, std::optional<Resample> resampler, CommandReceiver commands,
                std::shared_ptr<Shared> shared, ring::Producer producer)
      : track_(std::move(track)),
        resampler_(std::move(resampler)),
        commands_(std::move(commands)),
        shared_(std::move(shared)),
        producer_(std::move(producer)) {
    pending_.reserve(producer_.capacity());
  }

  void run() {
    WaitMode mode = WaitMode::Poll;
    Shared& sh = *shared_;
    for (;;) {
      // Commands.
      std::optional<DecoderCmd> cmd;
      if (next_command(commands_, mode, cmd) == chan::Recv::Closed) return;
      if (cmd) {
        if (cmd->kind == DecoderCmd::Kind::Stop) return;
        if (cmd->kind == DecoderCmd::Kind::Seek) seek(cmd->frame, cmd->ack);
      }
      // The hook for the next block. A new one with a lead also gets what was
      // decoded without it beyond that lead, decoded again.
      hook_ = sh.hook.get();
      if (hook_ != fitted_) {
        fitted_ = hook_;
        redecode_beyond_lead();
      }
      // Samples not yet in the ring.
      if (pushed_ < pending_.size()) {
        if (!push_pending()) {
          mode = sh.playing.load(std::memory_order_relaxed) ? WaitMode::Short : WaitMode::Forever;
          continue;
        }
      }
      // The end of the stream counts only once its last samples are in the ring,
      // so the output callback never ends the track ahead of them.
      if (ending_) {
        ending_ = false;
        sh.eof.store(true);
      }
      // At the end: wait for a seek (or the end of the thread).
      if (sh.eof.load()) {
        mode = WaitMode::Forever;
        continue;
      }
      mode = WaitMode::Poll;
      // The next packet.
      if (!track_.read_packet()) {
        finish(true);
        continue;
      }
      // Packets of other tracks.
      if (track_.packet_track() != track_.track_id()) continue;
      // The silent tail found by the scan.
      const auto ts = track_.packet_timestamp();
      const std::uint64_t position = ts ? track_.frame_of(*ts) : 0;
      const std::uint64_t tail = sh.tail_start.load();
      if (tail != 0 && sh.skip_silence.load() && ts && position >= tail) {
        finish(false);
        continue;
      }
      // Decode.
      std::string detail;
      DecodeStatus st = track_.decode(buffer_, detail);
      if (st == DecodeStatus::Recoverable) continue;
      if (st == DecodeStatus::Fatal) {
        finish(false);
        continue;
      }
      deliver(buffer_.position.value_or(position));
      // Into the ring.
      push_pending();
    }
  }

 private:
  std::size_t ring_channels() const { return std::max<std::size_t>(track_.info().channels, 1); }

  // One decoded block through the hook and the converter into pending.
  void deliver(std::uint64_t position) {
    auto folded = track_.samples(buffer_);
    block_.assign(folded.begin(), folded.end());
    const std::size_t channels = ring_channels();
    // The converter's warm-up ahead of a re-decoded stretch goes in as it was heard.
    std::size_t dry = 0;
    if (position < hook_from_) dry = std::size_t(std::min<std::uint64_t>(hook_from_ - position, block_.size() / channels));
    if (dry == 0 || dry * channels < block_.size())
      transition_.process(hook_, position + dry, channels, track_.info().sample_rate,
                          std::span<float>(block_).subspan(dry * channels));
    if (pushed_ == pending_.size()) {
      pending_.clear();
      pushed_ = 0;
    }
    const std::size_t at = pending_.size();
    if (resampler_) {
      if (auto r = resampler_->push(block_, pending_); !r) {
        print_error(r.error());
        shared_->eof.store(true);
      }
    } else {
      pending_.insert(pending_.end(), block_.begin(), block_.end());
    }
    if (drop_ > 0) {
      const std::size_t n = std::min(drop_, pending_.size() - at);
      pending_.erase(pending_.begin() + std::ptrdiff_t(at), pending_.begin() + std::ptrdiff_t(at + n));
      drop_ -= n;
    }
  }

  // A hook with a lead was installed: what the ring holds beyond that lead, and
  // what waits to go in, was decoded without it. Take it back and decode it again
  // from the same frame, so the hook is heard within its lead (its crossfade
  // starts at the join, and no frame is lost or played twice).
  void redecode_beyond_lead() {
    if (!hook_) return;
    const auto lead = hook_->max_lead();
    if (!lead) return;
    const std::size_t ch = ring_channels();
    std::size_t keep = lead_samples(*lead, *shared_);
    keep -= keep % ch;
    const std::size_t end = producer_.written();
    const std::size_t read = producer_.consumed();
    const bool waiting = pushed_ < pending_.size() || (resampler_ && resampler_->pending_samples() > 0);
    if (end - read <= keep && !waiting) return;
    const std::size_t cut = producer_.cut(end - read > keep ? read + keep : end);
    // Output frames since the origin (none while a flush that timed out is still due).
    const std::uint64_t frames = std::uint64_t(std::max<std::int64_t>(std::int64_t(cut) - origin_index_, 0)) / ch;

    std::uint64_t frame = origin_frame_ + frames;  // the source frame heard at the cut
    std::uint64_t from = frame;                    // where decoding starts again
    std::uint64_t skip = 0;                        // converter output frames before the cut
    if (resampler_) {
      const std::uint64_t src = resampler_->from(), out = resampler_->to();
      frame = origin_frame_ + frames * src / out;
      // Start the converter where its output frames fall on the old ones: a whole
      // number of its src/gcd input frames away from the origin.
      const std::uint64_t step = src / std::gcd(src, out);
      const std::uint64_t warm = std::max<std::uint64_t>(src * kWarmUpMs / 1000, 1);
      const std::int64_t back = std::int64_t(frame - origin_frame_) - std::int64_t(warm);
      std::int64_t steps = back >= 0 ? back / std::int64_t(step) : -((-back + std::int64_t(step) - 1) / std::int64_t(step));
      if (std::int64_t(origin_frame_) + steps * std::int64_t(step) < 0) steps = -std::int64_t(origin_frame_ / step);
      from = std::uint64_t(std::int64_t(origin_frame_) + steps * std::int64_t(step));
      // Output frames of [from, origin) or [origin, from), a whole number on the grid
      // (rounded when the rates share no useful grid).
      const long double offset = (long double)(std::int64_t(from) - std::int64_t(origin_frame_)) * out / src;
      const std::int64_t before = std::int64_t(frames) - std::int64_t(offset >= 0 ? offset + 0.5L : offset - 0.5L);
      skip = std::uint64_t(std::max<std::int64_t>(before, 0));
      resampler_->reset();
    }
    origin_frame_ = from;
    origin_index_ = std::int64_t(cut) - std::int64_t(skip * ch);
    hook_from_ = frame;
    drop_ = std::size_t(skip) * ch;
    pending_.clear();
    pushed_ = 0;
    ending_ = false;
    shared_->eof.store(false);
    track_.seek(from);
  }

  // The end of the stream (or of the audible part): what the decoder and the
  // converter still hold goes into pending; eof follows once it is all in the ring.
  void finish(bool drain_decoder) {
    if (drain_decoder) {
      std::string detail;
      if (track_.decode(buffer_, detail, true) == DecodeStatus::Ok && !buffer_.data.empty())
        deliver(buffer_.position.value_or(0));
    }
    if (resampler_) {
      if (pushed_ == pending_.size()) {
        pending_.clear();
        pushed_ = 0;
      }
      if (auto r = resampler_->flush(pending_); !r) print_error(r.error());
    }
    ending_ = true;
  }

  // Pushes from pending as far as the lead limit and the ring's room allow. True
  // when pending is now empty.
  bool push_pending() {
    const std::size_t limit = fill_limit(producer_, *shared_);
    const std::size_t left = pending_.size() - pushed_;
    const std::size_t want = std::min(left, limit);
    if (want > 0) pushed_ += producer_.push(std::span<const float>(pending_.data() + pushed_, want));
    if (pushed_ < pending_.size()) return false;
    pending_.clear();
    pushed_ = 0;
    return true;
  }

  void seek(std::uint64_t frame, const chan::Sender<bool>& ack) {
    Shared& sh = *shared_;
    if (resampler_) resampler_->reset();
    track_.seek(frame);
    // The end belongs to the old position: clear it before the callback flushes,
    // or a seek near the end would be taken for the end of the track.
    sh.eof.store(false);
    sh.finished.store(false);
    ending_ = false;
    const std::uint64_t request = sh.flush_request.fetch_add(1) + 1;
    const auto stop = [](const DecoderCmd& c) { return c.kind == DecoderCmd::Kind::Stop; };
    for (int i = 0; i < 200 && sh.flush_ack.load() < request; ++i) {
      if (commands_.any(stop)) return;  // the track closes: its end need not wait for the flush
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sh.base_frame.store(frame);
    sh.played.store(0);
    sh.eof.store(false);
    sh.finished.store(false);
    (void)ack.send(true);  // a requester that stopped waiting is ignored
    pending_.clear();
    pushed_ = 0;
    origin_frame_ = frame;
    origin_index_ = std::int64_t(producer_.written());
    hook_from_ = 0;
    drop_ = 0;
  }

  OpenedTrack track_;
  std::optional<Resample> resampler_;
  CommandReceiver commands_;
  std::shared_ptr<Shared> shared_;
  ring::Producer producer_;
  SampleBuffer buffer_;
  std::vector<float> block_;
  std::vector<float> pending_;
  std::size_t pushed_ = 0;
  hook::HookTransition transition_;
  hook::HookPtr hook_;    // the hook for the block being decoded
  hook::HookPtr fitted_;  // the hook the ring's lead was last fitted to
  // Where the output of source frame `origin_frame_` lies in the ring (the start,
  // the last seek or re-decode): the output that follows it is continuous, so ring
  // index and source frame map onto each other from here.
  std::int64_t origin_index_ = 0;
  std::uint64_t origin_frame_ = 0;
  std::uint64_t hook_from_ = 0;  // blocks before this source frame skip the hook (the converter's warm-up)
  std::size_t drop_ = 0;         // converter output samples of the warm-up still to drop
  bool ending_ = false;
};

}  // namespace

std::thread spawn(OpenedTrack track, std::optional<Resample> resampler, CommandReceiver commands,
                  std::shared_ptr<Shared> shared, ring::Producer producer) {
  auto worker = std::make_shared<DecoderThread>(std::move(track), std::move(resampler), std::move(commands),
                                                std::move(shared), std::move(producer));
  return std::thread([worker] { worker->run(); });
}

}  // namespace quelp::audio::decode
