// libFuzzer target for the decoding layer: each input is a file that is opened,
// decoded to the end (bounded), seeked into and decoded a little more.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/decode.hpp"

namespace {

int file_descriptor() {
  static int fd = memfd_create("quelp-fuzz", MFD_CLOEXEC);
  return fd;
}

void decode_some(quelp::audio::decode::OpenedTrack& t, std::size_t max_packets) {
  quelp::audio::decode::SampleBuffer buf;
  std::string detail;
  for (std::size_t i = 0; i < max_packets && t.read_packet(); ++i) {
    if (t.packet_track() != t.track_id()) continue;
    if (auto ts = t.packet_timestamp()) (void)t.frame_of(*ts);
    if (t.decode(buf, detail) != quelp::audio::decode::DecodeStatus::Ok) continue;
    (void)t.samples(buf);
  }
  if (t.decode(buf, detail, true) == quelp::audio::decode::DecodeStatus::Ok) (void)t.samples(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = file_descriptor();
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  auto track = quelp::audio::decode::open("/proc/self/fd/" + std::to_string(fd));
  if (!track) return 0;
  decode_some(*track, 2000);
  const auto& info = track->info();
  track->seek(info.total_frames / 2);
  decode_some(*track, 50);
  track->seek(0);
  decode_some(*track, 20);
  return 0;
}
