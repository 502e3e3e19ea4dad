// The account's HTTP requests on libcurl: bounded in time and size, no redirects
// followed, verbose output off so that no header or body reaches a log. HTTPS;
// a test build also speaks plain HTTP to 127.0.0.1 (the local fake provider).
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

struct Error {
  bool too_large = false;  // the body passed kBodyCap
  std::string detail;      // the client's description; never the request's body or headers
};

std::expected<Reply, Error> send(const Request& request);

// The user's text of a failed request: "brak połączenia: {}", or "zła odpowiedź:
// {}" for a body past the cap.
std::string failure_text(const Error& e);

}  // namespace quelp::youtube::http
