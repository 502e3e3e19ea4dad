// TagLib's byte stream over a file descriptor we opened ourselves.
//
// TagLib's own stream opens paths with fopen (a FIFO blocks the caller, a
// device is read like a file) and drops write errors on the floor, so a save on
// a full disk reports success over a truncated file. This stream is only made
// from a regular file and remembers the first failed read or write, which the
// saving code checks before it trusts the result.
#pragma once

#include <sys/types.h>
#include <taglib/tiostream.h>

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace quelp::tags {

// What TagLib may read of a file it parses (see FdStream::limit_reads): far more
// than any real tag with its pictures needs.
inline constexpr std::uint64_t kTagReadBytes = 64u << 20;
inline constexpr std::uint64_t kTagSmallReadBytes = 4u << 20;

class FdStream final : public TagLib::IOStream {
 public:
  // Opens `path` read-only without blocking and checks that it is a regular
  // file; the error is a short text for the user ("No such file or directory").
  // A path holding a NUL byte is refused: the system would open another file.
  static Result<int> open_regular(const std::string& path);

  // Takes ownership of `fd`. `name` is what TagLib sees (its extension picks the
  // file type); `writable` allows writes.
  FdStream(int fd, std::string name, bool writable);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return !writable_; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(long offset, Position p = Beginning) override;
  void clear() override {}
  long tell() const override { return static_cast<long>(pos_); }
  long length() override { return static_cast<long>(size_); }
  void truncate(long length) override;

  // Reads past `bytes` in total, or past `small_bytes` in reads shorter than
  // 4 KiB, answer end of file. Reading tags takes large reads (a tag with its
  // pictures) and small reads of headers that add up to little; TagLib searches
  // a damaged MP3 in 1 KiB steps up to its end, which over a gigabyte of
  // garbage would hold the caller for a minute.
  void limit_reads(std::uint64_t bytes, std::uint64_t small_bytes) {
    budget_ = bytes;
    small_budget_ = small_bytes;
  }

  // errno of the first failed read or write; 0 when every one succeeded.
  int error() const { return error_; }
  int fd() const { return fd_; }

 private:
  bool read_at(char* out, std::size_t n, off_t at, std::size_t* got);
  bool write_at(const char* data, std::size_t n, off_t at);
  // Moves the bytes [from, size) to start at `to`.
  bool move_tail(off_t from, off_t to);
  void record(int e) {
    if (!error_) error_ = e ? e : EIO;
  }

  int fd_;
  std::string name_;
  bool writable_;
  off_t pos_ = 0;
  off_t size_ = 0;
  int error_ = 0;
  std::uint64_t budget_ = UINT64_MAX;
  std::uint64_t small_budget_ = UINT64_MAX;
};

// `n` bytes of the stream from `at` (fewer at its end), and a write there; a
// failure is kept in the stream's error().
std::string read_bytes(FdStream& stream, std::uint64_t at, std::uint64_t n);
void write_bytes(FdStream& stream, std::uint64_t at, const std::string& bytes);

}  // namespace quelp::tags
