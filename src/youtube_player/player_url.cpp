#include "youtube_player/player_url.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "shell/assets.hpp"
#include "util/tcp.hpp"
#include "util/threads.hpp"
#include "youtube/youtube.hpp"

#ifndef QUELP_SITE_URL
#define QUELP_SITE_URL ""
#endif

namespace quelp::youtube_player {
namespace {

using Clock = std::chrono::steady_clock;

// A JSON string that is also safe inside a script element.
std::string script_literal(const std::string& value) {
  std::string out;
  for (char c : nlohmann::json(value).dump()) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// Connections are served side by side from one thread, so that a client that is
// slow to send its request (or never does) holds only itself, never the page from
// the next one. Each gets the same bounded steps: the request head is read (at most
// kHeadLimit bytes, kReadTimeout) and not looked at, the reply is written, the
// write side is shut and what the client still sends is drained, so that a long
// request sees the page instead of a reset.
class Bridge {
 public:
  Bridge(std::shared_ptr<tcp::Socket> listener, std::shared_ptr<const std::string> reply)
      : listener_(std::move(listener)), reply_(std::move(reply)) {
    // Accepting goes on until no connection waits; that must not block.
    int flags = ::fcntl(listener_->fd(), F_GETFL);
    if (flags >= 0) ::fcntl(listener_->fd(), F_SETFL, flags | O_NONBLOCK);
  }

  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    for (;;) {
      auto now = Clock::now();
      const bool accepting = connections_.size() < kConnectionLimit && now >= accept_pause_until_;
      fds.assign(1, pollfd{listener_->fd(), short(accepting ? POLLIN : 0), 0});
      // At the limit the listener waits for a connection to finish, not for a time.
      auto wake = now < accept_pause_until_ ? accept_pause_until_ : Clock::time_point::max();
      for (auto& c : connections_) {
        fds.push_back({c.socket.fd(), short(c.phase == Phase::Writing ? POLLOUT : POLLIN), 0});
        wake = std::min(wake, c.deadline);
      }
      int timeout = -1;
      if (wake != Clock::time_point::max())
        timeout = int(std::clamp<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1, 0, 60'000));
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      now = Clock::now();
      // From the back, so that erasing leaves the entries still to visit in place.
      for (std::size_t i = connections_.size(); i-- > 0;) {
        auto& c = connections_[i];
        if ((fds[i + 1].revents || now >= c.deadline) && !advance(c, now))
          connections_.erase(connections_.begin() + std::ptrdiff_t(i));
      }
      if (fds[0].revents & POLLIN) accept_waiting(now);
    }
  }

 private:
  enum class Phase { Reading, Writing, Draining };
  struct Connection {
    tcp::Socket socket;
    Phase phase = Phase::Reading;
    Clock::time_point deadline;
    std::size_t received = 0;  // of the head while reading, drained bytes after
    std::size_t sent = 0;
    std::string tail;          // the head's last bytes, to find its end across reads
  };

  void accept_waiting(Clock::time_point now) {
    while (connections_.size() < kConnectionLimit) {
      tcp::Socket client = tcp::accept(*listener_, true);
      if (client) {
        Connection c{std::move(client)};
        c.deadline = now + kReadTimeout;
        connections_.push_back(std::move(c));
        continue;
      }
      // Out of descriptors, say: try again a little later instead of spinning.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
        accept_pause_until_ = now + std::chrono::milliseconds(10);
      return;
    }
  }

  // Takes the connection as far as it can go now; false once it is done with.
  bool advance(Connection& c, Clock::time_point now) {
    const int fd = c.socket.fd();
    char buf[2048];
    if (c.phase == Phase::Reading) {
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.received += std::size_t(n);
          c.tail.append(buf, std::size_t(n));
          bool whole = c.tail.find("\r\n\r\n") != std::string::npos;
          c.tail.erase(0, c.tail.size() > 3 ? c.tail.size() - 3 : 0);
          if (whole || c.received >= kHeadLimit) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < c.deadline) return true;
        break;  // the end, an error or out of time: the page all the same
      }
      c.phase = Phase::Writing;
      c.deadline = now + kReadTimeout;
    }
    if (c.phase == Phase::Writing) {
      const std::string& reply = *reply_;
      while (c.sent < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + c.sent, reply.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += std::size_t(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < c.deadline) return true;
        return false;
      }
      ::shutdown(fd, SHUT_WR);
      c.phase = Phase::Draining;
      c.deadline = now + kDrainTime;
      c.received = 0;
    }
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.received += std::size_t(n);
        if (c.received >= kDrainLimit) return false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < c.deadline;
    }
  }

  std::shared_ptr<tcp::Socket> listener_;
  std::shared_ptr<const std::string> reply_;
  std::vector<Connection> connections_;
  Clock::time_point accept_pause_until_{};
};

}  // namespace

std::string player_page(const std::string& iframe_host, const std::string& widget_referrer) {
  std::string page;
  if (const auto* a = shell::find_asset("/youtube-player.html"))
    if (auto bytes = shell::asset_bytes(*a)) page = *bytes;
  replace_all(page, "QUELP_IFRAME_HOST", script_literal(iframe_host));
  replace_all(page, "QUELP_WIDGET_REFERRER", script_literal(widget_referrer));
  return page;
}

std::string bridge_reply(const std::string& page) {
  return fmt::format(
             "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
             "Referrer-Policy: strict-origin-when-cross-origin\r\nCache-Control: no-store\r\n"
             "Connection: close\r\n\r\n",
             page.size()) +
         page;
}

std::string bridge_reply() { return bridge_reply(player_page(youtube::settings().iframe_host, QUELP_SITE_URL)); }

Result<PlayerUrl> PlayerUrl::start() {
  auto listener = tcp::listen_loopback(0);
  if (!listener) return fail("nie mogę uruchomić mostu YouTube: " + listener.error());
  auto port = tcp::local_port(*listener);
  if (!port) return fail("nie mogę odczytać adresu mostu YouTube: " + port.error());
  auto shared = std::make_shared<tcp::Socket>(std::move(*listener));
  auto reply = std::make_shared<const std::string>(bridge_reply());
  bool started = spawn_detached("youtube-player", [shared, reply] { Bridge(shared, reply).run(); });
  if (!started) return fail("nie mogę uruchomić wątku mostu YouTube: nie można utworzyć wątku");
  return PlayerUrl{fmt::format("http://127.0.0.1:{}/", *port)};
}

}  // namespace quelp::youtube_player
