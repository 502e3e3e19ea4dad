#include "state/apply.hpp"

#include <algorithm>
#include <cmath>

#include "shell/window.hpp"
#include "state/engine_link.hpp"
#include "state/screen.hpp"
#include "state/neighbours.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"

namespace quelp::state {
namespace {

float clamp_unit(float v, float neutral) { return std::isnan(v) ? neutral : std::clamp(v, 0.0f, 1.0f); }

}  // namespace

void apply(shell::App& app, Persisted record) {
  auto& s = app.state<Settings>();

  // The library takes the tree; its active list (or a first "default" one) holds
  // the queue, restored below.
  restore_library(app, std::move(record.library), record.active, record.entries.size());

  // 2-6. Settings read unchanged, the visual kind, the grip, the thumb, the language.
  put(s.skip_silence, record.skip_silence);
  put(s.level_match, record.level_match);
  put(s.crt, record.crt);
  put(s.vis, record.vis);
  std::string kind = "random";
  if (record.screen && valid_kind(*record.screen))
    kind = *record.screen;
  else if (record.kind < SCREEN_KINDS.size())
    kind = std::string(SCREEN_KINDS[record.kind]);
  if (auto l = s.kind.lock()) *l = std::move(kind);
  put(s.grip, std::clamp<std::uint8_t>(record.grip, 100, 150));
  put(s.round, record.round);
  if (auto l = s.lang.lock()) *l = normalise_language(record.lang);

  // Skin.
  apply_skin(app, record.skin);

  // Queue: entries moved in; a current index past the end is dropped.
  app.state<playlist::Playlist>().restore(std::move(record.entries), record.current
                                                                           ? std::optional<std::size_t>(*record.current)
                                                                           : std::nullopt);

  // Engine.
  record.volume = clamp_unit(record.volume, 1.0f);
  record.balance = clamp_unit(record.balance, 0.5f);
  apply_engine(app, record);

  // The rest of the settings.
  put(s.countdown, record.countdown);
  put(s.shuffle, record.shuffle);
  put(s.repeat, record.repeat);
  put(s.visual, record.visual <= 3 ? record.visual : std::uint8_t(0));
  put(s.peaks, record.peaks);
  put(s.echo, record.echo);
  put(s.falloff, std::min<std::uint8_t>(record.falloff, 2));

  // 11-12. The main window's place, and the anchor the reopened windows are placed from.
  set_main_anchor(app, place_main_window(app, record.main));

  // 13-14.
  put(s.restored, true);
  refresh_titles(app);
  announce_settings(app);
  announce_library(app);

  // 15-17. Windows saved as open, placed from the anchor, which is then cleared;
  // then the group and each window are kept on screen.
  reopen_windows(app, record);
  set_main_anchor(app, std::nullopt);
  keep_windows_on_screen(app);

  // 18.
  if (auto main = app.window("main")) (void)main->set_focus();
}

void restore_at_startup(shell::App& app) {
  Loaded loaded = read_state(app);
  const bool skip_silence = loaded.record.skip_silence;
  const bool level_match = loaded.record.level_match;
  apply(app, std::move(loaded.record));
  engine_skip_silence(app, skip_silence);
  engine_level_match(app, level_match);
  // Saves may write from now on, unless the file is there but out of reach:
  // then this run's defaults must never replace it.
  if (!loaded.keep)
    STATE_RESTORED.store(true);
  else
    QLOG_WARN(kTarget, "nie zapiszę stanu w tym uruchomieniu, żeby nie zastąpić pliku, którego nie mogę odczytać");
}

}  // namespace quelp::state
