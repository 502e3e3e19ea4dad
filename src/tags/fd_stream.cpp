/*
 * Serves TagLib's reads and edits with pread and pwrite on one descriptor, keeping position and
 * size in the object, so the kernel's file offset plays no part. Edits in the middle of the file
 * shift the tail with move_tail and then write or cut. The first failure stays in error_ and turns
 * later writes and truncations into no-ops, so error() has to be checked after the last edit.
 * Reads still run after an error, within the two budgets.
 */
#include "tags/fd_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace quelp::tags {
namespace {

constexpr std::size_t kChunk = 1 << 20;

std::string error_text(int e) { return std::system_category().message(e); }

}  // namespace

Result<int> FdStream::open_regular(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(error_text(EINVAL));
  // Refuse device nodes before opening them: opening some has side effects.
  struct stat pre {};
  if (::stat(path.c_str(), &pre) != 0) return fail(error_text(errno));
  if (S_ISDIR(pre.st_mode)) return fail(error_text(EISDIR));
  if (!S_ISREG(pre.st_mode)) return fail("to nie jest zwykły plik");
  // O_NONBLOCK so that a FIFO swapped in meanwhile still opens at once; cleared below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(error_text(errno));
  struct stat st {};
  // Checked again on the descriptor itself, since the path may name another file by now than the
  // one stat saw.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? error_text(EISDIR) : std::string("to nie jest zwykły plik"));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The caller owns the descriptor from here, until a FdStream takes it over.
  return fd;
}

FdStream::FdStream(int fd, std::string name, bool writable) : fd_(fd), name_(std::move(name)), writable_(writable) {
  struct stat st {};
  // The size is asked for once; afterwards only this object's own writes and truncations change
  // it. If fstat fails it stays 0 and readBlock returns nothing.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because pread may return less than asked. End of file counts as success with *got below n,
// so a caller that needs all the bytes must compare the two.
bool FdStream::read_at(char* out, std::size_t n, off_t at, std::size_t* got) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, out + done, n - done, at + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      record(errno);
      *got = done;
      return false;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  *got = done;
  return true;
}

bool FdStream::write_at(const char* data, std::size_t n, off_t at) {
  if (!writable_) {
    record(EBADF);
    return false;
  }
  if (error_) return false;  // the copy is already lost; write nothing more
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd_, data + done, n - done, at + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      record(errno);
      return false;
    }
    // Without this a write that makes no progress would loop forever.
    if (r == 0) {
      record(ENOSPC);
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  // Reached only after the whole block is written: 10 bytes at 95 in a file of 100 make the size
  // 105.
  size_ = std::max(size_, at + static_cast<off_t>(n));
  return true;
}

TagLib::ByteVector FdStream::readBlock(unsigned long length) {
  if (fd_ < 0 || length == 0 || pos_ >= size_) return {};
  // A damaged header may ask for gigabytes: never more than the file holds.
  std::size_t n = std::min<std::size_t>(length, static_cast<std::size_t>(size_ - pos_));
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, budget_));
  // The requested length decides what is a small read, not the clipped n: a 1 MiB request with 100
  // bytes left in the file is charged to the large budget alone.
  if (length < 4096) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, small_budget_));
  if (n == 0) return {};
  budget_ -= n;
  if (length < 4096) small_budget_ -= n;
  TagLib::ByteVector out(static_cast<unsigned int>(n), '\0');
  std::size_t got = 0;
  read_at(out.data(), n, pos_, &got);
  out.resize(static_cast<unsigned int>(got));
  pos_ += static_cast<off_t>(got);
  return out;
}

void FdStream::writeBlock(const TagLib::ByteVector& data) {
  // After a failed write the position stays where it was.
  if (write_at(data.data(), data.size(), pos_)) pos_ += data.size();
}

bool FdStream::move_tail(off_t from, off_t to) {
  if (from == to || from >= size_) return true;
  // Fixed before the loop, since write_at raises size_ while a growing tail is copied.
  off_t count = size_ - from;
  std::vector<char> buf(std::min<std::size_t>(kChunk, static_cast<std::size_t>(count)));
  if (to > from) {
    // Growing: copy from the end backwards so nothing is overwritten before it is read.
    off_t left = count;
    while (left > 0) {
      std::size_t n = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(left));
      left -= static_cast<off_t>(n);
      std::size_t got = 0;
      if (!read_at(buf.data(), n, from + left, &got) || got != n) {
        // Covers a short read, which sets no errno; an error read_at has already recorded is kept.
        record(EIO);
        return false;
      }
      if (!write_at(buf.data(), n, to + left)) return false;
    }
  } else {
    // Shrinking: copy forwards, for the same reason. The old end of the file remains until the
    // caller truncates.
    off_t done = 0;
    while (done < count) {
      std::size_t n = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(count - done));
      std::size_t got = 0;
      if (!read_at(buf.data(), n, from + done, &got) || got != n) {
        record(EIO);
        return false;
      }
      if (!write_at(buf.data(), n, to + done)) return false;
      done += static_cast<off_t>(n);
    }
  }
  return true;
}

void FdStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
  off_t at = std::min<off_t>(static_cast<off_t>(start), size_);
  off_t old_end = std::min<off_t>(at + static_cast<off_t>(replace), size_);
  off_t new_end = at + static_cast<off_t>(data.size());
  // A longer block needs the tail out of its way before it is written: 30 bytes replacing 10 at
  // offset 0 move the tail from 10 to 30 first.
  if (new_end > old_end) {
    if (!move_tail(old_end, new_end)) return;
  }
  if (!write_at(data.data(), data.size(), at)) return;
  // A shorter block is written inside the replaced range first, then the tail closes the gap and
  // the leftover end is cut: 10 bytes replacing 30 shorten the file by 20.
  if (new_end < old_end) {
    off_t shrink = old_end - new_end;
    if (!move_tail(old_end, new_end)) return;
    truncate(static_cast<long>(size_ - shrink));
  }
  pos_ = new_end;
}

void FdStream::removeBlock(unsigned long start, unsigned long length) {
  if (length == 0) return;
  off_t at = static_cast<off_t>(start);
  if (at >= size_) return;
  off_t end = std::min<off_t>(at + static_cast<off_t>(length), size_);
  off_t removed = end - at;
  if (!move_tail(end, at)) return;
  truncate(static_cast<long>(size_ - removed));
}

void FdStream::seek(long offset, Position p) {
  off_t base = p == Beginning ? 0 : p == Current ? pos_ : size_;
  off_t to = base + offset;
  // A target before the start is ignored; one past the end is kept, and readBlock then returns
  // nothing.
  if (to >= 0) pos_ = to;
}

void FdStream::truncate(long length) {
  if (!writable_) {
    record(EBADF);
    return;
  }
  if (error_) return;
  if (::ftruncate(fd_, length) != 0) {
    record(errno);
    return;
  }
  size_ = length;
}

std::string read_bytes(FdStream& stream, std::uint64_t at, std::uint64_t n) {
  stream.seek(static_cast<long>(at));
  auto v = stream.readBlock(static_cast<unsigned long>(n));
  return std::string(v.data(), v.size());
}

void write_bytes(FdStream& stream, std::uint64_t at, const std::string& bytes) {
  stream.seek(static_cast<long>(at));
  stream.writeBlock(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
}

}  // namespace quelp::tags
