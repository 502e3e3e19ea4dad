// Writing tags without ever leaving a damaged file: a complete copy beside the
// file (same folder, so the rename stays on one file system) is edited, every
// write of it is checked, it is flushed, and only then renamed over the file,
// with the file's owner, group and mode. The copy replaces the name, so a file
// with other hard links is split from them. A writable file in a folder we may
// not write has no room for a copy: it is edited in place instead.
// An MP3's ID3v2 tag is rewritten frame by frame (id3v2_splice.cpp); every other
// file type is saved by TagLib, which keeps the other tags in place.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <taglib/fileref.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "tags/fd_stream.hpp"
#include "tags/id3v2_splice.hpp"
#include "tags/primary.hpp"
#include "tags/tags.hpp"

namespace quelp::tags {
namespace {

const std::string kOpenFailed = "nie mogę otworzyć pliku: ";
const std::string kSaveFailed = "nie mogę zapisać znaczników: ";

std::string error_text(int e) { return std::system_category().message(e); }

// The copy beside the file; removed unless `keep` was called.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates an empty hidden file in `dir`; the error is errno.
  int create(const std::string& dir) {
    std::string tmpl = dir + "/.quelp-tags-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    path_ = buf.data();
    return fd;
  }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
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
  TagLib::FileRef ref(&stream, false);
  if (ref.isNull()) return fail(kOpenFailed + "nieznany rodzaj pliku albo plik uszkodzony");
  if (auto spliced = splice_id3v2(ref.file(), stream, tags)) {
    if (!*spliced) return fail(kSaveFailed + spliced->error());
  } else {
    TagLib::Tag* primary = primary_for_write(ref.file());
    if (!primary) return fail("nie mogę przygotować znaczników");
    if (auto s = set_all(primary, tags); !s) return fail(kSaveFailed + s.error());
    if (!save_primary(ref.file(), primary) && !stream.error())
      return fail(kSaveFailed + "biblioteka znaczników odmówiła zapisu");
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

Result<std::string> write(const std::string& path, const Tags& tags) {
  // The file must open and parse; nothing is created before that.
  auto original = FdStream::open_regular(path);
  if (!original) return fail(kOpenFailed + original.error());
  struct stat st {};
  {
    FdStream stream(*original, path, false);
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
    // Owner first: changing it may clear mode bits, which are set after.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Another owner cannot be kept as a normal user; the group may still be.
      [[maybe_unused]] int ignored = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
    ::fchmod(fd, st.st_mode & 0777);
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
  if (::rename(temp.path().c_str(), real.c_str()) != 0) return fail(kSaveFailed + error_text(errno));
  temp.keep();
  int dir = ::open(parent_of(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return label(read(path), path);
}

Result<std::string> write_and_rename(const std::string& path, const Tags& tags, shell::App& app) {
  auto title = write(path, tags);
  if (!title) return title;
  retitle(app, path, *title);
  return title;
}

}  // namespace quelp::tags
