/*
 * Turns YouTube playlists, pasted addresses and tracks handed in by a caller into entries of the
 * play queue, and keeps the account's fetched and pinned lists up to date. The functions that need
 * the network return the current status at once and finish on a spawned worker, which leaves its
 * outcome in the shared `Youtube` object and then calls `finish`. Whole lists, whether fetched or
 * given, reach the queue through `hand_over`, which replaces its content; a single pasted video is
 * appended instead. `loading` is one flag for both `reload` and `load_list`, so the two never
 * overlap.
 */
#include <fmt/format.h>

#include "commands.hpp"
#include "library/library.hpp"
#include "quelp_shared/json.hpp"
#include "state/budget.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"
#include "youtube/internal.hpp"
#include "youtube/youtube.hpp"

namespace quelp::youtube {
namespace {

// The id goes into the watch address as it is, so `load_list` and `adopt` pass it through
// `safe_id` before calling this.
playlist::Entry entry_of(std::string_view id, std::string title, double duration) {
  return playlist::Entry{watch_url(id), std::move(title), duration, playlist::Source::Youtube};
}

// A failed reload or load: an expired grant signs the account out.
void store_failure(shell::App& app, const Failure& f) {
  auto& yt = app.state<Youtube>();
  if (expired(f)) {
    // Forgetting comes before saving because `save` writes whatever `stored` holds at that moment.
    yt.forget();
    yt.save(app);
    yt.set_error(state::msg(app, "zgoda wygasła — zaloguj się jeszcze raz", "consent expired — sign in again"));
  } else {
    yt.set_error(f.text);
  }
}

}  // namespace

void hand_over(shell::App& app, const std::string& list, std::vector<playlist::Entry> entries) {
  auto& queue = app.state<playlist::Playlist>();
  auto* library = app.try_state<library::Library>();
  // The size is measured before anything is touched, which is what lets a refusal leave the queue,
  // the library and `loaded` as they were. It must also stay ahead of the move of `entries` into
  // the queue.
  if (!state::Footprint::measure(app).fits_queue_of(state::entries_bytes(entries, state::kQueueDepth))) {
    QLOG_WARN(kTarget, "nie wczytuję playlisty {}: {}", list, state::too_large_text(app));
    app.state<Youtube>().set_error(state::too_large_text(app));
    return;
  }
  // The library is given the outgoing entries, so this has to run before `restore` replaces them.
  if (library) library->deactivate(queue.view().entries);
  queue.restore(std::move(entries), std::nullopt);
  app.state<Youtube>().loaded.with([&](auto& l) { l = list; });
  playlist::announce_view(app);
  if (library) library::announce(app);
  state::save_soon(app);
}

void unload(shell::App& app) {
  auto* yt = app.try_state<Youtube>();
  if (!yt) return;
  auto had = yt->loaded.with([](auto& l) { return l.has_value(); });
  // With no list loaded there is nothing to change, so repeated calls announce nothing.
  if (!had || !*had) return;
  yt->loaded.with([](auto& l) { l.reset(); });
  announce(app);
}

Status reload(shell::App& app) {
  auto& yt = app.state<Youtube>();
  if (!yt.refresh_token()) return yt.status();
  // The exchange tests and claims the flag in one step: of two simultaneous callers one reads
  // false and goes on, the other reads true and leaves with the current status. A separate load
  // and store would let both through.
  if (yt.loading.exchange(true)) return yt.status();
  yt.set_error(std::nullopt);
  yt.report(app, "lists", 0, 0);
  // The worker goes on using the application after this function has returned, so the application
  // must outlive it.
  auto* a = &app;
  spawn([a] {
    auto& y = a->state<Youtube>();
    try {
      auto lists = fetch_lists(*a);
      if (!lists) {
        QLOG_WARN(kTarget, "nie mogę pobrać playlist: {}", lists.error().text);
        store_failure(*a, lists.error());
      } else {
        QLOG_INFO(kTarget, "playlisty z YouTube: {}", lists->size());
        y.stored.with([&](Stored& s) { s.lists = std::move(*lists); });
        if (auto failed = y.save(*a)) y.set_error(failed);
      }
    } catch (const std::exception& e) {
      y.set_error(ipc::task_died(e.what()));
    }
    // Reached after success, failure and a caught exception alike. If the flag stayed set, every
    // later `reload` and `load_list` would return early.
    y.loading.exchange(false);
    y.finish(*a);
  });
  return yt.status();
}

Status load_list(shell::App& app, const std::string& list) {
  auto& yt = app.state<Youtube>();
  if (!yt.refresh_token()) return yt.status();
  if (yt.loading.exchange(true)) return yt.status();
  yt.set_error(std::nullopt);
  yt.report(app, "tracks", 0, 0);
  auto* a = &app;
  // `list` is captured by copy, since the caller's string may be gone by the time the worker reads
  // it.
  spawn([a, list] {
    auto& y = a->state<Youtube>();
    try {
      auto tracks = fetch_tracks(*a, list);
      if (!tracks) {
        QLOG_WARN(kTarget, "nie mogę wczytać playlisty z YouTube: {}", tracks.error().text);
        store_failure(*a, tracks.error());
      } else {
        std::vector<playlist::Entry> entries;
        for (auto& t : *tracks) {
          // One bad id costs only its own track; the rest of the list still loads.
          if (!safe_id(t.id)) {
            QLOG_WARN(kTarget, "pomijam film o nieprawidłowym identyfikatorze {} z playlisty {}", shown_id(t.id), list);
            continue;
          }
          entries.push_back(entry_of(t.id, std::move(t.title), t.duration));
        }
        QLOG_INFO(kTarget, "wczytuję z YouTube {} utworów", entries.size());
        hand_over(*a, list, std::move(entries));
      }
    } catch (const std::exception& e) {
      y.set_error(ipc::task_died(e.what()));
    }
    y.loading.exchange(false);
    y.finish(*a);
  });
  return yt.status();
}

// Needs no sign-in and does not take `loading`, so it can run beside a reload or a list load.
Status pin(shell::App& app, const std::string& url) {
  auto& yt = app.state<Youtube>();
  std::string text = url;
  // The parameter is unsigned because `std::isspace` is undefined for negative values, which the
  // bytes of non-ASCII text can be where `char` is signed.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  // `base()` of the reverse match points just past the last non-space character. For "ab  " that
  // is index 2, so the two trailing spaces go; text of spaces alone is already empty here.
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  auto link = parse_link(text);
  if (!link) {
    yt.set_error(state::msg(app, "to nie wygląda na adres playlisty ani filmu z YouTube",
                            "that does not look like a YouTube playlist or video address"));
    announce(app);
    return yt.status();
  }
  yt.set_error(std::nullopt);
  yt.report(app, "titles", 0, 1);
  auto* a = &app;
  spawn([a, link = *link] {
    auto& y = a->state<Youtube>();
    if (link.kind == Link::Video) {
      // The title is fetched before the queue's lock is taken, so the network wait does not hold
      // up the queue. The lookup gives no length, hence the duration of 0 below.
      auto title = public_title(watch_url(link.id)).value_or(state::msg(*a, "Film", "Video") + " " + link.id);
      auto entry = entry_of(link.id, std::move(title), 0);
      // One step under the queue's lock, so no change made meanwhile is lost.
      a->state<playlist::Playlist>().with([&](playlist::Inner& q) {
        q.entries.push_back(std::move(entry));
        q.current.reset();
      });
      playlist::announce_view(*a);
      state::save_soon(*a);
    } else {
      auto title = public_title(playlist_url(link.id))
                       .value_or(state::msg(*a, "Playlista", "Playlist") + " " + link.id.substr(0, 12));
      y.stored.with([&](Stored& s) {
        // Pinning a list again refreshes its title and keeps its place and count, so an id is not
        // pinned twice.
        auto it = std::find_if(s.pinned.begin(), s.pinned.end(), [&](const List& l) { return l.id == link.id; });
        if (it != s.pinned.end())
          it->title = title;
        else
          s.pinned.push_back(List{link.id, title, 0});
      });
      if (auto failed = y.save(*a)) y.set_error(failed);
    }
    y.report(*a, "titles", 1, 1);
    y.finish(*a);
  });
  return yt.status();
}

Status unpin(shell::App& app, const std::string& id) {
  auto& yt = app.state<Youtube>();
  // An unknown id removes nothing, yet the save and the announcement still follow.
  yt.stored.with([&](Stored& s) { std::erase_if(s.pinned, [&](const List& l) { return l.id == id; }); });
  if (auto failed = yt.save(app)) yt.set_error(failed);
  announce(app);
  return yt.status();
}

void adopt(shell::App& app, const std::string& list, const std::vector<Given>& tracks) {
  auto& yt = app.state<Youtube>();
  std::vector<playlist::Entry> entries;
  // `taken` counts positions looked at, refused ones included, while the cap applies to accepted
  // entries. With 600 tracks and 10 bad ids among the first 510, the loop stops at `taken` 510
  // with 500 entries, and 90 are reported as left out.
  std::size_t cut_titles = 0, taken = 0;
  // As much as a list load takes, titles as long as the site's public ones: the
  // queue and state.json hold no more than a load would give them.
  for (; taken < tracks.size() && entries.size() < kTrackCap; ++taken) {
    auto& g = tracks[taken];
    if (!safe_id(g.id)) {
      QLOG_WARN(kTarget, "pomijam pozycję o nieprawidłowym identyfikatorze {} z playlisty {}", shown_id(g.id), list);
      continue;
    }
    std::string title = first_chars(g.title, kPublicTitleChars);
    // Both sizes are in bytes, so a smaller one means characters were dropped: 80 two-byte
    // characters give 160 on both sides and do not count as cut.
    if (title.size() < g.title.size()) ++cut_titles;
    entries.push_back(entry_of(g.id, title.empty() ? "Film " + g.id : std::move(title), g.duration));
  }
  if (taken < tracks.size())
    QLOG_WARN(kTarget, "z playlisty {} biorę pierwsze {} utworów, pomijam {} dalszych pozycji", list, kTrackCap,
              tracks.size() - taken);
  if (cut_titles > 0)
    QLOG_WARN(kTarget, "skracam {} tytułów z playlisty {} do {} znaków", cut_titles, list, kPublicTitleChars);
  // Items all refused are no items: the queue stays as it is.
  if (entries.empty()) {
    QLOG_WARN(kTarget, "odtwarzacz nie podał żadnych pozycji playlisty {}", list);
    yt.finish(app);
    return;
  }
  QLOG_INFO(kTarget, "z odtwarzacza: {} pozycji playlisty {}", entries.size(), list);
  hand_over(app, list, std::move(entries));
  yt.finish(app);
}

// Accepts each item as an object or as an array in the order id, title, duration, so
// {"id":"abcdef"} and ["abcdef"] read the same, with an empty title and duration 0. The first bad
// item rejects the whole input, with its position in the error, such as "[2].duration: ". The form
// of an id is not checked here but in `adopt`.
Result<std::vector<Given>> read_given(const Json& v) {
  if (!v.is_array()) return fail("invalid type: " + json::kind_of(v) + ", expected a sequence");
  std::vector<Given> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    const std::string at = fmt::format("[{}]", i);
    Given g;
    const Json *id = nullptr, *title = nullptr, *duration = nullptr;
    if (item.is_object()) {
      if (auto it = item.find("id"); it != item.end()) id = &*it;
      if (auto it = item.find("title"); it != item.end()) title = &*it;
      if (auto it = item.find("duration"); it != item.end()) duration = &*it;
    } else if (item.is_array()) {
      // These bounds make `item[0]` valid below and refuse a fourth element instead of ignoring
      // it.
      if (item.empty() || item.size() > 3)
        return fail(at + ": invalid length " + std::to_string(item.size()) + ", expected 1 to 3 elements");
      id = &item[0];
      if (item.size() > 1) title = &item[1];
      if (item.size() > 2) duration = &item[2];
    } else {
      return fail(at + ": invalid type: " + json::kind_of(item) + ", expected an item");
    }
    if (!id) return fail(at + ": missing field `id`");
    auto s = json::as_string(*id);
    if (!s) return fail(at + ".id: " + s.error());
    g.id = *s;
    if (title) {
      auto t = json::as_string(*title);
      if (!t) return fail(at + ".title: " + t.error());
      g.title = *t;
    }
    if (duration) {
      auto d = json::as_f64(*duration);
      if (!d) return fail(at + ".duration: " + d.error());
      g.duration = *d;
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace quelp::youtube
