/*
 * Runs one libcurl GET and gathers the body in a Transfer that perform() shares with both
 * callbacks. on_header sees the status and header lines first and can stop the transfer on the
 * declared length; on_body then holds the limit against the bytes that really arrive. Either one
 * stops libcurl by returning 0 and sets too_large beforehand, so perform() can tell its own abort
 * from a network failure. The two public overloads differ only in the form of the address.
 */
#include "net/download.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

namespace quelp::net {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t limit = 0;
  std::string body;
  bool too_large = false;
  // Only a note about the current header block; it turns into too_large when that block ends with
  // a 2xx status.
  bool declared_too_large = false;
};

// Only `line` is folded to lower case, so `name` must be given in lower case.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != name[i]) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->declared_too_large = false;  // a new reply (after 100 Continue)
  } else if (iequals_prefix(line, "content-length:")) {
    // An unreadable value is ignored; the read limit still holds.
    auto v = trim_ows(line.substr(15));
    std::uint64_t declared = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
    // The whole value has to parse: "12abc", an empty value or a number past 64 bits leaves the
    // flag as it was. A length equal to the limit is accepted.
    if (ec == std::errc() && p == v.data() + v.size() && declared > t->limit) t->declared_too_large = true;
  } else if (trim_ows(line).empty()) {
    // The blank line closes a header block, so the status and any declared length are both known
    // by now.
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Error replies are left to the status check; a too large body is never read.
    if (code >= 200 && code < 300 && t->declared_too_large) {
      t->too_large = true;
      return 0;
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // One byte past the limit is enough to prove the body too large. With a limit of 10 and 8 bytes
  // held, room is 3: a chunk of 2 is accepted, a chunk of 3 fits but trips the later check at 11,
  // and a chunk of 4 is cut to 3.
  std::uint64_t room = t->limit + 1 - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  if (t->body.size() > t->limit) {
    t->too_large = true;
    return 0;
  }
  return len;
}

}  // namespace

namespace {

std::expected<std::string, DownloadError> perform(const std::string* url, CURLU* parsed, std::uint64_t limit,
                                                  const Catalogue& settings) {
  static std::once_flag init;
  // libcurl's global setup has to be finished before a handle is used; call_once makes concurrent
  // first downloads wait for it.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(DownloadError{DownloadError::Failed, "curl_easy_init failed"});
  Transfer t;
  t.curl = curl.get();
  t.limit = limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  // A parsed address goes to the transfer as it was checked, never as new text.
  if (parsed) curl_easy_setopt(c, CURLOPT_CURLU, parsed);
  else curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, settings.timeout_s);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Makes a status of 400 or more fail inside curl_easy_perform. A 3xx still returns CURLE_OK,
  // since redirects are not followed, and is caught by the status check at the end.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quelp/0.9.0");

  CURLcode rc = curl_easy_perform(c);
  // Comes before the rc check: a callback that returns 0 surfaces as a write error, which would
  // otherwise be reported as Failed.
  if (t.too_large) return std::unexpected(DownloadError{DownloadError::TooLarge, {}});
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(DownloadError{DownloadError::Failed, why});
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code >= 300)
    return std::unexpected(DownloadError{DownloadError::Failed, "the server answered HTTP " + std::to_string(code)});
  return std::move(t.body);
}

}  // namespace

std::expected<std::string, DownloadError> download(const std::string& url, std::uint64_t limit,
                                                   const Catalogue& settings) {
  return perform(&url, nullptr, limit, settings);
}

// The caller keeps ownership of `url` and must keep it alive until this returns.
std::expected<std::string, DownloadError> download(CURLU* url, std::uint64_t limit, const Catalogue& settings) {
  return perform(nullptr, url, limit, settings);
}

}  // namespace quelp::net
