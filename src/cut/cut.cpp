// The file side of cutting: checks, the clip's name and the copying of frames.
#include "cut/cut.hpp"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "util/file_names.hpp"

namespace quelp::cut {
namespace {

namespace fs = std::filesystem;
using audio::decode::Input;

std::string sys_text(int err) { return std::generic_category().message(err); }

// The extension without its dot; empty when there is none or it is not UTF-8.
std::string extension_of(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return names::valid_utf8(ext) ? ext : std::string();
}

// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character pass through intact.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Writes through an 8 KiB buffer; the first failure's errno is kept.
class Writer {
 public:
  // The descriptor is borrowed: the class doesn't close it, and no destructor flushes, so the user
  // has to finish with flush().
  explicit Writer(int fd) : fd_(fd) {}
  bool put(const std::uint8_t* data, std::size_t size) {
    // A piece of 8192 bytes or more bypasses the buffer, but what is already buffered must go out
    // first to keep the file's order.
    if (size >= buf_.size()) return flush() && raw(data, size);
    // With 8000 bytes held, a piece of 300 would not fit, so the 8000 are written and the 300
    // start a new buffer.
    if (used_ + size > buf_.size() && !flush()) return false;
    std::memcpy(buf_.data() + used_, data, size);
    used_ += size;
    return true;
  }
  bool flush() {
    // The buffer counts as empty afterwards even if the write failed, so a failed flush can't be
    // repeated.
    const bool ok = raw(buf_.data(), used_);
    used_ = 0;
    return ok;
  }
  bool patch(off_t offset, const std::uint8_t* data, std::size_t size) {
    // Buffered bytes belong at the current position, so they must leave before the seek moves it.
    // The position is not put back: a later put() would land right behind the patched bytes.
    if (!flush()) return false;
    if (::lseek(fd_, offset, SEEK_SET) < 0) return fail_with(errno);
    return raw(data, size);
  }
  int error() const { return error_; }

 private:
  bool raw(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      // write() may take only part of the data, so the loop advances by what was accepted.
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_with(errno);
      }
      // Zero bytes written counts as an error, as the loop could otherwise spin without progress.
      if (n == 0) return fail_with(EIO);
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }
  bool fail_with(int err) {
    error_ = err;
    return false;
  }

  int fd_;
  std::array<std::uint8_t, 8192> buf_{};
  std::size_t used_ = 0;
  int error_ = 0;
};

// The first 42 bytes of a FLAC file as the clip's header: STREAMINFO as the only
// and last block, its sample count and MD5 cleared.
Result<std::array<std::uint8_t, 42>> flac_header(const std::string& source) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("nie mogę odczytać pliku: {}", sys_text(errno)));
  std::array<std::uint8_t, 42> h{};
  std::size_t got = 0;
  while (got < h.size()) {
    ssize_t n = ::read(fd, h.data() + got, h.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("nie mogę odczytać pliku: {}", sys_text(err)));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  // Eight bytes cover the magic and the first block's header. They are judged before the full
  // length, so a short file of another kind is called "not FLAC" rather than incomplete.
  if (got < 8 || std::memcmp(h.data(), "fLaC", 4) != 0) return fail("to nie jest plik FLAC");
  // The low seven bits are the block type, 0 for STREAMINFO; the top bit only marks the last block
  // and is ignored here.
  if ((h[4] & 0x7F) != 0) return fail("plik FLAC nie zaczyna się od STREAMINFO");
  if (got < 42) return fail("blok STREAMINFO jest niepełny");
  // Sets the last-block flag with type 0. The next three bytes are the length 0x000022 = 34, and 4
  // + 4 + 34 makes the 42 bytes of the header.
  h[4] = 0x80;
  h[5] = 0x00;
  h[6] = 0x00;
  h[7] = 0x22;
  // The upper half of this byte still belongs to the bits per sample; the lower half is the top
  // four bits of the 36-bit sample count. Bytes 22 to 25 hold the rest of the count and 26 to 41
  // the MD5, where zero means unknown.
  h[21] &= 0xF0;
  std::fill(h.begin() + 22, h.end(), 0);
  return h;
}

// Rescales a time in units of `tb` to sample frames: 90 ticks of 1/1000 s at 44100 Hz give 3969.
// Zero and negative times give 0.
std::uint64_t frames_of(std::int64_t ts, AVRational tb, std::uint32_t rate) {
  if (ts <= 0 || tb.den == 0) return 0;
  return std::uint64_t(av_rescale_q_rnd(ts, tb, AVRational{1, int(rate)}, AV_ROUND_NEAR_INF));
}

// Why the opened file is not the kind its extension names ("mp3": MPEG audio
// frames as the MP3 reader splits them; "flac": a native FLAC stream); nothing
// when it is.
std::optional<std::string> mismatch(const Input& in, int stream, const std::string& ext) {
  const std::string_view demuxer = in.fmt->iformat && in.fmt->iformat->name ? in.fmt->iformat->name : "";
  const AVCodecID codec = in.fmt->streams[stream]->codecpar->codec_id;
  const bool flac = ext == "flac";
  // Any extension but "flac" is measured against MP3 here, so the caller must have let only those
  // two through.
  if (demuxer != (flac ? "flac" : "mp3")) return fmt::format("plik .{} jest w formacie {}", ext, demuxer);
  const bool ok = flac ? codec == AV_CODEC_ID_FLAC
                       : codec == AV_CODEC_ID_MP3 || codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP1;
  if (ok) return std::nullopt;
  return fmt::format("plik .{} zawiera {}", ext, avcodec_get_name(codec));
}

}  // namespace

std::uint64_t to_frame(double seconds, std::uint32_t rate) {
  const double v = seconds * double(rate);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
  if (!(v > 0)) return 0;
  // The literal rounds to 2^64 as a double; converting a value that large to the integer type
  // would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(v);
}

Result<Clip> free_name(const std::string& source) {
  const fs::path path(source);
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail("plik nie ma katalogu");
  const std::string stem = path.stem().string();
  if (stem.empty() || !names::valid_utf8(stem)) return fail("nie rozumiem nazwy pliku");
  // The extension keeps its case, so "song.FLAC" gives "song_1.FLAC".
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !names::valid_utf8(ext)) return fail("plik nie ma rozszerzenia");
  // With "song_1.mp3" taken, "song.mp3" gets "song_2.mp3".
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = (folder / fmt::format("{}_{}.{}", stem, n, ext)).string();
    // Taken and created in one step: an existing file or link is never reused.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Clip{std::move(candidate), fd};
    // Only a taken name is worth the next number; another error, such as a folder without write
    // permission, ends the search at once.
    if (errno == EEXIST) continue;
    return fail(fmt::format("nie mogę utworzyć wycinka: {}", sys_text(errno)));
  }
  return fail("nie mogę znaleźć wolnej nazwy dla wycinka");
}

Status write_frames(Input& in, int stream, const std::string& source, int clip_fd, const std::string& extension,
                    std::uint64_t start, std::uint64_t end) {
  Writer out(clip_fd);
  auto write_failed = [&out] { return fail(fmt::format("nie mogę zapisać wycinka: {}", sys_text(out.error()))); };
  const bool flac = extension == "flac";
  std::array<std::uint8_t, 42> header{};
  // The FLAC header goes out with an empty sample count, since the count is known only after the
  // copying; it is patched in at the end.
  if (flac) {
    auto h = flac_header(source);
    if (!h) return fail(h.error());
    header = *h;
    if (!out.put(header.data(), header.size())) return write_failed();
  }

  const AVStream* st = in.fmt->streams[stream];
  const AVRational tb = st->time_base;
  const auto rate = std::uint32_t(st->codecpar->sample_rate);
  AVPacket* packet = av_packet_alloc();
  if (!packet) return fail(fmt::format("nie mogę odczytać pliku: {}", sys_text(ENOMEM)));
  std::uint64_t total = 0;
  std::uint64_t next = 0;  // where a packet without a timestamp begins
  Status status;
  for (;;) {
    // Releasing at the top covers the paths that `continue` past a packet as well.
    av_packet_unref(packet);
    const int r = audio::decode::next_packet(in, packet);
    if (r < 0) {
      // Only the real end of the file ends the copy quietly: a failed read or a
      // packet over the read budget would leave a clip cut short.
      if (in.read_error != 0)
        status = fail(fmt::format("nie mogę odczytać pliku: {}", sys_text(in.read_error)));
      else if (r != AVERROR_EOF)
        status = fail(fmt::format("nie mogę odczytać pliku: {}", audio::decode::error_text(r)));
      else if (in.left == 0)
        status = fail(fmt::format("nie mogę odczytać pliku: {}", audio::decode::error_text(AVERROR_INVALIDDATA)));
      break;
    }
    if (packet->stream_index != stream) continue;
    // The presentation time is preferred and the decoding time stands in for it; with neither, the
    // packet is taken to follow the previous one.
    const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const std::uint64_t t = ts != AV_NOPTS_VALUE ? frames_of(ts, tb, rate) : next;
    const std::uint64_t d = frames_of(packet->duration, tb, rate);
    next = t + d;
    // Whole packets are kept if they overlap [start, end). With packets of 1152 frames, start 2000
    // and end 5000, those at 1152, 2304, 3456 and 4608 are copied and `total` becomes 4608.
    if (t + d <= start) continue;
    if (t >= end) break;
    if (!out.put(packet->data, std::size_t(packet->size))) {
      status = write_failed();
      break;
    }
    total += d;
  }
  // Every way out of the loop is a `break`, so the packet is freed here whatever happened.
  av_packet_free(&packet);
  if (!status) return status;
  if (total == 0) return fail("w tym zakresie nie ma żadnej ramki do przepisania");

  if (flac) {
    // The field has 36 bits; a larger count is capped instead of spilling into the neighbouring
    // bits.
    const std::uint64_t count = std::min<std::uint64_t>(total, (std::uint64_t(1) << 36) - 1);
    // Big-endian, with the bits per sample kept in the upper half: 441000 frames (0x6BAA8) become
    // a lower half of 0 and then 00 06 BA A8.
    header[21] = std::uint8_t((header[21] & 0xF0) | ((count >> 32) & 0x0F));
    header[22] = std::uint8_t(count >> 24);
    header[23] = std::uint8_t(count >> 16);
    header[24] = std::uint8_t(count >> 8);
    header[25] = std::uint8_t(count);
    if (!out.patch(21, header.data() + 21, 5)) return write_failed();
  }
  // For MP3 this writes the buffered tail; for FLAC patch() has already emptied the buffer.
  if (!out.flush()) return write_failed();
  return {};
}

// The checks come before free_name(), so a refused request leaves no empty clip behind.
Result<std::string> cut(const std::string& source, double start, double end, audio::decode::ReadFn read) {
  const std::string ext = lower(extension_of(source));
  if (ext != "mp3" && ext != "flac")
    return fail(
        fmt::format("wycinanie działa na razie dla plików FLAC i MP3, a nie dla „{}”", names::shown_path(ext)));
  // The negation also refuses a NaN at either end.
  if (!(end > start)) return fail("koniec fragmentu wypada przed jego początkiem");

  // The system would read the name only up to a NUL, which is another file.
  if (source.find('\0') != std::string::npos)
    return fail(fmt::format("nie mogę otworzyć źródła: {}", sys_text(EINVAL)));
  auto in = audio::decode::open_input(source, std::move(read));
  if (!in) {
    if (in.error().kind == audio::decode::InputError::File)
      return fail(fmt::format("nie mogę otworzyć źródła: {}", in.error().detail));
    return fail(fmt::format("nieznany format źródła: {}", in.error().detail));
  }
  Input& input = **in;
  int stream = -1;
  // Takes the first audio stream whose codec is known; cover art and the like are passed over.
  for (unsigned i = 0; i < input.fmt->nb_streams; ++i) {
    const AVCodecParameters* par = input.fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      stream = int(i);
      break;
    }
  }
  if (stream < 0 || input.fmt->streams[stream]->codecpar->sample_rate <= 0)
    return fail("plik nie podaje częstotliwości próbkowania");
  // The demuxer reads the content, whatever the name says: frames are copied
  // only out of the kind of file the extension promises.
  if (auto wrong = mismatch(input, stream, ext)) return fail(fmt::format("nieznany format źródła: {}", *wrong));
  for (unsigned i = 0; i < input.fmt->nb_streams; ++i)
    if (int(i) != stream) input.fmt->streams[i]->discard = AVDISCARD_ALL;
  const auto rate = std::uint32_t(input.fmt->streams[stream]->codecpar->sample_rate);

  auto clip = free_name(source);
  if (!clip) return fail(clip.error());
  // A negative start means the beginning of the file. If the end is negative too, the range is
  // empty and write_frames() reports that nothing was copied.
  Status written = write_frames(input, stream, source, clip->fd, ext, to_frame(std::max(start, 0.0), rate),
                                to_frame(end, rate));
  // close() may report a delayed write error. It stands first in the condition so that it runs in
  // every case, and its error doesn't replace an earlier one.
  if (::close(clip->fd) != 0 && written) written = fail(fmt::format("nie mogę zapisać wycinka: {}", sys_text(errno)));
  if (!written) {
    // Only the file this cut created.
    ::unlink(clip->path.c_str());
    return fail(written.error());
  }
  return clip->path;
}

}  // namespace quelp::cut
