/*
 * Signs the account in through the browser and supplies access tokens afterwards. connect claims
 * the busy flag and starts a worker; run_login listens on a loopback port, opens the consent page,
 * waits for the browser to come back with a code and trades it through post_form for tokens. Those
 * live in the shared Youtube state, where access_token finds them and renews a stale one for Data
 * API requests. Callers serves the connections of the wait, and the text helpers encode, decode
 * and check what passes between program, browser and provider.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "quelp_shared/json.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"
#include "util/tcp.hpp"
#include "util/threads.hpp"
#include "youtube/http.hpp"
#include "youtube/internal.hpp"
#include "youtube/youtube.hpp"

namespace quelp::youtube {

using Clock = std::chrono::steady_clock;

void spawn(std::function<void()> work) {
  if (!spawn_detached("", std::move(work))) {
    QLOG_ERROR(kTarget, "nie mogę uruchomić wątku");
    std::abort();
  }
}

// ---- text ----

std::string escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep the shift below an index from 0 to 15. A space becomes %20, and ż, bytes
  // C5 BC, becomes %C5%BC.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid sequences become U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the length: 0xC5 starts 2 bytes, 0xE2 3, 0xF0 4. A continuation byte, or
    // another that cannot lead, gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    if (ok && len > 1) {
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len && ok; ++k) {
        unsigned char d = s[i + k];
        if ((d & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      if (ok) {
        // The least value that needs each length. C0 80 decodes to 0, below 0x80, and is refused
        // as overlong; surrogates and values above 0x10FFFF are refused too.
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Skips one byte, not `len`, so a good character right after a broken lead byte is kept.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool is_utf8(std::string_view s) { return valid_utf8(s) == s; }

std::string base64url(const unsigned char* bytes, std::size_t n) {
  // The macro counts the closing NUL that sodium writes: 32 bytes take 44 characters here, and the
  // resize leaves 43.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// `page` shows text that came with the redirect, such as its error; escaped, it cannot act as
// markup.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Decodes form encoding: "a+b%20c" gives "a b c". A % without two hex digits after it stays as it
// is. UTF-8 is checked last, since one character may be spread over several escapes.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return valid_utf8(out);
}

// 32 random bytes as 43 URL-safe characters, the least length PKCE allows for a verifier.
// sodium_init may be called repeatedly; only a negative result is a failure.
std::string nonce() {
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return base64url(bytes, sizeof bytes);
}

// The S256 challenge of PKCE: the browser's URL carries this hash, and the verifier goes out only
// with the code exchange, where the provider hashes it and compares.
std::string challenge(std::string_view verifier) {
  if (sodium_init() < 0) std::abort();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

std::string page(std::string_view heading, std::string_view message) {
  std::string body = fmt::format(
      "<!doctype html><html lang=\"pl\"><head><meta "
      "charset=\"utf-8\"><title>Quelp</title></head>"
      "<body style=\"background:#0a0f0a;color:#3ceb3c;font:16px/1.6 "
      "monospace;display:grid;"
      "place-items:center;height:100vh;margin:0\"><div "
      "style=\"text-align:center\">"
      "<h1 style=\"font-size:22px\">{}</h1><p>{}</p></div></body></html>",
      html_escape(heading), html_escape(message));
  // Content-Length counts bytes, as size() does, so the body is built first. Failure pages go out
  // with status 200 too.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; "
      "charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// Prefers error_description to error. The Data API sends `error` as an object, not a string, so
// the text then has just the status.
std::string reason(long status, std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return fmt::format("Google odmówił ({})", status);
  const Json* member = nullptr;
  if (doc->is_object()) {
    if (auto it = doc->find("error_description"); it != doc->end())
      member = &*it;
    else if (auto e = doc->find("error"); e != doc->end())
      member = &*e;
  }
  if (member && member->is_string()) return fmt::format("Google odmówił ({}): {}", status, member->get<std::string>());
  return fmt::format("Google odmówił ({})", status);
}

// True when the provider refused the grant. post_form sets the code; the text is searched as well,
// since `reason` puts the error's name there when no description came.
bool expired(const Failure& f) {
  return (f.code && *f.code == "invalid_grant") || f.text.find("invalid_grant") != std::string::npos;
}

// Sends the pairs form-encoded to the token endpoint. A refusal becomes a Failure with text for
// the user and, if the body names one, the provider's error code for `expired`.
Outcome<Json> post_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  http::Request req;
  req.url = settings().token_host + "/token";
  req.post = true;
  req.timeout_s = settings().request_timeout_s;
  req.headers = {"Content-Type: application/x-www-form-urlencoded"};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) req.form += '&';
    req.form += escape(pairs[i].first) + "=" + escape(pairs[i].second);
  }
  auto reply = http::send(req);
  // The form holds the client secret and a code or token, so it is overwritten as soon as send
  // returns, on success and failure alike.
  sodium_memzero(req.form.data(), req.form.size());
  if (!reply) return std::unexpected(Failure{http::failure_text(reply.error()), std::nullopt, !reply.error().too_large});
  if (reply->status < 200 || reply->status >= 300) {
    Failure f{reason(reply->status, reply->body), std::nullopt};
    if (auto doc = json::parse_strict(reply->body); doc && doc->is_object()) {
      if (auto e = doc->find("error"); e != doc->end() && e->is_string()) f.code = e->get<std::string>();
    }
    return std::unexpected(std::move(f));
  }
  auto doc = parse_reply(reply->body);
  if (!doc) return std::unexpected(Failure{"zła odpowiedź: " + doc.error(), std::nullopt});
  return std::move(*doc);
}

namespace {

// Falls back to an hour when the member is missing, negative or not a whole number. 0 is accepted
// and makes the next access_token call renew.
std::chrono::seconds lifetime_of(const Json& reply) {
  if (auto it = reply.find("expires_in"); it != reply.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::chrono::seconds(it->get<std::int64_t>());
  return std::chrono::seconds(3600);
}

std::optional<std::string> string_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Gives the cached token or trades the refresh token for a new one. The request runs outside
// token.with, so two callers that find nothing fresh may each send one, and the later result stays
// cached.
Outcome<std::string> Youtube::access_token(shell::App& app) {
  auto cached = token.with([](auto& t) -> std::optional<std::string> {
    // The 60 seconds leave time for the request that will use the token: one with a lifetime of
    // 3600 seconds is handed out for 3540.
    if (t && Clock::now() + std::chrono::seconds(60) < t->second) return t->first;
    return std::nullopt;
  });
  if (cached && *cached) return **cached;
  auto client = creds();
  if (!client) return std::unexpected(Failure{"brak identyfikatora klienta", std::nullopt});
  auto grant = refresh_token();
  if (!grant) return std::unexpected(Failure{"konto nie jest połączone", std::nullopt});
  auto reply = post_form({{"client_id", client->id},
                          {"client_secret", client->secret},
                          {"refresh_token", *grant},
                          {"grant_type", "refresh_token"}});
  if (!reply) return std::unexpected(reply.error());
  auto access = string_member(*reply, "access_token");
  if (!access) return std::unexpected(Failure{"odpowiedź bez tokenu dostępu", std::nullopt});
  auto expiry = Clock::now() + lifetime_of(*reply);
  token.with([&](auto& t) { t = std::make_pair(*access, expiry); });
  return *access;
}

// ---- the redirect request ----

Redirect parse_redirect(std::string_view line) {
  // The second word of the line is the target.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  std::vector<std::string_view> words;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  Redirect r;
  if (words.size() < 2) return r;
  auto target = words[1];
  auto q = target.find('?');
  if (q == std::string_view::npos) return r;
  auto query = target.substr(q + 1);
  // Splits at & before unescaping, so %26 inside a value stays part of it. A piece without = is
  // skipped, and a repeated key keeps its last value.
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto key = piece.substr(0, eq);
      auto value = unescape(piece.substr(eq + 1));
      if (key == "code")
        r.code = value;
      else if (key == "state")
        r.state = value;
      else if (key == "error")
        r.error = value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return r;
}

namespace {

std::string sys_error() { return std::strerror(errno); }

constexpr std::size_t kHeadLimit = 8192;

// The request head's first line (with its line feed), or nothing when the head is
// unusable: 8192 bytes without a line feed, or not UTF-8.
std::optional<std::string> first_line(std::string head) {
  auto lf = head.find('\n');
  if (lf == std::string::npos) {
    // A shorter head without a line feed goes on, since the peer may have ended the stream or run
    // out of time.
    if (head.size() >= kHeadLimit) return std::nullopt;
  } else {
    head.resize(lf + 1);
  }
  if (!is_utf8(head)) return std::nullopt;
  return head;
}

// The connections of the wait, served side by side: a browser opens spare sockets
// it may never send on, and a local process can hold any number open, so none may
// keep the redirect waiting. Each has a few seconds to send its request head.
class Callers {
 public:
  static constexpr std::size_t kOpenLimit = 32;
  static constexpr auto kHeadTime = std::chrono::seconds(5);

  struct Caller {
    tcp::Socket socket;
    Clock::time_point until;
    std::string head;
    bool failed = false;
    bool readable = true;  // a new connection may have sent already
  };

  // Takes every waiting connection; at the limit the oldest makes room. False
  // with errno set when accepting failed for another reason than none waiting.
  bool accept_waiting(const tcp::Socket& listener, Clock::time_point deadline) {
    for (;;) {
      tcp::Socket c = tcp::accept(listener, true);
      // ECONNABORTED means that one peer left before it was taken; the next poll reports others
      // still waiting.
      if (!c) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
      if (open_.size() >= kOpenLimit) open_.erase(open_.begin());
      open_.push_back({std::move(c), std::min(deadline, Clock::now() + kHeadTime)});
    }
  }

  // One entry per connection, for `poll`.
  std::vector<pollfd> poll_set() const {
    std::vector<pollfd> fds;
    for (auto& c : open_) fds.push_back({c.socket.fd(), POLLIN, 0});
    return fds;
  }

  // Notes which connections `poll` found readable (before any is taken or added).
  void mark(const std::vector<pollfd>& polled) {
    // `polled` has the listener as an extra last entry, which the bound on open_ leaves out.
    // Hang-ups and errors count as readable too, so `read` finds out about them.
    for (std::size_t i = 0; i < open_.size() && i < polled.size(); ++i)
      if (polled[i].revents != 0) open_[i].readable = true;
  }

  // Reads what the connections sent and hands back, oldest first, those whose head
  // is complete (or ended, or out of time); they leave the set.
  std::vector<Caller> ready() {
    std::vector<Caller> done;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < open_.size();) {
      auto& c = open_[i];
      // The flag is cleared before reading, so a caller is read once per poll result. The time
      // check also covers those that sent nothing, which is how an idle socket leaves.
      bool finished = (std::exchange(c.readable, false) && read(c)) || now >= c.until;
      if (finished) {
        done.push_back(std::move(c));
        open_.erase(open_.begin() + std::ptrdiff_t(i));
      } else {
        ++i;
      }
    }
    return done;
  }

  Clock::time_point next_until(Clock::time_point deadline) const {
    for (auto& c : open_) deadline = std::min(deadline, c.until);
    return deadline;
  }

 private:
  // True once the head is complete, the stream ended or failed, or the limit is read.
  static bool read(Caller& c) {
    char buf[kHeadLimit];
    for (;;) {
      if (c.head.find("\r\n\r\n") != std::string::npos || c.head.find("\n\n") != std::string::npos) return true;
      if (c.head.size() >= kHeadLimit) return true;
      // Asks only for the room left, so a head stops at 8192 bytes. The check above rules out a
      // size of 0, whose result would look like the end of the stream.
      ssize_t n = ::recv(c.socket.fd(), buf, kHeadLimit - c.head.size(), 0);
      if (n > 0) {
        c.head.append(buf, std::size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      // 0 is an orderly end, and what came before it is still tried; only a negative result is a
      // failure.
      c.failed = n < 0;
      return true;
    }
  }

  std::vector<Caller> open_;
};

// Loops because the socket may take just part of the reply. MSG_NOSIGNAL keeps a browser that has
// gone from ending the process with SIGPIPE. Only the sending side is shut down; the Caller still
// owns the socket.
void answer_and_close(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += std::size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
}

std::expected<void, std::string> open_browser(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace

// Blocks connect's worker until the login ends. Success needs a refresh token and a channel reply;
// failed playlists are just logged. It can fail after tokens are stored, and connect then calls
// forget.
std::expected<void, std::string> run_login(shell::App& app, const Client& client) {
  auto& yt = app.state<Youtube>();
  const auto cfg = settings();
  // Close-on-exec, so a browser process started below does not inherit the listening socket.
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return std::unexpected("nie mogę otworzyć gniazda: " + sys_error());
  tcp::Socket listener(raw);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname tells which, and it becomes part of the
  // redirect address.
  addr.sin_port = 0;
  if (::bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(raw, 64) != 0)
    return std::unexpected("nie mogę otworzyć gniazda: " + sys_error());
  socklen_t len = sizeof addr;
  if (::getsockname(raw, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected("nie znam własnego portu: " + sys_error());
  const unsigned port = ntohs(addr.sin_port);
  const std::string redirect = fmt::format("http://127.0.0.1:{}", port);
  const std::string verifier = nonce();
  const std::string state = nonce();
  // offline asks for a refresh token, and prompt=consent makes the provider issue one even if the
  // account agreed before.
  const std::string url = cfg.auth_host + "/o/oauth2/v2/auth" + "?client_id=" + escape(client.id) +
                          "&redirect_uri=" + escape(redirect) + "&response_type=code" + "&scope=" + escape(cfg.scope) +
                          "&code_challenge=" + escape(challenge(verifier)) + "&code_challenge_method=S256" +
                          "&state=" + escape(state) + "&access_type=offline" + "&prompt=consent";
  // The listener is already up, so a browser that returns at once waits in its queue.
  if (auto opened = open_browser(url); !opened)
    return std::unexpected("nie mogę otworzyć przeglądarki: " + opened.error());
  QLOG_INFO(kTarget, "czekam na zgodę w przeglądarce, port {}", port);
  // accept_waiting takes connections until none is left, so accepting must not block.
  int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected("nie mogę nasłuchiwać: " + sys_error());

  const auto deadline = Clock::now() + cfg.consent_deadline;
  std::string code;
  Callers callers;
  for (bool got = false; !got;) {
    if (Clock::now() >= deadline) return std::unexpected(std::string("upłynął czas oczekiwania na zgodę"));
    auto fds = callers.poll_set();
    fds.push_back({listener.fd(), POLLIN, 0});
    // The cast drops fractions of a millisecond; the added 1 keeps a remaining 0.4 ms from
    // becoming a run of zero waits. A wait lasts at most a second.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(callers.next_until(deadline) - Clock::now());
    int rc = ::poll(fds.data(), fds.size(), int(std::clamp<long long>(wait.count() + 1, 0, 1000)));
    if (rc < 0 && errno != EINTR) return std::unexpected("nasłuch przerwany: " + sys_error());
    // Has to come before accept_waiting, which may erase the oldest caller and shift the indices
    // that match results to connections.
    if (rc > 0) callers.mark(fds);
    if (rc > 0 && fds.back().revents != 0 && !callers.accept_waiting(listener, deadline))
      return std::unexpected("nasłuch przerwany: " + sys_error());
    for (auto& c : callers.ready()) {
      if (c.failed) continue;
      auto line = first_line(std::move(c.head));
      if (!line) continue;
      const int fd = c.socket.fd();
      auto r = parse_redirect(*line);
      if (!r.code && !r.state && !r.error) {
        // Not the provider's redirect (an empty line, a favicon): the wait goes on.
        ::shutdown(fd, SHUT_WR);
        continue;
      }
      // Checked before the error or the code counts. A mismatch, such as a tab left from an
      // earlier attempt, gets an answer but does not end the wait.
      if (!r.state || *r.state != state) {
        answer_and_close(fd, page("Nie udało się", "odpowiedź nie pasuje do zapytania"));
        continue;
      }
      std::optional<std::string> failure;
      if (r.error)
        failure = "zgoda nieudzielona: " + *r.error;
      else if (!r.code)
        failure = "odpowiedź bez kodu";
      if (failure) {
        answer_and_close(fd, page("Nie udało się", *failure));
        return std::unexpected(*failure);
      }
      answer_and_close(fd, page("Gotowe", "Możesz wrócić do Quelp i zamknąć tę kartę."));
      code = *r.code;
      got = true;
      break;
    }
  }
  // The rest of the browser's connections go with the listener, before the exchange.
  callers = Callers();
  listener = tcp::Socket();

  // The redirect address has to equal the one in the consent URL, and the verifier has to match
  // the challenge sent there, or the provider refuses the code.
  auto reply = post_form({{"code", code},
                          {"client_id", client.id},
                          {"client_secret", client.secret},
                          {"redirect_uri", redirect},
                          {"grant_type", "authorization_code"},
                          {"code_verifier", verifier}});
  if (!reply) return std::unexpected(reply.error().text);
  auto grant = string_member(*reply, "refresh_token");
  if (!grant)
    return std::unexpected(
        std::string("Google nie przysłał klucza odnawiania — odbierz programowi dostęp na "
                    "koncie Google i spróbuj jeszcze raz"));
  // Tokens are stored before fetch_channel, whose request takes its token from access_token. If
  // this reply has no access token, that call has to obtain one with the refresh token.
  yt.stored.with([&](Stored& s) { s.refresh_token = *grant; });
  if (auto access = string_member(*reply, "access_token")) {
    auto expiry = Clock::now() + lifetime_of(*reply);
    yt.token.with([&](auto& t) { t = std::make_pair(*access, expiry); });
  }
  auto channel = fetch_channel(app);
  if (!channel) return std::unexpected(channel.error().text);
  yt.stored.with([&](Stored& s) { s.channel = *channel; });
  auto lists = fetch_lists(app);
  if (lists)
    yt.stored.with([&](Stored& s) { s.lists = std::move(*lists); });
  else
    QLOG_WARN(kTarget, "zalogowano, ale playlisty nie przyszły: {}", lists.error().text);
  return {};
}

// Returns the current status without waiting; the outcome comes later from the worker through
// set_error and finish.
Status connect(shell::App& app) {
  auto& yt = app.state<Youtube>();
  auto client = yt.creds();
  if (!client) {
    yt.set_error(state::msg(app, "program nie ma wbudowanego klienta — wpisz własny",
                            "the program has no built-in client — enter your own"));
    announce(app);
    return yt.status();
  }
  // Tests and claims in one step, so of two calls at the same time only one starts a worker. The
  // old error is cleared after the claim, and a refused call leaves it alone.
  if (yt.busy.exchange(true)) return yt.status();
  yt.set_error(std::nullopt);
  yt.report(app, "login", 0, 0);
  // The detached worker can outlast this call, so it holds its own copy of the client and a
  // pointer to the app, which has to stay alive.
  auto* a = &app;
  spawn([a, client = *client] {
    auto& y = a->state<Youtube>();
    std::expected<void, std::string> result;
    // Whatever happens, the flag is cleared and the progress ends.
    try {
      result = run_login(*a, client);
    } catch (const std::exception& e) {
      result = std::unexpected(ipc::task_died(e.what()));
    }
    if (!result) {
      QLOG_WARN(kTarget, "logowanie do YouTube nie powiodło się: {}", result.error());
      y.forget();
      y.set_error(result.error());
    } else {
      y.set_error(y.save(*a));
    }
    y.busy.exchange(false);
    y.finish(*a);
  });
  return yt.status();
}

}  // namespace quelp::youtube
