/*
 * Sends a request through libcurl and blocks until the answer is in. send checks the address, sets
 * the thread's handle up from scratch and lets on_data gather the body in a Sink on its own stack.
 * A status such as 404 is still a Reply; an Error means that no complete answer came.
 */
#include "youtube/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "youtube/youtube_config.hpp"

namespace quelp::youtube::http {
namespace {

struct Sink {
  std::string body;
  bool over = false;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than given makes it abort
// the transfer, and `over` tells that abort from a network failure.
size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t bytes = size * n;
  if (sink->body.size() + bytes > kBodyCap) {
    sink->over = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Plain HTTP only to the local fake provider of a test build.
bool allowed(const std::string& url) {
  if (url.starts_with("https://")) return true;
#if QUELP_TEST_YOUTUBE_ENV
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/");
#else
  return false;
#endif
}

// One handle per thread, kept between requests so that a load's pages and
// duration requests reuse the connection instead of opening one each.
struct Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::expected<Reply, Error> send(const Request& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!allowed(request.url)) return std::unexpected(Error{false, "unsupported address"});
  // The reset below clears the last request's options, among them the pointer to a Sink that is
  // gone, but keeps open connections.
  thread_local Handle handle;
  if (!handle.curl)
    handle.curl = curl_easy_init();
  else
    curl_easy_reset(handle.curl);
  CURL* curl = handle.curl;
  if (!curl) return std::unexpected(Error{false, "no HTTP client"});
  Sink sink;
  curl_slist* headers = nullptr;
  for (auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeout_s);
  // Refuses a body whose declared length is too big; on_data covers one sent without a length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyCap));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quelp");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the form has to stay unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.form.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.form.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  Reply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  // Checked before `rc`, where an abort by on_data shows as a plain write error.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(Error{true, "odpowiedź większa niż 4 MiB"});
  if (rc != CURLE_OK) return std::unexpected(Error{false, curl_easy_strerror(rc)});
  reply.body = std::move(sink.body);
  return reply;
}

std::string failure_text(const Error& e) { return (e.too_large ? "zła odpowiedź: " : "brak połączenia: ") + e.detail; }

}  // namespace quelp::youtube::http
