/*
 * Reads tags from Matroska and WebM files through libavformat, which gets its bytes from an
 * already open descriptor by way of two callbacks. `serves` decides by extension alone,
 * `read_pairs` gathers the raw key and value pairs of the container and of its streams separately,
 * and `pick` boils them down to one value per tag. A file that cannot be opened or parsed gives
 * empty lists, and so empty tags, rather than an error.
 */
#include "tags/container.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "tags/fd_stream.hpp"
#include "util/file_names.hpp"

namespace quelp::tags::container {
namespace {

constexpr int kBuffer = 65536;

constexpr std::array<std::string_view, 4> kYear = {"DATE_RELEASED", "DATE", "DATE_RECORDED", "YEAR"};
constexpr std::array<std::string_view, 3> kArtist = {"ARTIST", "PERFORMER", "ALBUM_ARTIST"};
constexpr std::array<std::string_view, 1> kTitle = {"TITLE"};
constexpr std::array<std::string_view, 1> kAlbum = {"ALBUM"};
constexpr std::array<std::string_view, 1> kGenre = {"GENRE"};
constexpr std::array<std::string_view, 3> kTrack = {"TRACK", "TRACKNUMBER", "PART_NUMBER"};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

template <std::size_t N>
std::string first_match(const Pairs& pairs, const std::array<std::string_view, N>& keys) {
  // The keys form the outer loop, so their order in the array decides before the order of the
  // pairs, and blank values are passed over. With a blank DATE_RELEASED and a DATE of 1999-05-01,
  // the text comes from DATE.
  for (auto key : keys)
    for (const auto& [k, v] : pairs)
      if (ascii_iequal(k, key)) {
        auto t = names::trim(v);
        if (!t.empty()) return std::string(t);
      }
  return {};
}

// ASCII digits among the first four characters of UTF-8 text.
std::string year_digits(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (int chars = 0; chars < 4 && i < text.size(); ++chars) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= '0' && c <= '9') out += static_cast<char>(c);
    // The lead byte gives the length of the character, so a multi-byte one counts once towards the
    // four. 2004-05-01 gives 2004.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
  }
  return out;
}

int read_fd(void* opaque, std::uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  for (;;) {
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    // libavformat expects the end of the file as this code, not as a read of zero bytes.
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  // A size query must answer without moving the read position.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
  }
  // The force bit is libavformat's own and would make `whence` invalid for lseek.
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
}

void collect(const AVDictionary* dict, Pairs& out) {
  const AVDictionaryEntry* e = nullptr;
  // An empty key with the suffix flag matches every entry, and passing `e` back in continues after
  // the last one.
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
    out.emplace_back(names::lossy_utf8(e->key), names::lossy_utf8(e->value));
}

}  // namespace

bool serves(const std::string& path) {
  auto ext = names::extension(path);
  if (!ext) return false;
  return ascii_iequal(*ext, "mka") || ascii_iequal(*ext, "mkv") || ascii_iequal(*ext, "webm") ||
         ascii_iequal(*ext, "weba");
}

Found read_pairs(const std::string& path) {
  auto opened = FdStream::open_regular(path);
  if (!opened) return {};
  int fd = *opened;
  Found out;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  // The callbacks get the address of the local `fd`, so the context must not be used after this
  // function returns.
  AVIOContext* io = buffer ? avio_alloc_context(buffer, kBuffer, 0, &fd, read_fd, nullptr, seek_fd) : nullptr;
  AVFormatContext* fmt = io ? avformat_alloc_context() : nullptr;
  if (fmt) {
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only the Matroska reader: these extensions name nothing else, and no other
    // reader (playlists, references to other files) gets to look at the bytes.
    const AVInputFormat* mkv = av_find_input_format("matroska");
    if (mkv && avformat_open_input(&fmt, nullptr, mkv, nullptr) == 0) {
      collect(fmt->metadata, out.segment);
      for (unsigned i = 0; i < fmt->nb_streams; ++i) collect(fmt->streams[i]->metadata, out.streams);
      avformat_close_input(&fmt);
    }
    // avformat_open_input frees the context on failure.
  } else if (!io) {
    av_free(buffer);
  }
  if (io) {
    // libavformat may have swapped the buffer for another, so the current one is freed through
    // `io` and not through `buffer`. Freeing the context does not free it, and closing an input
    // with custom I/O leaves both to the caller.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  ::close(fd);
  return out;
}

Tags pick(const Pairs& segment, const Pairs& streams) {
  // The container's pairs come first and win over a stream's under the same key. A better key
  // still wins from either place: YEAR 2001 in the container and DATE 1999 in a stream give 1999.
  Pairs all = segment;
  all.insert(all.end(), streams.begin(), streams.end());
  Tags t;
  t.year = year_digits(first_match(all, kYear));
  t.artist = first_match(all, kArtist);
  // Streams are left out here because libavformat reports the name of a Matroska track as its
  // title.
  t.title = first_match(segment, kTitle);
  t.album = first_match(all, kAlbum);
  t.genre = first_match(all, kGenre);
  t.track = first_match(all, kTrack);
  return t;
}

}  // namespace quelp::tags::container
