/*
 * Reads a whole file into a string, provided it is a regular file within the caller's byte limit.
 * The file is opened first and then judged through its descriptor, so the type and size checked
 * belong to the file that is read. Failures come back as a FileError with a kind, a code and a
 * message; the optional-returning variant drops that detail.
 */
#include "quelp_shared/small_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quelp_shared {
namespace {

FileError system_error(int code) {
  FileError e;
  e.kind = code == ENOENT ? FileError::Kind::Missing : code == EISDIR ? FileError::Kind::Folder : FileError::Kind::System;
  e.code = code;
  e.message = std::generic_category().message(code);
  return e;
}

FileError too_large(std::uint64_t limit) {
  return FileError{FileError::Kind::TooLarge, 0, "plik jest większy niż " + shown_size(limit)};
}

}  // namespace

std::optional<FileError> not_regular(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return FileError{FileError::Kind::NotRegular, 0, "to nie jest zwykły plik"};
  return std::nullopt;
}

// Some opens fail with a code that hides the cause, such as ENXIO for a socket, so the path is
// looked up again to name a folder or special file. A link that was not to be followed keeps its
// original code.
FileError open_failure(const std::filesystem::path& path, int code, SmallFileWhere where) {
  if (code != ENOENT) {
    struct stat st {};
    int flags = where.follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(where.dir, path.c_str(), &st, flags) == 0 && !S_ISLNK(st.st_mode))
      if (auto e = not_regular(st)) return std::move(*e);
  }
  return system_error(code);
}

// Picks the largest unit that divides evenly, so the text is exact: 1048576 gives "1 MiB", but
// 1572864 gives "1536 KiB".
std::string shown_size(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

std::expected<std::string, FileError> read_small_file_or_error(const std::filesystem::path& path,
                                                                std::uint64_t limit, SmallFileWhere where) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type check below then
  // rejects it.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!where.follow_links) flags |= O_NOFOLLOW;
  int fd = ::openat(where.dir, path.c_str(), flags);
  if (fd < 0) return std::unexpected(open_failure(path, errno, where));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  if (auto e = not_regular(st)) return std::unexpected(std::move(*e));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large(limit));
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(too_large(limit));
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto text = read_small_file_or_error(path, limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace quelp_shared
