// The lookup: tags, sidecar files, the disk cache and LRCLIB, and the command.
#include <curl/curl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sodium.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "lyrics/lyrics.hpp"
#include "lyrics/lyrics_config.hpp"
#include "lyrics/reply.hpp"
#include "playlist/playlist.hpp"
#include "state/save.hpp"
#include "tags/tags.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"

namespace quelp::lyrics {
namespace {

constexpr const char* kTarget = "quelp_lib::lyrics";

// Two digits per byte, the high half first, so the byte 0x2f gives "2f".
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Read once by service(). The environment override is compiled in for test builds alone and must
// pass accepted_origin. That check tolerates trailing slashes, so they are stripped here:
// ask_lrclib appends "/api/get" straight to the origin.
Service load_service() {
  Service s;
  s.origin = QUELP_BUILD_LRCLIB_ORIGIN;
#if QUELP_TEST_LYRICS_ENV
  if (const char* v = std::getenv("QUELP_TEST_LRCLIB_ORIGIN"); v && accepted_origin(v)) s.origin = v;
#endif
  while (!s.origin.empty() && s.origin.back() == '/') s.origin.pop_back();
  s.user_agent = user_agent(QUELP_BUILD_MAKER_SITE, QUELP_BUILD_MAKER_EMAIL);
  return s;
}

// ---- the request ----

struct Reply {
  LrclibResponse body;
};
// Status 404, a normal answer and not a failure: resolve_once turns it into a "not-found" document
// or the local plain text.
struct NotFound {};
struct RateLimited {
  std::optional<std::string> retry_after;
};
// `reason` is what the page shows; `detail`, the client's or the reader's own words,
// goes to the log only.
struct Failed {
  std::string reason;
  std::string detail;
};
// An answer did arrive, but it is over the size cap or read_reply refused it. Failed covers
// transport errors and unexpected statuses.
struct Unreadable {
  std::string reason;
  std::string detail;
};
// The lock on last_request could not be had, so the request had no way to take its turn.
struct QueueDead {};
// The wanted() check said no before anything was sent.
struct Dropped {};
using Outcome = std::variant<Reply, NotFound, RateLimited, Failed, Unreadable, QueueDead, Dropped>;

// A transport failure in a few words the user can act on.
std::string transport_reason(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "nie znaleziono serwera";
    case CURLE_COULDNT_CONNECT:
      return "brak połączenia z serwerem";
    case CURLE_OPERATION_TIMEDOUT:
      return "serwer nie odpowiedział na czas";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
      return "nie udało się nawiązać bezpiecznego połączenia";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "połączenie zostało przerwane";
    default:
      return curl_easy_strerror(rc);
  }
}

// The JSON reader's exceptions ("[json.exception.parse_error.101] parse error at
// line 1, …") are for the log; the reply's own shape errors are short already.
std::string reply_reason(const std::string& detail) {
  if (detail.starts_with("[json.exception.parse_error.")) return "odpowiedź nie jest poprawnym JSON-em";
  if (detail.starts_with("[json.exception.")) return "odpowiedź ma nieoczekiwaną postać";
  return detail;
}

// What the two curl callbacks share during one request. They need the handle to ask for the status
// code, and too_large lets ask_lrclib tell its own abort from a network failure.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  std::optional<std::string> retry_after;
  bool too_large = false;
};

// Can be asked from inside the callbacks, since curl knows the code as soon as the status line has
// been read.
bool success(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code >= 200 && code < 300;
}

// Curl calls this once per header line. Any return value other than the byte count it was given
// aborts the transfer, so lines of no interest must still return the full size.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  // The status line and the blank line that closes the headers usually end here.
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive, and HTTP/2 sends them in lower case.
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  if (name == "retry-after") t.retry_after = std::string(value);
  if (name == "content-length" && success(t.curl)) {
    // An announced body above the cap ends the transfer before it starts.
    std::uint64_t length = 0;
    // An empty or non-numeric length is ignored; the cap in on_body still holds for such a reply.
    bool digits = !value.empty();
    for (char ch : value) {
      if (ch < '0' || ch > '9') {
        digits = false;
        break;
      }
      // Adding stops once the value is past the cap, so a long run of digits cannot overflow:
      // "99999999999" stays at 9999999 after seven digits. The loop still goes on to check the
      // remaining characters.
      if (length <= kMaxReplyBytes) length = length * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (digits && length > kMaxReplyBytes) {
      t.too_large = true;
      return 0;
    }
  }
  return size * count;
}

// Enforces the cap on the bytes that really arrive, which matters when no length was announced.
// The size is checked before the append, so the body never grows past kMaxReplyBytes; a body of
// exactly that size passes.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A failure status is decided by its code; its body is not needed.
  if (!success(t.curl)) return n;
  if (t.body.size() + n > kMaxReplyBytes) {
    t.too_large = true;
    // A short count makes curl stop with a write error, which ask_lrclib recognises by too_large.
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// Percent-encodes one query value. Given a length of 0, curl measures the text with strlen, which
// works for an empty string because std::string data ends in a zero byte. A null result becomes an
// empty value.
std::string escaped(CURL* c, const std::string& s) {
  char* e = curl_easy_escape(c, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// Sends one request and sorts what happens into an Outcome. The lock taken here is held until the
// function returns, through the spacing and the whole transfer, which is what makes the requests
// go one at a time.
Outcome ask_lrclib(const Context& ctx, const std::string& title, const std::string& artist, const std::string& album,
                   const std::string& duration) {
  const auto unwanted = [&] { return ctx.wanted && !ctx.wanted(); };
  // A lookup that is already out of date leaves without joining the queue.
  if (unwanted()) return Dropped{};
  auto lock = ctx.state.last_request.lock();
  if (!lock) return QueueDead{};
  // The track may have changed while this lookup waited for its turn, or for the spacing.
  if (unwanted()) return Dropped{};
  const auto now = std::chrono::steady_clock::now();
  // Spacing counts from the start of the previous request. If that was 120 ms ago, this one sleeps
  // 230 ms; if the previous transfer took longer than 350 ms, there is no wait. Before the first
  // request the time is empty and the check is skipped.
  if (*lock && now - **lock < kRequestSpacing) {
    std::this_thread::sleep_for(kRequestSpacing - (now - **lock));
    // Leaving here keeps the old start time, since no request was sent and the next lookup owes no
    // extra wait.
    if (unwanted()) return Dropped{};
  }
  *lock = std::chrono::steady_clock::now();

  // The global set-up must come before the first handle and run once in the process, whichever
  // worker thread gets here first.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Failed{"nie mogę przygotować klienta HTTP", ""};
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  std::string url = ctx.service.origin + "/api/get?track_name=" + escaped(c, title) + "&artist_name=" +
                    escaped(c, artist) + "&album_name=" + escaped(c, album) + "&duration=" + escaped(c, duration);
  const bool plain_http = ctx.service.origin.starts_with("http://");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Pins the transfer to the scheme of the configured origin.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain_http ? "http" : "https");
  // Redirects are not followed, so a 3xx status comes out below as Failed with its number.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ctx.service.timeout_ms);
  // Lookups run on worker threads, where curl's use of signals for timeouts would affect the whole
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Keeps a request to the loopback test server away from a proxy set in the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, plain_http ? "127.0.0.1" : "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, ctx.service.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // Must come before the check of rc: an abort by the callbacks also sets rc, and would be
  // reported as a transport failure.
  if (t.too_large) return Unreadable{"odpowiedź jest większa niż 4 MiB", ""};
  // The buffer starts zeroed, so an empty first byte means curl left no words of its own for the
  // log.
  if (rc != CURLE_OK) return Failed{transport_reason(rc), errbuf[0] ? std::string(errbuf) : ""};
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code < 300) {
    auto body = read_reply(t.body);
    if (!body) return Unreadable{reply_reason(body.error()), body.error()};
    return Reply{std::move(*body)};
  }
  if (code == 404) return NotFound{};
  if (code == 429) return RateLimited{t.retry_after};
  return Failed{fmt::format("status HTTP {}", code), ""};
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Tries the track's own path with each extension in turn: "song.flac" looks for "song.lrc", then
// "song.LRC", "song.srt" and "song.SRT". A candidate that is absent, too large or not valid UTF-8
// is passed over.
std::optional<Document> sidecar(const std::string& path, const std::string& artist, const std::string& title) {
  constexpr std::array<std::string_view, 4> kExtensions = {"lrc", "LRC", "srt", "SRT"};
  for (auto ext : kExtensions) {
    auto candidate = std::filesystem::path(path).replace_extension(ext).string();
    auto text = read_text_bounded(candidate, kMaxSidecarBytes);
    if (!text) continue;
    // The first file that reads is the only one used, whatever it gives.
    if (ext == "lrc" || ext == "LRC") return parsed(*text, "file", path, artist, title);
    auto lines = parse_srt(*text);
    // A subtitle file without a usable cue counts as no sidecar at all.
    if (lines.empty()) return std::nullopt;
    Document d;
    d.track_key = path;
    d.artist = artist;
    d.title = title;
    d.lines = std::move(lines);
    d.synced = true;
    d.source = "file";
    d.status = "ok";
    return d;
  }
  return std::nullopt;
}

}  // namespace

// The static is built on the first call, once even with several threads, so a later change of the
// environment has no effect.
const Service& service() {
  static const Service s = load_service();
  return s;
}

bool accepted_origin(std::string_view origin) {
  if (origin.starts_with("https://")) {
    auto host = origin.substr(8);
    while (host.ends_with('/')) host.remove_suffix(1);
    return !host.empty() && host.find_first_of("/?#@ \t\r\n") == std::string_view::npos;
  }
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!origin.starts_with(kLoopback)) return false;
  auto port = origin.substr(kLoopback.size());
  while (port.ends_with('/')) port.remove_suffix(1);
  // Five digits at most keep atoi within int; a value such as 99999 is then refused by the range
  // check.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  int n = std::atoi(std::string(port).c_str());
  return n > 0 && n < 65536;
}

std::string user_agent(std::string_view site, std::string_view email) {
  return fmt::format("Quelp/0.9.0 ({}; {})", site, email);
}

// GLib's lower-casing needs valid UTF-8, so other bytes take the first branch, which changes A to
// Z and nothing else.
std::string lower(std::string_view s) {
  if (!names::valid_utf8(s)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out = l ? l : "";
  g_free(l);
  return out;
}

// 212.5 gives "212" and 213.5 gives "214". The cache key, the request and the key of a shared
// lookup all use this text, so they agree on what counts as the same duration.
std::string whole_seconds(double duration) {
  // The default rounding mode sends an exact half to the even neighbour.
  return fmt::format("{:.0f}", std::nearbyint(duration));
}

// The zero bytes keep the fields apart: artist "ab" with title "c" must not hash like "a" with
// "bc". Any change to the order, trimming or rounding gives new names, and the files already
// cached are no longer found.
std::string cache_key(std::string_view artist, std::string_view title, std::string_view album, double duration) {
  std::string bytes = lower(trim(artist));
  bytes.push_back('\0');
  bytes += lower(trim(title));
  bytes.push_back('\0');
  bytes += lower(trim(album));
  bytes.push_back('\0');
  bytes += whole_seconds(duration);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex(digest, sizeof digest);
}

// No folder is not an error for the lookup, which then runs without a cache.
std::optional<std::filesystem::path> cache_dir(const std::filesystem::path& cache_root) {
  if (cache_root.empty()) return std::nullopt;
  auto dir = cache_root / "lyrics";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

void save_cache(const std::filesystem::path& dir, std::string_view key, std::string_view extension,
                std::string_view text) {
  auto path = dir / (std::string(key) + "." + std::string(extension));
  // A failed write stays here, because the caller already holds the text and can still show it.
  if (auto st = state::write_atomically(path, text, false, true); !st)
    QLOG_WARN(kTarget, "nie mogę zapisać cache tekstu {}: {}", path.string(), st.error());
}

// A file in another encoding is refused whole, so a sidecar that is not UTF-8 is treated like a
// missing one.
std::optional<std::string> read_text_bounded(const std::string& path, std::uint64_t limit) {
  auto text = files::read_small_file(path, limit);
  if (!text || !names::valid_utf8(*text)) return std::nullopt;
  return text;
}

namespace {

// One full lookup, without sharing. A synced local text ends it early; a plain one becomes the
// fallback, which later stands in for a status document and for most failures of the service.
Result<Document> resolve_once(const Context& ctx, const std::string& path, double duration) {
  auto tags = tags::read(path);
  const std::string artist(trim(tags.artist)), title(trim(tags.title)), album(trim(tags.album));

  std::optional<Document> embedded;
  if (auto text = tags::lyrics(path)) embedded = parsed(*text, "embedded", path, artist, title);
  auto file = sidecar(path, artist, title);
  // A synced tag beats a synced sidecar, and a synced sidecar beats a plain tag. When both are
  // plain, the tag is the fallback.
  if (embedded && embedded->synced) return *embedded;
  if (file && file->synced) return *file;
  std::optional<Document> fallback = embedded ? embedded : file;
  // A plain local text is worth more than a status, so the status shows only when there is no
  // fallback.
  auto or_status = [&](const char* status) -> Document {
    return fallback ? *fallback : Document::empty(status, path, artist, title);
  };

  // The cache key and the request need all four values. Writing the test as !(duration > 0) also
  // catches NaN, which a plain <= 0 would let through.
  if (artist.empty() || title.empty() || album.empty() || !(duration > 0) || !std::isfinite(duration))
    return or_status("missing-tags");

  const std::string key = cache_key(artist, title, album, duration);
  if (ctx.cache) {
    // The synced form is tried first. A cached file that parses to nothing does not end the
    // search: the other form and then the service are still asked.
    for (const char* ext : {"lrc", "txt"}) {
      auto text = read_text_bounded((*ctx.cache / (key + "." + ext)).string(), kMaxReplyBytes);
      if (!text) continue;
      if (auto doc = parsed(*text, "lrclib", path, artist, title)) return *doc;
    }
  }

  Outcome outcome = ask_lrclib(ctx, title, artist, album, whole_seconds(duration));
  if (std::holds_alternative<QueueDead>(outcome)) return fail("kolejka LRCLIB jest niedostępna");
  if (std::holds_alternative<Dropped>(outcome)) return fallback ? Result<Document>(*fallback) : fail(kDropped);
  if (auto* r = std::get_if<Reply>(&outcome)) {
    const auto& body = r->body;
    // Tested before the texts, and nothing is cached for it.
    if (body.instrumental) return or_status("instrumental");
    // A text is saved before it is parsed, so one that parses to nothing is
    // still kept; a synced text that gives nothing falls through to the plain.
    if (body.synced && !blank(*body.synced)) {
      if (ctx.cache) save_cache(*ctx.cache, key, "lrc", *body.synced);
      if (auto doc = parsed(*body.synced, "lrclib", path, artist, title)) return *doc;
    }
    if (body.plain && !blank(*body.plain)) {
      if (ctx.cache) save_cache(*ctx.cache, key, "txt", *body.plain);
      if (auto doc = parsed(*body.plain, "lrclib", path, artist, title)) return *doc;
    }
    return or_status("not-found");
  }
  if (std::holds_alternative<NotFound>(outcome)) return or_status("not-found");
  // What remains is a failed request, and a plain local text hides it without a log entry.
  if (fallback) return *fallback;
  if (auto* r = std::get_if<RateLimited>(&outcome))
    return fail(fmt::format("LRCLIB ograniczył liczbę zapytań — spróbuj za {} s", r->retry_after.value_or("kilka")));
  if (auto* f = std::get_if<Failed>(&outcome)) {
    if (!f->detail.empty()) QLOG_WARN(kTarget, "zapytanie do LRCLIB nie powiodło się: {}", f->detail);
    return fail(fmt::format("nie mogę pobrać tekstu z LRCLIB: {}", f->reason));
  }
  // The one alternative left, so std::get cannot throw here.
  const auto& u = std::get<Unreadable>(outcome);
  // reply_reason returns short details unchanged; those are already in the answer and need no
  // second copy in the log.
  if (!u.detail.empty() && u.detail != u.reason) QLOG_WARN(kTarget, "nie rozumiem odpowiedzi LRCLIB: {}", u.detail);
  return fail(fmt::format("nie rozumiem odpowiedzi LRCLIB: {}", u.reason));
}

}  // namespace

// The first caller for a key registers a future and does the work; callers that find the key wait
// for that future. The mutex guards just the map and is never held during a lookup.
Result<Document> resolve(const Context& ctx, const std::string& path, double duration) {
  // Quick track changes can ask for the same track several times at once.
  const std::string key = path + '\0' + whole_seconds(duration);
  std::promise<Result<Document>> mine;
  std::shared_future<Result<Document>> shared;
  {
    std::lock_guard lock(ctx.state.flights_mutex);
    if (auto it = ctx.state.flights.find(key); it != ctx.state.flights.end()) {
      // The copy keeps the shared result alive after the first caller erases the map entry.
      shared = it->second;
    } else {
      ctx.state.flights.emplace(key, mine.get_future().share());
    }
  }
  // Waits outside the mutex, and rethrows if the shared run threw.
  if (shared.valid()) return shared.get();
  const auto done = [&] {
    std::lock_guard lock(ctx.state.flights_mutex);
    ctx.state.flights.erase(key);
  };
  try {
    auto result = resolve_once(ctx, path, duration);
    // The entry goes before the result is published. Results are not kept in the map, so a lookup
    // that comes later starts afresh and can succeed where this one failed.
    done();
    mine.set_value(result);
    return result;
  } catch (...) {
    done();
    // Waiting callers receive the original exception; without this they would get a broken
    // promise.
    mine.set_exception(std::current_exception());
    throw;
  }
}

Result<Document> resolve(shell::App& app, const std::string& path, double duration) {
  Context ctx{app.state<Lyrics>(), cache_dir(app.dirs().cache), service()};
  // Wanted while it is still the queue's current entry.
  ctx.wanted = [&queue = app.state<playlist::Playlist>(), &path] {
    // If the queue gives no answer, the track counts as unwanted and no request is sent.
    return queue.guarded()
        .with([&](const playlist::Inner& q) {
          return q.current && *q.current < q.entries.size() && q.entries[*q.current].path == path;
        })
        .value_or(false);
  };
  return resolve(ctx, path, duration);
}

// An empty queue and a YouTube entry are answered at once. A local file goes to the blocking pool,
// since its lookup reads the disk and may wait for the network.
void register_commands(ipc::Registry& r) {
  r.async("lyrics_current", [](ipc::Call& c) {
    auto view = c.app.state<playlist::Playlist>().view();
    if (!view.current || *view.current >= view.entries.size()) {
      c.respond(to_json(Document::empty("empty", "", "", "")));
      return;
    }
    // A copy, so the pool's task does not depend on the queue or on this call's view.
    const auto entry = view.entries[*view.current];
    if (entry.source == playlist::Source::Youtube) {
      c.respond(to_json(Document::empty("youtube", entry.path, "", entry.title)));
      return;
    }
    c.blocking([&app = c.app, entry]() -> ipc::Answer {
      // An exception becomes an error answer here, including one rethrown from a lookup shared
      // with another call.
      try {
        auto doc = resolve(app, entry.path, entry.duration);
        if (!doc) return fail(doc.error());
        return to_json(*doc);
      } catch (const std::exception& e) {
        return fail(fmt::format("pobieranie tekstu zostało przerwane: {}", e.what()));
      } catch (...) {
        return fail("pobieranie tekstu zostało przerwane: nieznany błąd");
      }
    });
  });
}

}  // namespace quelp::lyrics
