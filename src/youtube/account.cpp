/*
 * Keeps the YouTube account: it builds the service settings, turns the account into JSON and back,
 * loads and saves its file, and reports its state. `load` fills `stored` from the file through
 * `parse_stored`; later changes are made in `stored` and reach the disk only when a caller runs
 * `save`. `load` has to come before the first `save`, because it brings in the existing grant and
 * sets `keep_file` when the old file must not be replaced. `status` gathers the separately locked
 * values into one record, which `announce` emits.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "quelp_shared/json.hpp"
#include "state/save.hpp"
#include "state/set_aside.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"
#include "youtube/internal.hpp"
#include "youtube/youtube.hpp"
#include "youtube/youtube_config.hpp"

namespace quelp::youtube {

namespace {

std::string without_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Settings settings() {
  Settings s;
  s.auth_host = "https://accounts.google.com";
  s.token_host = "https://oauth2.googleapis.com";
  s.scope = "https://www.googleapis.com/auth/youtube.readonly";
  s.api_host = "https://www.googleapis.com";
  s.video_host = "https://www.youtube.com";
  s.short_host = "youtu.be";
  s.iframe_host = "https://www.youtube.com";
  s.watch_host = "https://www.youtube.com";
  s.site_domain = "youtube.com";
  s.navigation = {"youtube.com", "accounts.google.com", "gstatic.com", "googlevideo.com", "ytimg.com"};
  s.id_placeholder = "….apps.googleusercontent.com";
  s.secret_placeholder = "GOCSPX-…";
  s.client_id = QUELP_BUILD_YOUTUBE_CLIENT_ID;
  s.client_secret = QUELP_BUILD_YOUTUBE_CLIENT_SECRET;
#if QUELP_TEST_YOUTUBE_ENV
  auto env = [](const char* name, std::string& into) {
    // A variable that is set replaces the default even when its value is empty; only an unset one
    // leaves it alone.
    if (const char* v = std::getenv(name)) into = v;
  };
  env("QUELP_TEST_YT_AUTH_HOST", s.auth_host);
  env("QUELP_TEST_YT_TOKEN_HOST", s.token_host);
  env("QUELP_TEST_YT_SCOPE", s.scope);
  env("QUELP_TEST_YT_API_HOST", s.api_host);
  env("QUELP_TEST_YT_VIDEO_HOST", s.video_host);
  env("QUELP_TEST_YT_SHORT_HOST", s.short_host);
  env("QUELP_TEST_YT_IFRAME_HOST", s.iframe_host);
  env("QUELP_TEST_YT_WATCH_HOST", s.watch_host);
  env("QUELP_TEST_YT_SITE_DOMAIN", s.site_domain);
  env("QUELP_TEST_YT_SITE_CERT", s.site_certificate);
  if (const char* v = std::getenv("QUELP_TEST_YT_NAVIGATION")) {
    // The variable replaces the built-in domains, it does not add to them.
    s.navigation.clear();
    std::string list = v;
    // Empty items are skipped: "a,,b" yields "a" at 0, nothing at 2 and "b" at 3, then `at`
    // becomes 5, past the size of 4, and the loop ends.
    for (std::size_t at = 0; at <= list.size();) {
      auto comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      if (comma > at) s.navigation.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  env("QUELP_TEST_YT_CLIENT_ID", s.client_id);
  env("QUELP_TEST_YT_CLIENT_SECRET", s.client_secret);
  if (const char* v = std::getenv("QUELP_TEST_YT_TIMEOUT_S")) s.request_timeout_s = std::atol(v);
  if (const char* v = std::getenv("QUELP_TEST_YT_CONSENT_MS"))
    s.consent_deadline = std::chrono::milliseconds(std::atoll(v));
#endif
  // The defaults have no trailing slash; this brings overridden hosts to the same form. The short
  // host and site domain are bare names and stay as given.
  s.auth_host = without_slash(s.auth_host);
  s.token_host = without_slash(s.token_host);
  s.api_host = without_slash(s.api_host);
  s.video_host = without_slash(s.video_host);
  s.iframe_host = without_slash(s.iframe_host);
  s.watch_host = without_slash(s.watch_host);
  return s;
}

// ---- records ----

Json to_json(const List& l) { return Json{{"id", l.id}, {"title", l.title}, {"count", l.count}}; }

namespace {
Json lists_json(const std::vector<List>& ls) {
  Json a = Json::array();
  for (auto& l : ls) a.push_back(to_json(l));
  return a;
}
// An unset value is written as null, not left out, so the key is present in every record.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
}  // namespace

Json to_json(const Stored& s) {
  Json j = Json::object();
  // This record carries the client secret and the refresh token in plain text. It is meant for the
  // account file; what goes to the page is built from `Status`.
  j["client_id"] = s.client_id;
  j["client_secret"] = s.client_secret;
  j["refresh_token"] = opt_json(s.refresh_token);
  j["channel"] = opt_json(s.channel);
  j["lists"] = lists_json(s.lists);
  j["pinned"] = lists_json(s.pinned);
  return j;
}

Json to_json(const Progress& p) {
  return Json{{"active", p.active}, {"stage", p.stage}, {"done", p.done}, {"total", p.total}};
}

Json to_json(const Status& s) {
  Json j = Json::object();
  j["configured"] = s.configured;
  // The page learns only whether there is a grant; the token and the client keys are not part of
  // this record.
  j["connected"] = s.connected;
  j["channel"] = opt_json(s.channel);
  j["busy"] = s.busy;
  j["loading"] = s.loading;
  j["lists"] = lists_json(s.lists);
  j["pinned"] = lists_json(s.pinned);
  j["loaded"] = opt_json(s.loaded);
  j["progress"] = to_json(s.progress);
  j["error"] = opt_json(s.error);
  return j;
}

namespace {

// "line L, column C" of a byte offset.
std::string where(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  // Columns count bytes, so a two-byte character moves the column by two. An offset past the end
  // stops at the end of the text.
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

}  // namespace

std::string syntax_failure(std::string_view text, const std::string& detail) {
  // The plain parser below accepts repeated keys, so this case can only be told from the strict
  // parser's message.
  if (detail.starts_with("duplicate key")) return "a key given twice";
  try {
    // Parsed a second time only to get the position of the error; the value is thrown away.
    auto ignored = nlohmann::json::parse(text);
    (void)ignored;
  } catch (const nlohmann::json::parse_error& e) {
    return where(text, e.byte == 0 ? 0 : e.byte - 1) + ": not valid JSON";
  } catch (...) {
  }
  return "not valid JSON";
}

Result<Json> parse_reply(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(syntax_failure(text, doc.error()));
  return std::move(*doc);
}

namespace {

Result<List> read_list(const Json& v, const std::string& at) {
  // `at` is the path of the entry, such as `lists[2]`, and starts each message so that the bad
  // entry can be found in the file.
  if (!v.is_object()) return fail(at + ": expected an object, found " + json::kind_of(v));
  List l;
  auto id = v.find("id");
  auto title = v.find("title");
  auto count = v.find("count");
  if (id == v.end()) return fail(at + ": missing field `id`");
  if (title == v.end()) return fail(at + ": missing field `title`");
  if (count == v.end()) return fail(at + ": missing field `count`");
  auto i = json::as_string(*id);
  if (!i) return fail(at + ".id: " + i.error());
  auto t = json::as_string(*title);
  if (!t) return fail(at + ".title: " + t.error());
  // Refuses negative numbers and fractions, and also integers too large for 64 bits, which the
  // parser holds as floating point.
  if (!count->is_number_unsigned())
    return fail(at + ".count: invalid type: " + json::kind_of(*count) + ", expected u64");
  l.id = *i;
  l.title = *t;
  l.count = count->get<std::uint64_t>();
  return l;
}

Result<std::vector<List>> read_lists(const Json& v, const std::string& key) {
  if (!v.is_array()) return fail(key + ": invalid type: " + json::kind_of(v) + ", expected a sequence");
  std::vector<List> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto l = read_list(v[i], fmt::format("{}[{}]", key, i));
    // One bad entry fails the whole array, and through `parse_stored` the whole file; a shortened
    // list would otherwise replace the full one at the next save.
    if (!l) return fail(l.error());
    out.push_back(std::move(*l));
  }
  return out;
}

}  // namespace

Result<Stored> parse_stored(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(syntax_failure(text, doc.error()));
  if (!doc->is_object()) return fail("invalid type: " + json::kind_of(*doc) + ", expected the account record");
  Stored s;
  const Json& j = *doc;
  // Missing keys are accepted and leave the defaults, while a key of the wrong type fails the
  // record. Index 7 is the first letter after "client_", so 'i' picks the id and 's' the secret.
  for (const char* key : {"client_id", "client_secret"}) {
    if (auto it = j.find(key); it != j.end()) {
      auto v = json::as_string(*it);
      if (!v) return fail(std::string(key) + ": " + v.error());
      (key[7] == 'i' ? s.client_id : s.client_secret) = *v;
    }
  }
  for (const char* key : {"refresh_token", "channel"}) {
    // Null counts as absent here, because `opt_json` writes it for an unset value.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      auto v = json::as_string(*it);
      if (!v) return fail(std::string(key) + ": " + v.error());
      (key[0] == 'r' ? s.refresh_token : s.channel) = *v;
    }
  }
  if (auto it = j.find("lists"); it != j.end()) {
    auto v = read_lists(*it, "lists");
    if (!v) return fail(v.error());
    s.lists = std::move(*v);
  }
  if (auto it = j.find("pinned"); it != j.end()) {
    auto v = read_lists(*it, "pinned");
    if (!v) return fail(v.error());
    s.pinned = std::move(*v);
  }
  return s;
}

std::string serialise(const Stored& s) { return json::dump(to_json(s), 2); }

// ---- the account file ----

std::optional<std::filesystem::path> file(shell::App& app) {
  const auto& dir = app.dirs().config;
  if (dir.empty()) return std::nullopt;
  // The error code form reports a failure as a value, so it can be logged here and turned into an
  // empty result for `load` and `save`.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    QLOG_WARN(kTarget, "nie mogę utworzyć {}: {}", dir.string(), ec.message());
    return std::nullopt;
  }
  return dir / "youtube.json";
}

void Youtube::load(shell::App& app) {
  auto path = file(app);
  if (!path) return;
  // A file refused here still holds the user's grant, client and pinned lists:
  // it is moved aside, owner-only, before any save could replace it; when even
  // that fails, no save of this run writes the file.
  auto refuse = [&](std::string_view what, const std::string& why) {
    if (auto aside = state::set_aside(*path, true)) {
      QLOG_WARN(kTarget, "{} {}: {} — zaczynam od zera, stary plik w {}", what, path->string(), why, aside->string());
    } else {
      QLOG_WARN(kTarget, "{} {}: {}, nie mogę go odłożyć: {}", what, path->string(), why, aside.error());
      keep_file = true;
    }
  };
  // Bounded: a FIFO in its place must not hold up start-up, nor a huge file every save.
  auto text = files::read_small_file_or_error(*path, kMaxAccountFile);
  if (!text) {
    using Kind = files::FileError::Kind;
    // No file yet is the normal first start: nothing is logged and a later save may create it.
    if (text.error().kind == Kind::Missing) return;
    // A device, a FIFO or a socket is no account file: left alone, and no save
    // replaces it.
    if (text.error().kind == Kind::NotRegular) {
      QLOG_WARN(kTarget, "nie mogę odczytać {}: {}", path->string(), text.error().message);
      return;
    }
    refuse("nie mogę odczytać", text.error().message);
    return;
  }
  auto parsed = parse_stored(*text);
  if (!parsed) {
    refuse("nie rozumiem", parsed.error());
    return;
  }
  // Replaced in one step after the whole text has parsed, so a refused file leaves `stored`
  // untouched.
  stored.with([&](Stored& s) { s = std::move(*parsed); });
}

std::optional<std::string> Youtube::save(shell::App& app) {
  auto path = file(app);
  if (!path) return state::msg(app, "nie mogę zapisać danych konta YouTube", "cannot save the YouTube account");
  if (keep_file) {
    QLOG_WARN(kTarget, "nie zapisuję {}: nie mogę go odczytać ani odłożyć, więc go nie zastąpię", path->string());
    return state::msg(app, fmt::format("nie zapisuję {}: nie mogę go odczytać ani odłożyć, więc go nie zastąpię",
                                       path->string()),
                      fmt::format("not saving {}: it can be neither read nor set aside, so it is not replaced",
                                  path->string()));
  }
  // Held until the file is written, so two saves cannot overlap and an older state cannot land
  // over a newer one.
  auto l = stored.lock();
  // A poisoned account may be half changed, so it is not written over the file on disk.
  if (!l) return std::nullopt;
  std::string bytes;
  try {
    bytes = serialise(*l);
  } catch (const std::exception& e) {
    // Caught inside the locked scope: an exception leaving it would poison `stored` and shut off
    // the account for the rest of the run.
    QLOG_WARN(kTarget, "nie mogę złożyć danych konta do zapisu: {}", e.what());
    return state::msg(app, "nie mogę zapisać danych konta YouTube", "cannot save the YouTube account");
  }
  // A file the next start would refuse to read is not written: the one there stays.
  if (bytes.size() > kMaxAccountFile) {
    QLOG_WARN(kTarget, "nie mogę zapisać {}: dane konta są większe niż {}", path->string(),
              files::shown_size(kMaxAccountFile));
    return state::msg(app, "nie mogę zapisać danych konta YouTube", "cannot save the YouTube account");
  }
  if (auto st = state::write_atomically(*path, bytes, true); !st) {
    QLOG_WARN(kTarget, "nie mogę zapisać {}: {}", path->string(), st.error());
    return state::msg(app, fmt::format("nie mogę zapisać {}: {}", path->string(), st.error()),
                      fmt::format("cannot save {}: {}", path->string(), st.error()));
  }
  return std::nullopt;
}

Status Youtube::status() {
  Status out;
  // Has to stay ahead of the lock below: `creds` locks `stored` itself, and the mutex is not
  // recursive.
  out.configured = creds().has_value();
  {
    auto s = stored.lock();
    if (s) {
      out.connected = s->refresh_token.has_value();
      out.channel = s->channel;
      out.lists = s->lists;
      out.pinned = s->pinned;
    }
    // These three locks are taken one after another while `stored` is still held. Code holding one
    // of them must therefore not go on to lock `stored`, or the two could wait for each other.
    if (auto l = loaded.lock()) out.loaded = *l;
    if (auto p = progress.lock()) out.progress = *p;
    if (auto e = error.lock()) out.error = *e;
    out.busy = busy.load();
    out.loading = loading.load();
  }
  return out;
}

std::optional<Client> Youtube::creds() {
  // The result has two layers: the outer one is empty when `stored` is poisoned, the inner one
  // when the user has set no client id.
  auto user = stored.with([](Stored& s) -> std::optional<Client> {
    if (s.client_id.empty()) return std::nullopt;
    return Client{s.client_id, s.client_secret};
  });
  if (!user) return std::nullopt;  // poisoned
  if (*user) return *user;
  // Without a client of the user's own, the built-in one is used, id and secret together, so the
  // two sources are never mixed.
  auto s = settings();
  if (s.client_id.empty()) return std::nullopt;
  return Client{s.client_id, s.client_secret};
}

std::optional<std::string> Youtube::refresh_token() {
  auto t = stored.with([](Stored& s) { return s.refresh_token; });
  return t ? *t : std::nullopt;
}

void Youtube::forget() {
  // The client keys and pinned lists stay, so the user can connect again without entering them.
  // Only memory changes here; the caller has to run `save` for the file to follow.
  stored.with([](Stored& s) {
    s.refresh_token.reset();
    s.channel.reset();
    s.lists.clear();
  });
  loaded.with([](auto& l) { l.reset(); });
  token.with([](auto& t) { t.reset(); });
}

void Youtube::set_error(std::optional<std::string> text) {
  error.with([&](auto& e) { e = std::move(text); });
}

void Youtube::report(shell::App& app, std::string stage, std::uint64_t done, std::uint64_t total) {
  // `changed` means that the value was not poisoned, not that it differs from before, so repeating
  // the same report announces again.
  bool changed = progress.with([&](Progress& p) {
    p.active = true;
    p.stage = std::move(stage);
    p.total = total;
    // With a known total, 12 of 10 is shown as 10 of 10. A total of 0 sets no bound, and `done`
    // passes through.
    p.done = total > 0 ? std::min(done, total) : done;
  });
  // Called after the progress lock is released, because `announce` reads the status, which takes
  // that lock again.
  if (changed) announce(app);
}

void Youtube::finish(shell::App& app) {
  bool changed = progress.with([](Progress& p) { p = Progress{}; });
  if (changed) announce(app);
}

void announce(shell::App& app) {
  auto* yt = app.try_state<Youtube>();
  if (!yt) return;
  // A failed broadcast is only logged, so it cannot fail the change that the caller has already
  // made.
  try {
    app.emit("youtube:changed", to_json(yt->status()));
  } catch (const std::exception& e) {
    QLOG_WARN(kTarget, "nie mogę rozgłosić stanu konta YouTube: {}", e.what());
  }
}

}  // namespace quelp::youtube
