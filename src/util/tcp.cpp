/*
 * Wraps IPv4 stream sockets in an owning handle and opens listeners on the loopback address. A
 * server calls `listen_loopback`, asks `local_port` for the number when it passed port 0, then
 * takes connections with `accept`. Calls interrupted by a signal are repeated rather than reported
 * as failures.
 */
#include "util/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelp::tcp {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Socket::read_some(std::size_t max, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, int(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return {};
  std::string buf(max, '\0');
  ssize_t n;
  do {
    n = ::recv(fd_, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  buf.resize(std::size_t(n));
  return buf;
}

bool Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A peer that has closed gives an error here; without MSG_NOSIGNAL the SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // `send` may take only a part: with 10 bytes given and 4 taken, the next round sends the other
    // 6.
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

Result<Socket> listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // Owns the descriptor from here on, so the error returns below close it.
  Socket s(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail(std::strerror(errno));
  if (::listen(fd, 16) < 0) return fail(std::strerror(errno));
  return s;
}

Result<std::uint16_t> local_port(const Socket& s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) return fail(std::strerror(errno));
  return ntohs(addr.sin_port);
}

Socket accept(const Socket& listener, bool nonblocking) {
  int fd;
  do {
    fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  // A failed accept leaves -1 in `fd`, which makes the returned socket test false.
  return Socket(fd);
}

}  // namespace quelp::tcp
