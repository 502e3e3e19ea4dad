// One HTTPS GET into memory, bounded in time and size. Shared by the add-on and
// skin installers, which word the failures themselves. Blocking; any thread but
// the GUI thread.
//
// HTTPS only, the peer and its name verified, no redirects followed (a reply
// outside 2xx is a failure), no Accept-Encoding, one time-out for the whole
// request plus a connect time-out. A `content-length` above the limit is refused
// before the body is read; the body is cut at limit + 1 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "net/catalogue.hpp"

typedef struct Curl_URL CURLU;

namespace quelp::net {

struct DownloadError {
  enum Kind { Failed, TooLarge } kind;
  std::string detail;  // the client's description (Failed)
};

std::expected<std::string, DownloadError> download(const std::string& url, std::uint64_t limit,
                                                   const Catalogue& settings);
// The same for an address already parsed and checked by the caller.
std::expected<std::string, DownloadError> download(CURLU* url, std::uint64_t limit, const Catalogue& settings);

}  // namespace quelp::net
