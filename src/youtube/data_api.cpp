/*
 * Reads the signed-in account's channel, playlists and tracks from the YouTube Data API, and turns
 * links into ids. The account fetches go through get_json, which obtains an access token, sends
 * the request and hands back parsed JSON or a Failure. Paged fetches follow nextPageToken until it
 * is missing or a cap is reached, reporting progress after each page. Members are read with
 * helpers that give nothing when one is missing or mistyped, so an odd item is skipped or given a
 * default instead of failing the load.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "state/settings.hpp"
#include "util/log.hpp"
#include "youtube/http.hpp"
#include "youtube/internal.hpp"
#include "youtube/youtube.hpp"

namespace quelp::youtube {
namespace {

constexpr std::size_t kPage = 50;
constexpr std::size_t kListCap = 200;

std::string base() { return settings().api_host + "/youtube/v3"; }

// Looks up a JSON pointer such as /items/0/snippet/title. The result points into `v`, so it holds
// only while `v` lives unchanged; a missing step or a pointer the library rejects by throwing
// gives null.
const Json* at(const Json& v, const char* pointer) {
  try {
    Json::json_pointer p(pointer);
    if (!v.contains(p)) return nullptr;
    return &v.at(p);
  } catch (...) {
    return nullptr;
  }
}

std::optional<std::string> str_at(const Json& v, const char* pointer) {
  auto* p = at(v, pointer);
  if (!p || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

// Whole numbers from 0 up. The unsigned case is read first to keep values above the signed 64-bit
// range; a negative number, a fraction or a number in quotes gives nothing.
std::optional<std::uint64_t> count_at(const Json& v, const char* pointer) {
  auto* p = at(v, pointer);
  if (!p || !p->is_number_integer()) return std::nullopt;
  if (p->is_number_unsigned()) return p->get<std::uint64_t>();
  auto i = p->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return std::uint64_t(i);
}

std::string page_part(const std::optional<std::string>& token) {
  return token ? "&pageToken=" + escape(*token) : std::string();
}

std::optional<std::string> next_token(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("nextPageToken");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns a reference either into `reply`, which has to outlive the loop over it, or to one static
// empty array, so a reply without items is a page of zero entries.
const Json& items_of(const Json& reply) {
  static const Json empty = Json::array();
  if (!reply.is_object()) return empty;
  auto it = reply.find("items");
  return it != reply.end() && it->is_array() ? *it : empty;
}

// A list id as the API gives it ("LL" is the liked list): not empty, bounded.
bool list_id(std::string_view id) { return !id.empty() && id.size() <= kMaxId; }

std::optional<List> fetch_related(const Json* related, const char* key, std::string title) {
  if (!related || !related->is_object()) return std::nullopt;
  auto it = related->find(key);
  if (it == related->end() || !it->is_string() || !list_id(it->get_ref<const std::string&>())) return std::nullopt;
  return List{it->get<std::string>(), std::move(title), 0};
}

}  // namespace

// May send two requests, since access_token renews a stale token first. A failure to get the token
// is passed on whole, so its code survives for `expired`.
Outcome<Json> get_json(shell::App& app, const std::string& url) {
  auto token = app.state<Youtube>().access_token(app);
  if (!token) return std::unexpected(token.error());
  http::Request req;
  req.url = url;
  req.headers = {"Authorization: Bearer " + *token};
  req.timeout_s = settings().request_timeout_s;
  auto reply = http::send(req);
  // The third member marks a transport failure, on which fetch_lists gives up. A body past the cap
  // is not one, because the host did answer.
  if (!reply) return std::unexpected(Failure{http::failure_text(reply.error()), std::nullopt, !reply.error().too_large});
  if (reply->status < 200 || reply->status >= 300)
    return std::unexpected(Failure{reason(reply->status, reply->body), std::nullopt});
  auto doc = parse_reply(reply->body);
  if (!doc) return std::unexpected(Failure{"zła odpowiedź: " + doc.error(), std::nullopt});
  return std::move(*doc);
}

Outcome<std::string> fetch_channel(shell::App& app) {
  auto reply = get_json(app, base() + "/channels?part=snippet&mine=true");
  if (!reply) return std::unexpected(reply.error());
  if (auto t = str_at(*reply, "/items/0/snippet/title")) return *t;
  return std::string("konto YouTube");
}

// Puts the liked and uploads lists first, then the account's own playlists. If the host refuses
// the first request, the result just lacks those two; a failed page drops everything gathered so
// far.
Outcome<std::vector<List>> fetch_lists(shell::App& app) {
  auto& yt = app.state<Youtube>();
  std::vector<List> lists;
  auto related = get_json(app, base() + "/channels?part=contentDetails&mine=true");
  if (!related) {
    QLOG_WARN(kTarget, "nie mogę odczytać playlist powiązanych: {}", related.error().text);
    // The same host would keep the page request waiting as long again.
    if (related.error().transport) return std::unexpected(related.error());
  } else {
    const Json* rel = at(*related, "/items/0/contentDetails/relatedPlaylists");
    if (auto l = fetch_related(rel, "likes", state::msg(app, "Polubione filmy", "Liked videos"))) lists.push_back(*l);
    if (auto l = fetch_related(rel, "uploads", state::msg(app, "Przesłane filmy", "Uploads"))) lists.push_back(*l);
  }
  const std::uint64_t related_count = lists.size();
  yt.report(app, "lists", lists.size(), 0);
  std::optional<std::string> token;
  while (true) {
    auto reply = get_json(app, fmt::format("{}/playlists?part=snippet,contentDetails&mine=true&maxResults={}{}", base(),
                                           kPage, page_part(token)));
    if (!reply) return std::unexpected(reply.error());
    std::uint64_t total = related_count;
    // The API's total leaves out the related lists, so they are added, saturating: 2^64 - 2 plus 2
    // would wrap to 0.
    if (auto t = count_at(*reply, "/pageInfo/totalResults"))
      total = *t > std::numeric_limits<std::uint64_t>::max() - related_count ? std::numeric_limits<std::uint64_t>::max()
                                                                             : *t + related_count;
    for (auto& item : items_of(*reply)) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id == item.end() || !id->is_string() || !list_id(id->get_ref<const std::string&>())) continue;
      List l;
      l.id = id->get<std::string>();
      l.title = str_at(item, "/snippet/title").value_or("bez nazwy");
      l.count = count_at(item, "/contentDetails/itemCount").value_or(0);
      lists.push_back(std::move(l));
    }
    const std::uint64_t n = lists.size();
    // The total is capped but never below what is held: 2 related lists and an API total of 300
    // give 52 of 200 after one full page, and 202 of 202 after the fourth.
    yt.report(app, "lists", n, std::max<std::uint64_t>(n, std::min<std::uint64_t>(total, kListCap)));
    token = next_token(*reply);
    if (!token || n > kListCap - 1) return lists;
  }
}

// Liked videos take one pass over /videos, which carries durations. Other lists take two:
// playlistItems for ids and titles, then /videos in batches for the durations. A failed request in
// either pass drops the whole result.
Outcome<std::vector<Track>> fetch_tracks(shell::App& app, const std::string& list) {
  auto& yt = app.state<Youtube>();
  std::vector<Track> tracks;
  std::uint64_t most = 0;
  std::optional<std::string> token;
  const bool liked = list.size() >= 2 && list.starts_with("LL");
  while (true) {
    std::string url = liked ? fmt::format("{}/videos?part=snippet,contentDetails&myRating=like&maxResults={}{}", base(),
                                          kPage, page_part(token))
                            : fmt::format("{}/playlistItems?part=snippet,contentDetails&playlistId={}&maxResults={}{}",
                                          base(), escape(list), kPage, page_part(token));
    auto reply = get_json(app, url);
    if (!reply) return std::unexpected(reply.error());
    if (auto t = count_at(*reply, "/pageInfo/totalResults")) most = std::max(most, *t);
    for (auto& item : items_of(*reply)) {
      if (!item.is_object()) continue;
      Track t;
      if (liked) {
        auto id = item.find("id");
        if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().size() > kMaxId) continue;
        t.id = id->get<std::string>();
        t.channel = str_at(item, "/snippet/channelTitle").value_or("");
        if (auto d = str_at(item, "/contentDetails/duration")) t.duration = seconds(*d);
      } else {
        auto id = str_at(item, "/contentDetails/videoId");
        if (!id || id->size() > kMaxId) continue;
        t.id = *id;
        // On a playlist item channelTitle names the playlist's owner, so the video's own channel
        // is read from this member.
        t.channel = str_at(item, "/snippet/videoOwnerChannelTitle").value_or("");
      }
      t.title = str_at(item, "/snippet/title").value_or("bez tytułu");
      tracks.push_back(std::move(t));
    }
    const std::uint64_t n = tracks.size();
    const std::uint64_t shown = std::min<std::uint64_t>(std::max(most, n), kTrackCap);
    // Counts the second pass in advance where one follows: 120 tracks end this pass at 120 of 240,
    // and the batches go on with 170, 220 and 240.
    yt.report(app, "tracks", n, liked ? shown : 2 * shown);
    token = next_token(*reply);
    if (!token || n > kTrackCap - 1) break;
  }
  if (liked) return tracks;
  const std::size_t total = tracks.size();
  for (std::size_t start = 0, k = 0; start < total; start += kPage, ++k) {
    const std::size_t end = std::min(total, start + kPage);
    std::string ids;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) ids += ',';
      ids += tracks[i].id;
    }
    auto reply = get_json(app, base() + "/videos?part=contentDetails&id=" + escape(ids));
    if (!reply) return std::unexpected(reply.error());
    // Matched by id and not by position, since a video that is gone is left out of the reply; its
    // track keeps the duration it was made with.
    for (auto& item : items_of(*reply)) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      auto d = str_at(item, "/contentDetails/duration");
      if (id == item.end() || !id->is_string() || !d) continue;
      for (std::size_t i = start; i < end; ++i) {
        if (tracks[i].id == id->get_ref<const std::string&>()) {
          tracks[i].duration = seconds(*d);
          break;
        }
      }
    }
    yt.report(app, "details", total + std::min<std::uint64_t>(total, kPage * (k + 1)), 2 * total);
  }
  return tracks;
}

// Needs no account, so it bypasses get_json. A failed request, a status outside 2xx or a reply
// without a title gives nothing.
std::optional<std::string> public_title(const std::string& url) {
  http::Request req;
  req.url = settings().video_host + "/oembed?format=json&url=" + escape(url);
  req.connect_timeout_s = 10;
  req.timeout_s = 10;
  auto reply = http::send(req);
  if (!reply || reply->status < 200 || reply->status >= 300) return std::nullopt;
  auto doc = parse_reply(reply->body);
  if (!doc) return std::nullopt;
  auto title = str_at(*doc, "/title");
  if (!title) return std::nullopt;
  return first_chars(*title, kPublicTitleChars);
}

// Counts characters by their UTF-8 lead bytes, so valid text is not cut inside one: two characters
// of "żab" are the 3 bytes of "ża". Shorter text comes back whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < count) {
    unsigned char c = text[i];
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++chars;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Reads an ISO 8601 duration: PT1H2M3S gives 3600 + 120 + 3 = 3723, P1DT2H gives 86400 + 7200 =
// 93600. Text that does not begin with P gives 0.
double seconds(std::string_view text) {
  if (text.empty() || text[0] != 'P') return 0;
  double sum = 0;
  bool time = false;
  std::string digits;
  for (char c : text.substr(1)) {
    if (c == 'T') {
      time = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      continue;
    }
    double n = digits.empty() ? 0 : std::strtod(digits.c_str(), nullptr);
    // A unit left at 0 adds nothing. M means months before the T, so it counts as minutes only
    // after it.
    double scale = 0;
    if (c == 'D')
      scale = 86400;
    else if (time && c == 'H')
      scale = 3600;
    else if (time && c == 'M')
      scale = 60;
    else if (time && c == 'S')
      scale = 1;
    sum += n * scale;
    digits.clear();
  }
  return sum;
}

namespace {
bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

// Takes the run of id characters after the first `marker`: "v=abcdefghijk&t=5" gives
// "abcdefghijk". A run shorter than 6 or longer than kMaxId gives nothing, and later markers are
// not tried.
std::optional<std::string> grab(std::string_view text, std::string_view marker) {
  auto pos = text.find(marker);
  if (pos == std::string_view::npos) return std::nullopt;
  std::size_t start = pos + marker.size(), end = start;
  while (end < text.size() && id_char(text[end])) ++end;
  if (end - start < 6 || end - start > kMaxId) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

// Order decides: a list id wins over a video id in the same link. RD lists are passed over, so a
// link with v=abcdefghijk and list=RDabcdefghijk gives the video.
std::optional<Link> parse_link(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto id = grab(text, "list="); id && !id->starts_with("RD")) return Link{Link::Playlist, *id};
  // Kept in a variable because the loop's string_view points into it.
  const std::string short_marker = settings().short_host + "/";
  for (std::string_view marker : {std::string_view("v="), std::string_view(short_marker), std::string_view("/shorts/"),
                                  std::string_view("/embed/")}) {
    if (auto id = grab(text, marker)) return Link{Link::Video, *id};
  }
  // Without a marker the whole text may be a bare id. Video ids have 11 characters, hence the
  // lower bound.
  if (text.size() >= 11 && text.size() <= kMaxId && std::all_of(text.begin(), text.end(), id_char)) {
    std::string id(text);
    if (id.starts_with("PL") || id.starts_with("UU") || id.starts_with("LL")) return Link{Link::Playlist, id};
    return Link{Link::Video, id};
  }
  return std::nullopt;
}

bool safe_id(std::string_view id) {
  return id.size() >= 6 && id.size() <= kMaxId && std::all_of(id.begin(), id.end(), id_char);
}

std::string shown_id(std::string_view id) {
  constexpr std::size_t kShown = 64;
  std::string out;
  for (char c : id.substr(0, kShown)) out.push_back(id_char(c) ? c : '?');
  if (id.size() > kShown) out += "…";
  return out;
}

std::string watch_url(std::string_view id) { return settings().video_host + "/watch?v=" + std::string(id); }
std::string playlist_url(std::string_view id) { return settings().video_host + "/playlist?list=" + escape(id); }

}  // namespace quelp::youtube
