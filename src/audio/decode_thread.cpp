// The decoder thread of one playing track: reads ahead of playback, lets the track
// hook replace the signal, converts the rate and fills the sample ring.
#include <chrono>
#include <cstdio>
#include <limits>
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

std::size_t fill_limit(const ring::Producer& producer, const Shared& shared) {
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  hook::HookPtr h = shared.hook.get();
  if (!h) return kUnlimited;
  auto lead = h->max_lead();
  if (!lead) return kUnlimited;
  const long double seconds = (long double)lead->count() / 1e9L;
  const long double samples =
      seconds * shared.sample_rate.load(std::memory_order_relaxed) * shared.channels.load(std::memory_order_relaxed);
  std::size_t limit = 0;
  if (samples >= (long double)kUnlimited)
    limit = kUnlimited;
  else if (samples > 0)
    limit = std::size_t(samples);
  const std::size_t in_ring = producer.size();
  return limit > in_ring ? limit - in_ring : 0;
}

namespace {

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
  // one decoded block through the hook and the converter into pending.
  void deliver(std::uint64_t position) {
    auto folded = track_.samples(buffer_);
    block_.assign(folded.begin(), folded.end());
    const std::size_t channels = std::max<std::size_t>(track_.info().channels, 1);
    transition_.process(shared_->hook.get(), position, channels, track_.info().sample_rate, block_);
    if (pushed_ == pending_.size()) {
      pending_.clear();
      pushed_ = 0;
    }
    if (resampler_) {
      if (auto r = resampler_->push(block_, pending_); !r) {
        print_error(r.error());
        shared_->eof.store(true);
      }
    } else {
      pending_.insert(pending_.end(), block_.begin(), block_.end());
    }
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
    for (int i = 0; i < 200 && sh.flush_ack.load() < request; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sh.base_frame.store(frame);
    sh.played.store(0);
    sh.eof.store(false);
    sh.finished.store(false);
    (void)ack.send(true);  // a requester that stopped waiting is ignored
    pending_.clear();
    pushed_ = 0;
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
