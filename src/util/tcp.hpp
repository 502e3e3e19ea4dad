// A minimal loopback TCP listener for servers whose bytes on the wire are fixed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quelp::tcp {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // One read of at most `max` bytes, waiting at most `timeout`. Empty on error,
  // time-out or end of stream.
  std::string read_some(std::size_t max, std::chrono::milliseconds timeout);
  // Writes everything; false on error.
  bool write_all(std::string_view bytes);

 private:
  int fd_ = -1;
};

// Binds 127.0.0.1 on `port` (0: the system chooses) and listens.
Result<Socket> listen_loopback(std::uint16_t port = 0);
// The port a listening socket is bound to.
Result<std::uint16_t> local_port(const Socket& s);
// Waits for the next connection; an empty socket on failure (errno says why).
// With `nonblocking` the new socket never blocks its reads and writes.
Socket accept(const Socket& listener, bool nonblocking = false);

}  // namespace quelp::tcp
