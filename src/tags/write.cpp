// Writing tags without ever leaving a damaged file: a complete copy beside the
// file (same folder, so the rename stays on one file system) is edited, every
// write of it is checked, it is flushed, and only then renamed over the file,
// with the file's owner, group and mode. The copy replaces the name, so a file
// with other hard links is split from them. A writable file in a folder we may
// not write has no room for a copy: it is edited in place instead.
// An MP3's ID3v2 tag is rewritten frame by frame (id3v2_splice.cpp); every other
// file type is saved by TagLib. The file's other tags that readers take the six
// fields from get them too (other_tags.hpp).
//
// A copy being written is locked (flock) and listed in this process: the exit
// removes the listed ones, and a later write in the same folder removes those
// nobody holds any more (a run that was killed).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <taglib/fileref.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio/engine.hpp"
#include "tags/container.hpp"
#include "tags/fd_stream.hpp"
#include "tags/id3v2_splice.hpp"
#include "tags/other_tags.hpp"
#include "tags/primary.hpp"
#include "tags/quicktime.hpp"
#include "tags/tags.hpp"
#include "util/file_mode.hpp"

namespace quelp::tags {
namespace {

const std::string kOpenFailed = "nie mogę otworzyć pliku: ";
const std::string kSaveFailed = "nie mogę zapisać znaczników: ";

std::string error_text(int e) { return std::system_category().message(e); }

constexpr std::string_view kCopyPrefix = ".quelp-tags-";
constexpr std::size_t kCopySuffix = 6;  // mkostemp's XXXXXX

// The copies this process is writing. Creating, sweeping, renaming into place
// and the exit's removal all hold the lock, so none of them sees another's half
// step.
struct Copies {
  std::mutex mutex;
  std::set<std::string> live;
  bool exiting = false;
};
Copies& copies() {
  static Copies c;
  return c;
}

// Exactly our own name: the prefix and six of mkostemp's letters and digits.
bool copy_name(std::string_view name) {
  if (name.size() != kCopyPrefix.size() + kCopySuffix || !name.starts_with(kCopyPrefix)) return false;
  for (char c : name.substr(kCopyPrefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Removes the copies in `dir` that no writer holds: regular files of our name
// whose lock is free. Called with the lock of `copies()` held.
void sweep_stale(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d))
    if (copy_name(e->d_name)) names.emplace_back(e->d_name);
  for (const auto& name : names) {
    struct stat named {};
    // Never opened unless it is a regular file (a device may act on open).
    if (::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dfd, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

// The copy beside the file; removed unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (path_.empty()) return;
    {
      std::lock_guard l(copies().mutex);
      // Gone from the list: the exit removed it already.
      if (copies().live.erase(path_)) ::unlink(path_.c_str());
    }
    if (lock_ >= 0) ::close(lock_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Removes stale copies in `dir`, then creates an empty hidden file there,
  // locked for as long as this object lives; the error is -errno.
  int create(const std::string& dir) {
    std::lock_guard l(copies().mutex);
    if (copies().exiting) return -ECANCELED;
    sweep_stale(dir);
    for (;;) {
      std::string tmpl = dir + "/" + std::string(kCopyPrefix) + std::string(kCopySuffix, 'X');
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      int fd = ::mkostemp(buf.data(), O_CLOEXEC);
      if (fd < 0) return -errno;
      // Another process's sweep may take the new name before it is locked;
      // once locked, a copy that still has its name is ours.
      struct stat st {};
      if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
        int e = errno;
        ::unlink(buf.data());
        ::close(fd);
        return -e;
      }
      if (st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      // The lock lives on this descriptor; the caller's stream owns the other.
      lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lock_ < 0) {
        int e = errno;
        ::unlink(buf.data());
        ::close(fd);
        return -e;
      }
      path_ = buf.data();
      copies().live.insert(path_);
      return fd;
    }
  }

  // Renames the copy over `target`; the error is errno (ECANCELED at exit).
  int replace(const std::string& target) {
    std::lock_guard l(copies().mutex);
    if (copies().exiting || !copies().live.contains(path_)) return ECANCELED;
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    copies().live.erase(path_);
    path_.clear();
    return 0;
  }

 private:
  std::string path_;
  int lock_ = -1;
};

// Copies the whole of `from` into `to` (both at offset 0): a reflink where the
// file system has them, else in the kernel, else through a buffer.
int copy_contents(int from, int to, off_t size) {
  if (::ioctl(to, FICLONE, from) == 0) return 0;
  off_t done = 0;
  bool kernel = true;
  while (done < size) {
    if (kernel) {
      loff_t in = done, out = done;
      ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - done), 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        kernel = false;
        continue;
      }
      if (n == 0) return EIO;  // the file shrank under us
      return errno;
    }
    char buf[1 << 16];
    ssize_t r = ::pread(from, buf, sizeof buf, done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return EIO;
    ssize_t off = 0;
    while (off < r) {
      ssize_t w = ::pwrite(to, buf + off, static_cast<std::size_t>(r - off), done + off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : ENOSPC;
      off += w;
    }
    done += r;
  }
  return 0;
}

// Extended attributes (and with them ACLs) of the file, carried to the copy so
// the rename does not drop them. Best effort: a file system without them is fine.
void copy_xattrs(int from, int to) {
  ssize_t len = ::flistxattr(from, nullptr, 0);
  if (len <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(len));
  len = ::flistxattr(from, names.data(), names.size());
  if (len <= 0) return;
  for (std::size_t i = 0; i < static_cast<std::size_t>(len);) {
    const char* name = names.data() + i;
    i += std::char_traits<char>::length(name) + 1;
    ssize_t vlen = ::fgetxattr(from, name, nullptr, 0);
    if (vlen < 0) continue;
    std::vector<char> value(static_cast<std::size_t>(vlen));
    vlen = ::fgetxattr(from, name, value.data(), value.size());
    if (vlen < 0) continue;
    ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(vlen), 0);
  }
}

// Sets the new tags through `stream` (the copy, or the file itself).
Status edit(FdStream& stream, const Tags& tags) {
  bool mpeg = false, mp4 = false;
  // Where a movie's fragments and indexes lay before its header changes.
  quicktime::Layout movie;
  {
    TagLib::FileRef ref(&stream, false);
    if (ref.isNull()) return fail(kOpenFailed + "nieznany rodzaj pliku albo plik uszkodzony");
    mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file()) != nullptr;
    mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file()) != nullptr;
    if (mp4) {
      auto layout = quicktime::layout_of(stream);
      if (!layout) return fail(kSaveFailed + layout.error());
      movie = std::move(*layout);
    }
    if (auto spliced = splice_id3v2(ref.file(), stream, tags)) {
      if (!*spliced) return fail(kSaveFailed + spliced->error());
    } else {
      TagLib::Tag* primary = primary_for_write(ref.file());
      if (!primary) return fail("nie mogę przygotować znaczników");
      if (auto s = set_all(primary, tags); !s) return fail(kSaveFailed + s.error());
      // Other programs read these too: an old value left there would show.
      auto others = mpeg ? std::vector<TagLib::Tag*>{} : other_tags(ref.file());
      for (TagLib::Tag* other : others)
        if (auto s = set_all(other, tags); !s) return fail(kSaveFailed + s.error());
      if (!save_primary(ref.file(), primary, !others.empty()) && !stream.error())
        return fail(kSaveFailed + "biblioteka znaczników odmówiła zapisu");
    }
  }
  if (stream.error()) return fail(kSaveFailed + error_text(stream.error()));
  // The tags TagLib's save of the primary tag leaves alone, on the saved file.
  if (mpeg)
    if (auto s = write_mp3_others(stream, tags); !s) return fail(kSaveFailed + s.error());
  if (mp4) {
    if (auto s = write_quicktime_user_data(stream, tags); !s) return fail(kSaveFailed + s.error());
    // TagLib's save moves the first fragment's base only, and nothing moves
    // the fragment index: every offset outside the movie is set here, from
    // the values before either save.
    if (auto s = quicktime::keep_offsets(stream, movie); !s) return fail(kSaveFailed + s.error());
  }
  if (stream.error()) return fail(kSaveFailed + error_text(stream.error()));
  return {};
}

// The file itself, opened for writing; it must still be the file that was
// checked (`st`), not something put in its place since.
Status write_in_place(const std::string& real, const std::string& path, const struct stat& st, const Tags& tags) {
  int fd = ::open(real.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(kSaveFailed + error_text(errno));
  struct stat now {};
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    ::close(fd);
    return fail(kOpenFailed + "plik zmienił się w trakcie zapisu");
  }
  FdStream stream(fd, path, true);
  if (auto s = edit(stream, tags); !s) return s;
  if (::fsync(stream.fd()) != 0) return fail(kSaveFailed + error_text(errno));
  return {};
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<std::string> write(const std::string& path, const Tags& tags, const std::function<void()>& before_replace) {
  // The file must open and parse; nothing is created before that.
  auto original = FdStream::open_regular(path);
  if (!original) return fail(kOpenFailed + original.error());
  struct stat st {};
  {
    FdStream stream(*original, path, false);
    // TagLib would take a FLAC or MP3 track inside for a whole file of that kind.
    if (container::serves(path)) return fail(kOpenFailed + "pliki Matroska i WebM mają znaczniki tylko do odczytu");
    // TagLib reads a file without audio (empty, zeros, anything with a known
    // extension) to its end and then tags it: only what the player can play
    // gets this far. The probe reads a bounded part of the file.
    if (!audio::probe(path)) return fail(kOpenFailed + "plik nie zawiera dźwięku");
    stream.limit_reads(kTagReadBytes, kTagSmallReadBytes);
    TagLib::FileRef ref(&stream, false);
    if (ref.isNull()) return fail(kOpenFailed + "nieznany rodzaj pliku albo plik uszkodzony");
    ::fstat(stream.fd(), &st);
  }

  // Edit beside the real file (a link is followed, not replaced).
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return fail(kOpenFailed + error_text(errno));
  const std::string real = resolved;

  // A file the user may not write stays unwritten, even though its folder would
  // let us replace it.
  int probe = ::open(real.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (probe < 0) return fail(kSaveFailed + error_text(errno));
  ::close(probe);

  int src = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (src < 0) return fail(kOpenFailed + error_text(errno));
  TempFile temp;
  int fd = temp.create(parent_of(real));
  if (fd < 0) {
    ::close(src);
    // No room for a copy in a folder we may not write: the file itself is
    // writable (checked above), so edit it in place.
    if (-fd == EACCES || -fd == EPERM) {
      if (auto s = write_in_place(real, path, st, tags); !s) return fail(s.error());
      return label(read(path), path);
    }
    return fail(kSaveFailed + error_text(-fd));
  }
  int copied = copy_contents(src, fd, st.st_size);
  if (copied == 0) {
    (void)files::take_owner_and_mode(fd, st, st.st_mode & 0777);
    copy_xattrs(src, fd);
  }
  ::close(src);
  if (copied != 0) {
    ::close(fd);
    return fail(kSaveFailed + error_text(copied));
  }

  // TagLib edits the copy; the stream keeps the first failed write.
  FdStream stream(fd, path, true);
  if (auto s = edit(stream, tags); !s) return fail(s.error());

  // Durable before it replaces the file.
  if (::fsync(stream.fd()) != 0) return fail(kSaveFailed + error_text(errno));
  if (before_replace) before_replace();
  if (int e = temp.replace(real); e != 0) return fail(kSaveFailed + error_text(e));
  int dir = ::open(parent_of(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return label(read(path), path);
}

void discard_unfinished_copies() {
  std::lock_guard l(copies().mutex);
  copies().exiting = true;
  for (const auto& p : copies().live) ::unlink(p.c_str());
  copies().live.clear();
}

Result<std::string> write_and_rename(const std::string& path, const Tags& tags, shell::App& app) {
  auto title = write(path, tags);
  if (!title) return title;
  retitle(app, path, *title);
  return title;
}

}  // namespace quelp::tags
