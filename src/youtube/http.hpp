// The account's HTTP requests on libcurl: bounded in time and size, no redirects
// followed, verbose output off so that no header or body reaches a log. HTTPS,
// or plain HTTP to 127.0.0.1 only (the local fake provider of the tests).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quelp::youtube::http {

inline constexpr std::uint64_t kBodyCap = 4u << 20;

struct Request {
  std::string url;
  std::vector<std::string> headers;
  std::string form;  // POST body; empty with `post` false
  bool post = false;
  long connect_timeout_s = 10;
  long timeout_s = 30;
};

struct Reply {
  long status = 0;
  std::string body;
};

// A transport failure answers the client's description; it never holds the
// request's body or headers.
std::expected<Reply, std::string> send(const Request& request);

}  // namespace quelp::youtube::http
