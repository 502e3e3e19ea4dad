/*
 * Carries out the window's requests about stem separation and reports the resulting state back to
 * it. read_request turns JSON into a checked Request, handle_request runs it under op_lock, and
 * emit broadcasts a fresh status snapshot after changes. The add-on's capabilities come from a
 * query on a detached thread; info returns the stored answer, starts a query or waits for one, and
 * an epoch counter discards answers that were asked for too early. state_mutex guards the shared
 * state and is not recursive, so helpers that lock it themselves must be called without it; where
 * both locks are taken, op_lock comes first.
 */
#include "deconstruct/deconstruct.hpp"

#include "audio/engine.hpp"
#include "plugins/plugins.hpp"
#include "quelp_shared/json.hpp"
#include "shell/window.hpp"
#include "skins/skins.hpp"
#include "state/save.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace quelp::deconstruct {

namespace fs = std::filesystem;
namespace cache = quelp_shared::cache;

namespace {

Deconstruct& service(shell::App& app) { return app.state<Deconstruct>(); }

// An empty base means the platform folder is unknown. Joining it anyway would give a relative
// path, and files would be read, written or cleared under the working directory.
std::optional<fs::path> under(const fs::path& base, const char* name) {
  if (base.empty()) return std::nullopt;
  return base / name;
}

// Goes through the cache's own text form, so the window sees the same fields as the stored file;
// text that doesn't parse becomes null.
Json analysis_json(const cache::Analysis& a) {
  auto j = quelp::json::parse_strict(cache::write_analysis(a));
  return j ? *j : Json();
}

// A missing path, an unreadable file, one over the 64 KiB limit, malformed JSON or a value that
// isn't a boolean all count as false, so automatic use stays off unless the file plainly says
// true.
bool read_config_file(shell::App& app) {
  auto p = config_path(app);
  if (!p) return false;
  auto text = files::read_small_file(*p, 64 << 10);
  if (!text) return false;
  auto j = quelp::json::parse_strict(*text);
  if (!j || !j->is_object()) return false;
  auto it = j->find("auto_apply");
  if (it == j->end()) return false;
  if (!it->is_boolean()) return false;
  return it->get<bool>();
}

// The window request's members, read the way the JSON reader reports them.
struct BadRequest {
  std::string text;
};
// Throws BadRequest for a missing or mistyped member, so it may only be called inside the try
// block of read_request, which turns the exception into an ordinary error.
bool req_bool(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) throw BadRequest{std::string("missing field `") + key + "`"};
  auto v = quelp::json::as_bool(*it);
  if (!v) throw BadRequest{v.error()};
  return *v;
}
std::string req_string(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) throw BadRequest{std::string("missing field `") + key + "`"};
  auto v = quelp::json::as_string(*it);
  if (!v) throw BadRequest{v.error()};
  return *v;
}

// Names accepted by read_request, listed in this order in its error text. A new operation needs an
// entry here and a branch in handle_request; with the entry alone it would succeed without doing
// anything.
constexpr const char* kOps[] = {"status", "set_auto_apply", "uninstall",   "analyze", "cancel",
                                "use_stems", "split",       "merge",       "set_stem", "reset_mix",
                                "clear_cache", "purge_data", "show",       "hide",     "toggle"};

// Takes state_mutex itself, so the caller must not hold it. A finished job stays in the state with
// `running` false and doesn't count.
bool job_running(Deconstruct& d) {
  std::lock_guard l(d.state_mutex);
  return d.state.job && d.state.job->running;
}

}  // namespace

// The file is read without the lock, so the value is checked again before it is stored: a
// set_auto_apply that came in between wins over the older file content. After that the file isn't
// read again.
bool Deconstruct::config(shell::App& app) {
  {
    std::lock_guard l(state_mutex);
    if (state.auto_apply) return *state.auto_apply;
  }
  bool v = read_config_file(app);
  std::lock_guard l(state_mutex);
  if (!state.auto_apply) state.auto_apply = v;
  return *state.auto_apply;
}

std::optional<fs::path> data_dir(shell::App& app) { return under(app.dirs().data, "deconstruct"); }
std::optional<fs::path> cache_dir(shell::App& app) { return under(app.dirs().cache, "deconstruct"); }
std::optional<fs::path> config_path(shell::App& app) { return under(app.dirs().config, "deconstruct.json"); }

std::optional<playlist::Entry> current_entry(shell::App& app) {
  auto* p = app.try_state<playlist::Playlist>();
  if (!p) return std::nullopt;
  // The index is checked against the entries of the same view, so a stale or out-of-range position
  // reads as no current track.
  auto v = p->view();
  if (!v.current || *v.current >= v.entries.size()) return std::nullopt;
  return v.entries[*v.current];
}

std::optional<fs::path> program(shell::App& app) {
  auto i = plugins::installed(app, "deconstruct");
  if (!i) return std::nullopt;
  return i->program;
}

// The caller holds state_mutex. Raising the epoch makes a query still under way worthless: it
// started with, say, epoch 4, finds 5 when it ends, and stores neither its answer nor its failure.
void forget_info(Deconstruct& d) {
  d.state.info.reset();
  d.state.query_failed.reset();
  ++d.state.info_epoch;
}

namespace {

// Starts the capability query on a thread of its own; `l` holds state_mutex.
void start_query(shell::App& app, std::unique_lock<std::mutex>& l, const fs::path& prog, const fs::path& data) {
  auto& d = service(app);
  // Set before the lock is released, so that a second caller joins this query instead of starting
  // another process.
  d.state.query_running = true;
  const auto epoch = d.state.info_epoch;
  l.unlock();
  // The detached thread keeps this plain pointer, so the app object must outlive the query.
  auto* a = &app;
  bool started = spawn_detached("", [a, prog, data, epoch] {
    auto got = query_info(prog, data);
    auto& d = service(*a);
    bool stored = false;
    {
      std::lock_guard l(d.state_mutex);
      // Cleared for an outdated query too; otherwise waiters in info would sit until their
      // deadline and no new query could start.
      d.state.query_running = false;
      // An answer to a query from before the capabilities were forgotten is dropped.
      if (epoch == d.state.info_epoch && got) {
        d.state.info = got;
        stored = true;
      } else if (epoch == d.state.info_epoch) {
        d.state.query_failed = std::chrono::steady_clock::now();
      }
    }
    // Notified after the lock is released. What follows needs it free as well: apply_when_known
    // takes op_lock and then state_mutex, and emit locks state_mutex through status.
    d.query_done.notify_all();
    if (!stored) return;
    // What was shown without the capabilities is shown again with them.
    apply_when_known(*a);
    emit(*a, false);
  });
  l.lock();
  // The thread body never ran, so its bookkeeping is done here; without it query_running would
  // stay set and block later queries.
  if (!started) {
    QLOG_WARN(kLog, "dodatek nie odpowiedział na czas");
    d.state.query_running = false;
    d.state.query_failed = std::chrono::steady_clock::now();
    d.query_done.notify_all();
  }
}

}  // namespace

// With Ask::Cached this starts a query at most and returns what is known at that moment, often
// nothing on the first call. With Ask::Wait it blocks until an answer, a failure or the deadline,
// so the caller must hold no lock the query's thread needs. Nothing is returned when the add-on or
// its data folder is missing.
std::optional<protocol::Info> info(shell::App& app, Ask ask) {
  auto& d = service(app);
  {
    std::lock_guard l(d.state_mutex);
    if (d.state.info) return d.state.info;
  }
  auto prog = program(app);
  auto data = data_dir(app);
  if (!prog || !data) return std::nullopt;
  // Taken before the lock, so that a failure recorded while this call waits compares as new, and
  // an older one doesn't end an Ask::Wait call early.
  const auto since = std::chrono::steady_clock::now();
  // The query gives up after 10 s; the margin is for a busy machine.
  const auto deadline = since + std::chrono::seconds(30);
  bool asked = false;
  std::unique_lock l(d.state_mutex);
  // Example for Ask::Wait: an outdated query is running, so the first pass waits for it. It leaves
  // neither info nor a failure time, so the second pass starts a new query and sets `asked`. If
  // that one fails too, the third pass breaks instead of trying for ever.
  while (!d.state.info) {
    if (!d.state.query_running) {
      const auto& failed = d.state.query_failed;
      // A query that ended without an answer while we waited (ours or one we joined).
      if (asked || (failed && *failed >= since)) break;
      // Frequent status calls would otherwise start a new process each time while the add-on is
      // failing. Ask::Wait ignores this memory and tries again.
      if (ask == Ask::Cached && failed && since - *failed < kQueryFailureMemory) break;
      start_query(app, l, *prog, *data);
      asked = true;
    }
    if (ask == Ask::Cached) break;
    // A query that was already running may have been one from before the
    // capabilities were forgotten: then ours follows it.
    if (!d.query_done.wait_until(l, deadline, [&] { return !d.state.query_running; })) break;
  }
  return d.state.info;
}

// Keeps two cases apart for the user: the add-on isn't installed, or it is but its capabilities
// aren't known.
Result<std::string> engine_id(shell::App& app) {
  if (!program(app)) return fail("dodatek Dekonstrukcja nie jest zainstalowany");
  auto i = info(app);
  if (!i) return fail("dodatek nie odpowiada");
  return i->engine;
}

// Reads the job without locking; status calls it with state_mutex held. A null `error` means none
// was recorded.
Json job_json(const JobInfo& job) {
  Json j = Json::object();
  j["engine"] = job.engine;
  j["path"] = job.path;
  j["phase"] = job.phase;
  j["done"] = job.done;
  j["total"] = job.total;
  j["error"] = job.error ? Json(*job.error) : Json();
  j["running"] = job.running;
  return j;
}

Json stem_state_json(const mixer::StemState& s) {
  Json j = Json::object();
  j["id"] = s.def.id;
  j["kind"] = s.def.kind;
  j["parent"] = s.def.parent ? Json(*s.def.parent) : Json();
  j["hz"] = s.def.hz ? Json(*s.def.hz) : Json();
  j["level"] = quelp::json::f32(s.level);
  j["muted"] = s.muted;
  j["solo"] = s.solo;
  return j;
}

// Builds the whole snapshot the window draws from. Parts that don't apply stay null rather than
// being left out, and `sizes` decides whether the folders are measured.
Result<Json> status(shell::App& app, bool sizes) {
  auto& d = service(app);
  // Must come before the locked section below, since config locks state_mutex itself.
  bool auto_apply = d.config(app);
  auto cdir = cache_dir(app);
  auto installed = plugins::installed(app, "deconstruct");
  std::optional<protocol::Info> caps;
  if (installed) caps = info(app);

  auto entry = current_entry(app);
  Json track;
  if (entry) {
    track = Json::object();
    track["path"] = entry->path;
    track["title"] = entry->title;
    bool local = entry->source == playlist::Source::Local;
    track["local"] = local;
    Json analysis;
    // The cache key needs the engine name, so a stored analysis shows as null until the
    // capabilities are known.
    if (local && caps && cdir) {
      if (auto k = cache::key(entry->path, caps->engine))
        if (auto a = cache::load(*cdir, *k)) analysis = analysis_json(*a);
    }
    track["analysis"] = analysis;
  }

  Json mix, job, cache_bytes, data_bytes;
  bool visible = false;
  {
    std::lock_guard l(d.state_mutex);
    // The queue may already point at another track than the one whose mix is open; its mix is then
    // left out, so sliders never appear under the wrong title.
    if (d.state.active && entry && d.state.active->path == entry->path) {
      mix = Json::object();
      mix["using"] = d.state.active->using_;
      Json stems = Json::array();
      for (const auto& s : d.state.active->mix->state()) stems.push_back(stem_state_json(s));
      mix["stems"] = std::move(stems);
    }
    if (auto w = app.window("deconstruct")) visible = w->is_visible();
    if (d.state.job) job = job_json(*d.state.job);
    // Unmeasured sizes go out as null, which the receiver can tell from 0, the value for an
    // unknown folder.
    if (sizes) {
      cache_bytes = cdir ? cache::size(*cdir) : 0;
      auto ddir = data_dir(app);
      data_bytes = ddir ? cache::size(*ddir) : 0;
    }
  }

  Json s = Json::object();
  s["available"] = true;
  s["window_visible"] = visible;
  if (installed) {
    Json plugin = Json::object();
    plugin["version"] = installed->manifest.version;
    s["plugin"] = std::move(plugin);
  } else {
    s["plugin"] = Json();
  }
  // False also stands for capabilities not known yet; `plugin` being non-null shows that the
  // add-on is installed all the same.
  s["supported"] = caps ? caps->supported : false;
  s["missing_bytes"] = caps ? caps->missing_bytes : 0;
  s["auto_apply"] = auto_apply;
  s["track"] = std::move(track);
  s["job"] = std::move(job);
  s["mix"] = std::move(mix);
  s["cache_bytes"] = std::move(cache_bytes);
  s["data_bytes"] = std::move(data_bytes);
  return s;
}

// Call without state_mutex, which status takes. Failures to build or deliver the snapshot are only
// logged, so an operation already done isn't reported as failed.
void emit(shell::App& app, bool sizes) {
  auto s = status(app, sizes);
  if (!s) {
    QLOG_WARN(kLog, "nie mogę rozgłosić stanu dekonstrukcji: {}", s.error());
    return;
  }
  try {
    app.emit("deconstruct:changed", *s);
  } catch (const std::exception& e) {
    QLOG_WARN(kLog, "nie mogę rozgłosić stanu dekonstrukcji: {}", e.what());
  }
}

// Mode 0 hides, 1 shows and 2 toggles. Toggling is resolved to one of the others first, and a
// window not built yet counts as hidden, so it gets built and shown. Hiding never builds one.
void show_window(shell::App& app, int mode) {
  auto w = app.window("deconstruct");
  if (mode == 2) mode = (w && w->is_visible()) ? 0 : 1;
  if (mode == 0) {
    if (w) (void)w->hide();
    return;
  }
  if (!w) {
    shell::WindowConfig c;
    c.label = "deconstruct";
    c.title = "DEKONSTRUKCJA";
    c.url = "index.html";
    c.inner = {460, 520};
    c.min_size = shell::Size{380, 360};
    // Built hidden, so that it appears only after glass_window has been applied.
    c.visible = false;
    c.center = true;
    c.decorations = false;
    c.transparent = true;
    c.resizable = true;
    c.maximizable = false;
    c.skip_taskbar = false;
    // When building fails, the label is looked up once more, and a window found under it is used
    // as it is; only without one is the failure logged.
    auto built = app.build_window(c);
    if (built) {
      w = *built;
      skins::glass_window(app, *w);
    } else if (!(w = app.window("deconstruct"))) {
      QLOG_WARN(kLog, "nie mogę utworzyć okna dekonstrukcji: {}", built.error());
      return;
    }
  }
  (void)w->show();
  (void)w->set_focus();
}

void plugin_installed(shell::App& app) {
  auto& d = service(app);
  {
    std::lock_guard l(d.state_mutex);
    // Answers from a previously installed add-on must not be taken for the new one's, including
    // one still on its way.
    forget_info(d);
  }
  show_window(app, 1);
  // The install thread may wait: the window then opens on the new capabilities.
  (void)info(app, Ask::Wait);
  emit(app, true);
}

// Guarantees what handle_request relies on when it dereferences: `on` is set for set_auto_apply,
// use_stems and clear_cache, `id` for split, merge and set_stem. {"op":"split"} fails with
// "missing field `id`"; members an operation doesn't use are ignored.
Result<Request> read_request(const Json& request) {
  if (!request.is_object())
    return fail("invalid type: " + quelp::json::kind_of(request) + ", expected internally tagged enum Request");
  auto op_it = request.find("op");
  if (op_it == request.end()) return fail("missing field `op`");
  if (!op_it->is_string()) return fail("invalid type: " + quelp::json::kind_of(*op_it) + ", expected variant identifier");
  Request r;
  r.op = op_it->get<std::string>();
  bool known = false;
  for (auto* o : kOps) known = known || r.op == o;
  if (!known) {
    std::string list;
    for (auto* o : kOps) list += std::string(list.empty() ? "" : ", ") + "`" + o + "`";
    return fail("unknown variant `" + r.op + "`, expected one of " + list);
  }
  try {
    const auto& op = r.op;
    if (op == "set_auto_apply" || op == "use_stems") r.on = req_bool(request, "on");
    if (op == "split" || op == "merge" || op == "set_stem") r.id = req_string(request, "id");
    // The member is called `all` in the request but travels in `on`: true clears the whole cache,
    // false the current track's part.
    if (op == "clear_cache") r.on = req_bool(request, "all");
    if (op == "set_stem") {
      // For the three optional settings null means the same as absent: leave that setting
      // unchanged.
      if (auto it = request.find("level"); it != request.end() && !it->is_null()) {
        auto v = quelp::json::as_f32(*it);
        if (!v) return fail(v.error());
        r.level = *v;
      }
      if (auto it = request.find("muted"); it != request.end() && !it->is_null()) r.muted = req_bool(request, "muted");
      if (auto it = request.find("solo"); it != request.end() && !it->is_null()) r.solo = req_bool(request, "solo");
    }
  } catch (const BadRequest& e) {
    return fail(e.text);
  }
  return r;
}

// Expects a Request that passed read_request, since `on` and `id` are dereferenced unchecked.
// op_lock runs operations one after another, also against track loads, which take the same lock.
Status handle_request(shell::App& app, const Request& request) {
  auto& d = service(app);
  const auto& op = request.op;
  const auto& on = request.on;
  const auto& id = request.id;
  const auto& level = request.level;
  const auto& muted = request.muted;
  const auto& solo = request.solo;
  // Requests that need the capabilities wait for them here, before the operation
  // lock, so that a slow add-on holds up neither track loads nor other requests.
  if (op == "analyze" || op == "split" || op == "merge" || (op == "use_stems" && *on) ||
      (op == "clear_cache" && !*on))
    (void)info(app, Ask::Wait);
  {
    std::lock_guard op_lock(d.op_lock);
    if (op == "status") return {};
    if (op == "set_auto_apply") {
      std::lock_guard l(d.state_mutex);
      // The new value holds for this session even if the write below fails, which is only logged.
      d.state.auto_apply = *on;
      if (auto p = config_path(app)) {
        std::error_code ec;
        fs::create_directories(p->parent_path(), ec);
        // The state files' writer: a link is followed only to a regular file, so a
        // FIFO or a device under the name never holds up or takes the write.
        const std::string text = std::string("{\n  \"auto_apply\": ") + (*on ? "true" : "false") + "\n}";
        if (auto written = state::write_atomically(*p, text, false); !written)
          QLOG_WARN(kLog, "nie mogę zapisać ustawień dekonstrukcji: {}", written.error());
      }
      return {};
    }
    if (op == "uninstall") {
      if (job_running(d)) return fail("poczekaj, aż skończy się analiza");
      // Order matters: the engine lets go of the mix first, then the state drops it and the
      // capabilities, and only then is the add-on removed. use_stems locks state_mutex itself, so
      // it stays outside the block below.
      if (auto r = use_stems(app, false); !r) return r;
      {
        std::lock_guard l(d.state_mutex);
        d.state.active.reset();
        forget_info(d);
      }
      show_window(app, 0);
      auto removed = plugins::remove(app, "deconstruct");
      // Sent whether or not the removal worked, because the mix and the window have changed
      // already; the removal's own result is returned.
      emit(app, true);
      return removed;
    }
    if (op == "analyze") return start_job(app, Analyze{});
    if (op == "split") return start_job(app, Split{*id});
    if (op == "merge") return start_job(app, Merge{*id});
    if (op == "cancel") {
      std::lock_guard l(d.state_mutex);
      if (d.state.cancel) {
        // The flag is set first, so the cancellation is recorded even when no input is parked yet
        // or writing to it fails.
        d.state.cancel->cancelled = true;
        d.state.cancel->cancel();
      }
      return {};
    }
    if (op == "use_stems") {
      auto r = use_stems(app, *on);
      if (!r) return r;
      emit(app, false);
      return {};
    }
    if (op == "set_stem") {
      std::shared_ptr<mixer::StemMix> mix;
      {
        std::lock_guard l(d.state_mutex);
        // The shared pointer keeps the mix alive after the lock is released, even if `active` is
        // reset meanwhile.
        if (d.state.active) mix = d.state.active->mix;
      }
      if (!mix) return {};
      auto* c = mix->control(*id);
      // An unknown stem, like no open mix above, counts as success: a slider message may arrive
      // after the stems have changed.
      if (!c) return {};
      // NaN is handled separately because std::clamp would pass it through: its comparisons are
      // all false. Otherwise 2.0 becomes 1.5 and -1 becomes 0.
      if (level) c->level = std::isnan(*level) ? 0.0f : std::clamp(*level, 0.0f, 1.5f);
      if (muted) c->muted = *muted;
      if (solo) c->solo = *solo;
      return {};
    }
    if (op == "reset_mix") {
      std::lock_guard l(d.state_mutex);
      if (d.state.active)
        for (auto& c : d.state.active->mix->controls()) {
          c->level = 1.0f;
          c->muted = false;
          c->solo = false;
        }
      return {};
    }
    if (op == "clear_cache" || op == "purge_data") {
      // Deleting under a running job would pull its files away mid-write.
      if (job_running(d)) return fail("poczekaj, aż skończy się analiza");
      // The engine's hook and the open mix go before the files they came from are deleted.
      if (auto r = use_stems(app, false); !r) return r;
      {
        std::lock_guard l(d.state_mutex);
        d.state.active.reset();
        // Emptying the data folder can change what the add-on reports, such as missing_bytes, so
        // it is asked again.
        if (op == "purge_data") forget_info(d);
      }
      auto cdir = cache_dir(app);
      if (op == "purge_data") {
        if (cdir) cache::clear(*cdir, std::nullopt);
        if (auto ddir = data_dir(app)) cache::clear(*ddir, std::nullopt);
      } else if (cdir) {
        if (*on) {
          cache::clear(*cdir, std::nullopt);
        } else if (auto entry = current_entry(app); entry && entry->source == playlist::Source::Local) {
          // Without a known engine or a key for the file there is nothing to identify the entry
          // by; nothing is deleted and the request still succeeds.
          if (auto engine = engine_id(app))
            if (auto k = cache::key(entry->path, *engine)) cache::clear(*cdir, *k);
        }
      }
      emit(app, true);
      return {};
    }
    if (op == "show") return show_window(app, 1), Status{};
    if (op == "hide") return show_window(app, 0), Status{};
    if (op == "toggle") return show_window(app, 2), Status{};
  }
  return {};
}

}  // namespace quelp::deconstruct
