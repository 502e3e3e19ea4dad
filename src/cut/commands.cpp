// The queue side of cutting: which entry is cut and where its clip goes.
#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "audio/engine.hpp"
#include "commands.hpp"
#include "cut/cut.hpp"
#include "state/budget.hpp"
#include "state/save.hpp"
#include "tags/tags.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::cut {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNothingLoaded = "nie ma czego ciąć — żaden utwór nie jest wczytany";
constexpr const char* kNotInserted = "wycinek powstał, ale nie mogę go dołożyć do listy";

bool starts_with_prefix(const std::string& path, const std::string& prefix) {
  const std::string stem = fs::path(path).stem().string();
  return names::lossy_utf8(stem) == stem && stem.starts_with(prefix);
}

}  // namespace

std::size_t place_clip(playlist::Inner& in, std::size_t index, const std::string& prefix, playlist::Entry clip) {
  // The queue may have changed meanwhile: the remembered index, limited to the
  // list as it is now (an emptied queue takes the clip as its only entry).
  const auto n = std::ptrdiff_t(in.entries.size());
  const std::ptrdiff_t s = std::min(std::ptrdiff_t(std::min<std::size_t>(index, PTRDIFF_MAX)), n - 1);
  std::ptrdiff_t p = s + 1;
  while (p < n && starts_with_prefix(in.entries[std::size_t(p)].path, prefix)) ++p;
  in.entries.insert(in.entries.begin() + p, std::move(clip));
  if (in.current && *in.current >= std::size_t(p)) ++*in.current;
  return std::size_t(p);
}

Result<playlist::View> cut_playing(shell::App& app, double start, double end) {
  auto& queue = app.state<playlist::Playlist>();
  std::size_t index = 0;
  playlist::Entry source;
  {
    auto l = queue.guarded().lock();
    if (!l || !l->current || *l->current >= l->entries.size()) return fail(kNothingLoaded);
    index = *l->current;
    source = l->entries[index];
  }
  if (source.source == playlist::Source::Youtube) return fail("ciąć można tylko pliki z dysku");

  // The queue is not locked while the clip is written.
  auto clip = cut(source.path, start, end);
  if (!clip) return fail(clip.error());
  const std::string prefix = fs::path(source.path).stem().string() + "_";

  auto info = audio::probe(*clip);
  if (!info) {
    QLOG_WARN(kTarget, "nie mogę zbadać wycinka {}: {}", *clip, info.error());
    return fail(kNotInserted);
  }
  playlist::Entry entry{names::lossy_utf8(*clip), tags::label(tags::read(*clip), *clip), info->duration_seconds,
                        playlist::Source::Local};

  // The clip joins the queue: refused, with the clip left on disk, when the state
  // file cannot hold it.
  if (const auto footprint = state::Footprint::measure(app); !footprint.fits(footprint.appended(entry))) {
    QLOG_WARN(kTarget, "nie wstawiam wycinka {}: {}", names::shown_path(*clip), state::too_large_text(app));
    return fail(state::too_large_text(app));
  }
  playlist::View view;
  const bool changed = queue.change(
      app,
      [&](playlist::Inner& in) { place_clip(in, index, prefix, entry); },
      &view);
  if (!changed) return fail(kNotInserted);
  state::save_soon(app);
  return view;
}

void register_commands(ipc::Registry& r) {
  r.async("playlist_cut", [](ipc::Call& c) {
    const double start = c.arg<double>("start");
    const double end = c.arg<double>("end");
    auto& app = c.app;
    c.blocking([&app, start, end]() -> ipc::Answer {
      auto view = cut_playing(app, start, end);
      if (!view) return fail(view.error());
      return playlist::to_json(*view);
    });
  });
}

}  // namespace quelp::cut
