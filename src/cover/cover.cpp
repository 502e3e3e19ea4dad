/*
 * Finds a picture for an audio file in one pass over its folder and returns it as a data: URL. The
 * pass filters entries by extension and size and remembers candidates of three kinds; the choice
 * among them is made only after the listing ends, and then a single file is read and encoded. The
 * command runs this on the blocking pool.
 */
#include "cover/cover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "util/file_names.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/small_file.hpp"

namespace quelp::cover {
namespace {

constexpr const char* kTarget = "quelp_lib::cover";

constexpr std::array<std::string_view, 7> kImageExtensions = {"jpg", "jpeg", "png", "gif", "bmp", "webp", "avif"};
// Folder-wide cover names, best first.
constexpr std::array<std::string_view, 8> kCoverNames = {"cover",    "folder",        "front",   "album",
                                                         "albumart", "albumartsmall", "okladka", "art"};

// The folder part of `path` as the listing sees it: "" for a bare file name.
std::string folder_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, "/a/b.mp3" gives "/a" and "/b.mp3" gives "/", which `join` then
  // does not double.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string base64(const std::string& bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length macro counts the NUL that sodium writes: 3 bytes need a buffer of 5, of which 4
  // characters are kept.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct Candidate {
  std::string name;
  std::string extension;  // lower case
};

}  // namespace

std::string_view mime_for(std::string_view extension) {
  auto ext = names::lower(extension);
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  if (ext == "avif") return "image/avif";
  return "image/jpeg";
}

std::optional<std::string> read_cover(const std::string& path) {
  auto track_stem = names::file_stem(path);
  if (!track_stem) return std::nullopt;
  const std::string folder = folder_of(path);
  const std::string wanted = names::lower(*track_stem);

  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    ::close(dir);
    return std::nullopt;
  }
  // `closedir` also closes `dir`, which `fdopendir` took over, so it must not be closed
  // separately. It stays open until the function returns, as `fstatat` and the final read need it.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};

  std::optional<Candidate> first, same_stem, named;
  std::size_t named_rank = kCoverNames.size();
  std::size_t count = 0;
  while (dirent* e = ::readdir(listing)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto ext = names::extension(name);
    if (!ext) continue;
    auto low_ext = names::lower(*ext);
    bool image = false;
    for (auto x : kImageExtensions) image = image || low_ext == x;
    if (!image) continue;
    // The entry itself is measured: a link counts as the link.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link's size is the length of its target's path, so a link to an oversized picture passes
    // here and meets the limit only at the read.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) continue;

    Candidate c{name, low_ext};
    // Counts just the images that passed the filters: one of 1 MiB beside one of 20 MiB is still
    // the only one.
    ++count;
    if (!first) first = c;
    auto stem = names::file_stem(name);
    auto low_stem = stem ? names::lower(*stem) : std::string();
    if (low_stem == wanted) {
      // `readdir` promises no order, so between "Song.jpg" and "song.png" the winner depends on
      // the file system.
      same_stem = c;
      continue;
    }
    for (std::size_t rank = 0; rank < kCoverNames.size(); ++rank)
      if (low_stem == kCoverNames[rank]) {
        // Strictly better ranks replace: "cover" (0) ousts "front" (2), but "cover.png" listed
        // after "cover.jpg" does not.
        if (rank < named_rank) named = c, named_rank = rank;
        break;
      }
  }

  // Two or more pictures with unrelated names give no cover, as nothing tells which one belongs to
  // the track.
  const Candidate* pick = same_stem ? &*same_stem : named ? &*named : (count == 1 ? &*first : nullptr);
  if (!pick) return std::nullopt;

  // The full path is for the log; the read gets the bare name and `dir`.
  const std::string file = join(folder, pick->name);
  // Follows a link to its target, but takes only a regular file and never reads
  // past the limit, so a FIFO, a device or a growing file cannot hold the worker.
  auto bytes = files::read_small_file_or_error(pick->name, kMaxBytes, {.dir = dir});
  // A failed read ends the search; the other candidates are not tried.
  if (!bytes) {
    QLOG_WARN(kTarget, "nie mogę odczytać okładki {}: {}", names::lossy_utf8(file), bytes.error().message);
    return std::nullopt;
  }
  QLOG_INFO(kTarget, "okładka: {}", names::lossy_utf8(file));
  return "data:" + std::string(mime_for(pick->extension)) + ";base64," + base64(*bytes);
}

void register_commands(ipc::Registry& r) {
  r.async("cover", [](ipc::Call& c) {
    // Read before the hand-over, so a bad argument is answered as an error and not as null.
    auto path = c.path("path");
    // No cover, an unreadable one and a dead task all answer null.
    c.blocking_or(
        [path]() -> ipc::Answer {
          auto url = read_cover(path);
          return url ? ipc::Json(*url) : ipc::Json();
        },
        ipc::Json());
  });
}

}  // namespace quelp::cover
