#include "deconstruct/deconstruct.hpp"

#include "audio/engine.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <utility>

namespace quelp::deconstruct {

namespace cache = quelp_shared::cache;

namespace {

void set_hook(shell::App& app, std::shared_ptr<mixer::StemMix> mix) {
  if (auto* engine = app.try_state<audio::Engine>()) engine->set_hook(std::move(mix));
}

// The mix of the current track's analysis as cached, freshly opened.
Result<std::shared_ptr<mixer::StemMix>> open_mix(shell::App& app, const std::string& path, const std::string& engine) {
  auto cdir = cache_dir(app);
  if (!cdir) return fail("brak katalogu cache");
  auto key = cache::key(path, engine);
  if (!key) return fail("nie mogę odczytać pliku");
  auto a = cache::load(*cdir, *key);
  if (!a) return fail("ten utwór nie został jeszcze przeanalizowany");
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < a->stems.size(); ++i) paths.push_back(cache::stem_path(*cdir, *key, a->generation, i));
  return mixer::StemMix::open(a->stems, paths, a->frames);
}

// The current entry when it is the local file the engine has loaded.
Result<playlist::Entry> loaded_entry(shell::App& app) {
  auto& d = app.state<Deconstruct>();
  auto entry = current_entry(app);
  if (!entry) return fail("nie wybrano utworu");
  if (entry->source != playlist::Source::Local) return fail("ścieżki są dostępne tylko dla plików z dysku");
  // The engine plays what it loaded last; the queue may point elsewhere meanwhile.
  std::lock_guard l(d.state_mutex);
  if (d.state.loaded != entry->path) return fail("ten utwór nie jest teraz wczytany");
  return *entry;
}

}  // namespace

Status use_stems(shell::App& app, bool on) {
  auto& d = app.state<Deconstruct>();
  if (!on) {
    bool was_using = false;
    {
      std::lock_guard l(d.state_mutex);
      if (d.state.active && d.state.active->using_) {
        d.state.active->using_ = false;
        was_using = true;
      }
    }
    if (was_using) set_hook(app, nullptr);
    return {};
  }
  auto entry = loaded_entry(app);
  if (!entry) return fail(entry.error());
  auto engine = engine_id(app);
  if (!engine) return fail(engine.error());
  std::shared_ptr<mixer::StemMix> mix;
  {
    std::lock_guard l(d.state_mutex);
    if (d.state.active && d.state.active->path == entry->path && d.state.active->engine == *engine)
      mix = d.state.active->mix;
  }
  if (!mix) {
    auto opened = open_mix(app, entry->path, *engine);
    if (!opened) return fail(opened.error());
    mix = *opened;
  }
  {
    std::lock_guard l(d.state_mutex);
    d.state.active = Active{entry->path, *engine, mix, true};
  }
  set_hook(app, mix);
  return {};
}

Status use_new_stems(shell::App& app) {
  auto& d = app.state<Deconstruct>();
  bool was_using = false;
  {
    std::lock_guard l(d.state_mutex);
    was_using = d.state.active && d.state.active->using_;
    d.state.active.reset();
  }
  auto r = use_stems(app, true);
  // The old mix must not go on playing once its Active is gone.
  if (!r && was_using) set_hook(app, nullptr);
  return r;
}

Status reopen(shell::App& app) {
  auto& d = app.state<Deconstruct>();
  std::optional<Active> old;
  {
    std::lock_guard l(d.state_mutex);
    old = std::move(d.state.active);
    d.state.active.reset();
  }
  if (!old) return {};
  if (!old->using_) return {};
  auto before = old->mix->state();
  // The old mix is still the engine's hook: when the new stems cannot be opened it
  // goes too, so that what plays is what the state and the window say.
  auto opened = [&]() -> Result<Active> {
    auto entry = loaded_entry(app);
    if (!entry) return fail(entry.error());
    auto engine = engine_id(app);
    if (!engine) return fail(engine.error());
    auto mix = open_mix(app, entry->path, *engine);
    if (!mix) return fail(mix.error());
    return Active{entry->path, *engine, *mix, true};
  }();
  if (!opened) {
    set_hook(app, nullptr);
    return fail(opened.error());
  }
  auto mix = opened->mix;
  // The settings are copied before the new mix is heard.
  for (const auto& c : mix->controls()) {
    const auto& n = c->def;
    const mixer::StemState* from = nullptr;
    for (const auto& o : before)
      if (o.def.id == n.id) from = &o;
    if (!from && n.parent)
      for (const auto& o : before)
        if (!from && o.def.id == *n.parent) from = &o;
    if (!from)
      for (const auto& o : before)
        if (!from && o.def.id.starts_with(n.id + ".")) from = &o;
    if (!from) continue;
    auto* target = mix->control(n.id);
    target->level = std::clamp(from->level, 0.0f, 1.5f);
    target->muted = from->muted;
    target->solo = from->solo;
  }
  {
    std::lock_guard l(d.state_mutex);
    d.state.active = std::move(*opened);
  }
  set_hook(app, mix);
  return {};
}

namespace {

// Automatic use for the loaded `path`, when the capabilities are known; true when
// it could be decided.
bool auto_apply_loaded(shell::App& app, const std::string& path) {
  auto caps = info(app);
  if (!caps) return false;
  auto cdir = cache_dir(app);
  if (cdir)
    if (auto key = cache::key(path, caps->engine); key && cache::load(*cdir, *key)) {
      if (auto r = use_stems(app, true); !r) QLOG_WARN(kLog, "nie mogę włączyć ścieżek: {}", r.error());
    }
  return true;
}

}  // namespace

void on_load(shell::App& app, const std::string& path) {
  auto& d = app.state<Deconstruct>();
  std::lock_guard op(d.op_lock);
  bool auto_apply = d.config(app);
  {
    std::lock_guard l(d.state_mutex);
    d.state.active.reset();
    d.state.loaded = path;
    d.state.apply_when_known.reset();
  }
  // Playback never waits for the add-on: without its capabilities the stems come
  // on once the query in the background has found them.
  if (auto_apply && program(app) && !auto_apply_loaded(app, path)) {
    std::lock_guard l(d.state_mutex);
    d.state.apply_when_known = path;
  }
  emit(app, false);
}

void apply_when_known(shell::App& app) {
  auto& d = app.state<Deconstruct>();
  std::lock_guard op(d.op_lock);
  std::string path;
  {
    std::lock_guard l(d.state_mutex);
    auto pending = std::exchange(d.state.apply_when_known, std::nullopt);
    if (!pending || pending != d.state.loaded || d.state.active) return;
    path = *pending;
  }
  if (d.config(app)) auto_apply_loaded(app, path);
}

}  // namespace quelp::deconstruct
