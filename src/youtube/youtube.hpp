// The YouTube account: the shared state object, youtube.json, the sign-in through
// the browser, the read-only Data API client and the lists that become the play
// queue.
//
// Each member of `Youtube` has its own lock or is atomic. Only `status` holds two
// locks at once (`stored`, then `loaded`, `progress`, `error`); no lock is held
// across a network request or an announce. Network functions block and run on
// the workers of the sign-in, reload, load and pin.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "playlist/playlist.hpp"
#include "shell/app.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::youtube {

using Json = nlohmann::ordered_json;
inline constexpr const char* kTarget = "quelp_lib::youtube";

// ---- build settings (test builds may replace them from the environment) ----
struct Settings {
  std::string auth_host;    // authorization endpoint host, "https://host"
  std::string token_host;   // token endpoint host
  std::string scope;        // read-only YouTube scope address
  std::string api_host;     // Data API host
  std::string video_host;   // oEmbed and watch pages
  std::string short_host;   // short links, no scheme
  std::string iframe_host;  // IFrame API
  std::string watch_host;   // watch pages shown in the video-site window
  std::string site_domain;  // where the video-site window's script reports
  std::vector<std::string> navigation;  // domains the video-site window may visit
  std::string site_certificate;  // test builds: a PEM file trusted for the watch host
  std::string id_placeholder, secret_placeholder;
  std::string client_id, client_secret;  // built-in client; empty: none
  std::chrono::milliseconds consent_deadline{180'000};
  long request_timeout_s = 30;  // whole token or Data API request; connect: 10 s
};
// Test builds read the environment at every call, so one test binary can point
// each test at its own fake provider.
Settings settings();

// ---- records ----
struct List {
  std::string id;
  std::string title;
  std::uint64_t count = 0;
  bool operator==(const List&) const = default;
};

struct Stored {
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> refresh_token;
  std::optional<std::string> channel;
  std::vector<List> lists;
  std::vector<List> pinned;
};

struct Progress {
  bool active = false;
  std::string stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

struct Status {
  bool configured = false;
  bool connected = false;
  std::optional<std::string> channel;
  bool busy = false;
  bool loading = false;
  std::vector<List> lists;
  std::vector<List> pinned;
  std::optional<std::string> loaded;
  Progress progress;
  std::optional<std::string> error;
};

Json to_json(const List& l);
Json to_json(const Stored& s);
Json to_json(const Progress& p);
Json to_json(const Status& s);
// The strict reader of youtube.json: a repeated key at any depth or a value of
// the wrong type rejects the whole text. The error names a line and column or a
// key of ours, never the file's own text.
Result<Stored> parse_stored(std::string_view text);
// The file's bytes: two-space indentation, keys in record order.
std::string serialise(const Stored& s);
// youtube.json is read only up to this size, and never written past it: 249
// fetched lists and thousands of pinned ones fit many times over.
inline constexpr std::uint64_t kMaxAccountFile = std::uint64_t(16) << 20;

struct Client {
  std::string id, secret;
};

// A failure of the token endpoint or the Data API: the user's text and, for an
// error reply of the token endpoint, its OAuth error code.
struct Failure {
  std::string text;
  std::optional<std::string> code;
  bool transport = false;  // no answer came (no connection, time-out), as opposed to a bad one
};
template <class T>
using Outcome = std::expected<T, Failure>;

class Youtube {
 public:
  Guarded<std::optional<std::string>> loaded;
  Guarded<std::optional<std::string>> error;
  Guarded<std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>> token;
  Guarded<Stored> stored;
  Guarded<Progress> progress;
  std::atomic<bool> busy{false};
  std::atomic<bool> loading{false};
  // Set by `load` when youtube.json could be neither used nor set aside: no save
  // of this run replaces it.
  std::atomic<bool> keep_file{false};

  // Reads youtube.json into `stored`. A file it refuses (unreadable, past the
  // cap, not a valid record, a folder) is set aside as youtube.json.broken (and
  // numbered, set_aside.hpp), owner-only, and the account starts empty.
  void load(shell::App& app);
  // Writes `stored` to youtube.json. Answers the user's text of a write that did
  // not land (nothing when it did); the record in memory stays changed either way.
  std::optional<std::string> save(shell::App& app);
  Status status();
  std::optional<Client> creds();
  std::optional<std::string> refresh_token();
  void forget();
  void report(shell::App& app, std::string stage, std::uint64_t done, std::uint64_t total);
  void finish(shell::App& app);
  void set_error(std::optional<std::string> text);
  Outcome<std::string> access_token(shell::App& app);
};

void announce(shell::App& app);
std::optional<std::filesystem::path> file(shell::App& app);

// ---- sign-in and tokens ----
std::string escape(std::string_view text);
std::string unescape(std::string_view text);
std::string nonce();
// base64url without padding of SHA-256 over the verifier.
std::string challenge(std::string_view verifier);
std::string page(std::string_view heading, std::string_view message);
std::string reason(long status, std::string_view body);
bool expired(const Failure& f);
Outcome<Json> post_form(const std::vector<std::pair<std::string, std::string>>& pairs);

// What the redirect request said: "code", "state" and "error" of its query.
struct Redirect {
  std::optional<std::string> code, state, error;
};
Redirect parse_redirect(std::string_view request_line);

std::expected<void, std::string> run_login(shell::App& app, const Client& client);
Status connect(shell::App& app);

// ---- Data API ----
// A list load stops paging once it holds this many tracks.
inline constexpr std::size_t kTrackCap = 500;
// Titles the site gives without a sign-in keep this many characters.
inline constexpr std::size_t kPublicTitleChars = 80;
// The first `count` characters (not bytes) of UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t count);

struct Track {
  std::string id;
  std::string title;
  std::string channel;
  double duration = 0.0;
};
struct Link {
  enum Kind { Playlist, Video } kind;
  std::string id;
  bool operator==(const Link&) const = default;
};

Outcome<Json> get_json(shell::App& app, const std::string& url);
Outcome<std::string> fetch_channel(shell::App& app);
Outcome<std::vector<List>> fetch_lists(shell::App& app);
Outcome<std::vector<Track>> fetch_tracks(shell::App& app, const std::string& list);
std::optional<std::string> public_title(const std::string& url);
double seconds(std::string_view text);
std::optional<std::string> grab(std::string_view text, std::string_view marker);
std::optional<Link> parse_link(std::string_view text);
// Far above any real video or list id, far below what would bloat the files
// and every request that carries one.
inline constexpr std::size_t kMaxId = 256;
// An id that may go into a watch address: 6 to kMaxId of [A-Za-z0-9_-].
bool safe_id(std::string_view id);
std::string watch_url(std::string_view id);
std::string playlist_url(std::string_view id);

// ---- lists into the play queue ----
struct Given {
  std::string id;
  std::string title;
  double duration = 0.0;
};
Result<std::vector<Given>> read_given(const Json& v);

// The read list becomes the queue; refused, with the account's error set and the
// queue as it was, when the state file could not hold it.
void hand_over(shell::App& app, const std::string& list, std::vector<playlist::Entry> entries);
void unload(shell::App& app);
Status reload(shell::App& app);
Status load_list(shell::App& app, const std::string& list);
Status pin(shell::App& app, const std::string& url);
Status unpin(shell::App& app, const std::string& id);
void adopt(shell::App& app, const std::string& list, const std::vector<Given>& tracks);

void register_commands(ipc::Registry& r);

}  // namespace quelp::youtube
