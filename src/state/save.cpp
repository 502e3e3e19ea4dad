#include "state/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/window.hpp"
#include "state/dock.hpp"
#include "state/engine_link.hpp"
#include "state/neighbours.hpp"
#include "state/settings.hpp"
#include "util/file_mode.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"
#include "util/threads.hpp"

namespace quelp::state {

std::atomic<bool> EXIT_STATE_SAVED{false};
std::atomic<bool> STATE_RESTORED{false};

namespace {

std::mutex SAVING;  // held for a whole save; no data
std::atomic<bool> PENDING{false};
std::atomic<std::uint64_t> REQUESTS{0};
std::atomic<std::uint64_t> WRITTEN{0};
std::atomic<std::uint64_t> READS{0};

// What the last save wrote, for the next one: the file's small keys as it left
// them (every save gathers the queue and the lists afresh), good while the file
// there keeps `stamp`. Under SAVING.
struct LastSave {
  std::filesystem::path path;
  FileStamp stamp;
  Persisted record;  // without `entries` and `library`
};
std::optional<LastSave> LAST;

// The warning of the last failed save, under SAVING: later saves that fail the
// same way say nothing more, and a save that lands clears it.
std::string SAID;
bool warn_save(std::string text) {
  if (text == SAID) return false;
  QLOG_WARN(kTarget, "{}", text);
  SAID = std::move(text);
  return true;
}

std::string system_error(int code) { return std::strerror(code); }

}  // namespace

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  auto p = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    auto next = std::filesystem::read_symlink(p, ec);
    if (ec) return fail(ec.message());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return fail(system_error(ELOOP));
}

namespace {

// The file a write replaces and what is there now (`found` false: nothing yet).
struct Replaced {
  std::filesystem::path path;
  bool found = false;
  struct stat st {};
};

Result<Replaced> replaced_by_write(const std::filesystem::path& path) {
  auto target = link_target(path);
  if (!target) return fail(target.error());
  Replaced r{std::move(*target)};
  if (::lstat(r.path.c_str(), &r.st) != 0) {
    if (errno == ENOENT) return r;
    return fail(system_error(errno));
  }
  // A device, FIFO, socket or folder is not ours to replace, and the reader
  // would not read what took its place.
  if (auto e = files::not_regular(r.st)) return fail(e->message);
  r.found = true;
  return r;
}

FileStamp stamp_from(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

}  // namespace

Result<std::filesystem::path> replaceable_target(const std::filesystem::path& path) {
  auto r = replaced_by_write(path);
  if (!r) return fail(r.error());
  return std::move(r->path);
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

Status write_atomically(const std::filesystem::path& link, std::string_view bytes, bool owner_only,
                        bool unique_tmp) {
  return write_atomically_by(link, [bytes](const PieceWriter& put) { return put(bytes); }, owner_only, unique_tmp);
}

Status write_atomically_by(const std::filesystem::path& link, const std::function<Status(const PieceWriter&)>& fill,
                           bool owner_only, bool unique_tmp, std::optional<FileStamp>* written) {
  static std::atomic<std::uint64_t> serial{0};
  if (written) written->reset();
  // Replacing a link by a rename would turn it into a plain file and leave what it
  // names with the old contents.
  auto replaced = replaced_by_write(link);
  if (!replaced) return fail(replaced.error());
  const auto& path = replaced->path;
  auto tmp = path;
  tmp += unique_tmp ? fmt::format(".{}.{}.tmp", ::getpid(), serial.fetch_add(1)) : std::string(".tmp");
  // A leftover of an earlier run, or something else under our name: a link is
  // removed itself, never its target; an empty folder goes, a full one stays and
  // fails the call.
  struct stat old {};
  if (::lstat(tmp.c_str(), &old) == 0) {
    int rc = S_ISDIR(old.st_mode) ? ::rmdir(tmp.c_str()) : ::unlink(tmp.c_str());
    if (rc != 0 && errno != ENOENT) return fail(system_error(S_ISDIR(old.st_mode) ? EISDIR : errno));
  }
  const mode_t mode = owner_only ? 0600 : 0666;
  // Created afresh and never through a link; non-blocking, so nothing that
  // appears there in the meantime can hold the save (and its lock).
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return fail(system_error(errno));
  auto fail_with = [fd, &tmp](int code) {
    ::close(fd);
    ::unlink(tmp.c_str());  // a partial file is of no use to anyone
    return fail(system_error(code));
  };
  if (replaced->found) {
    // The file keeps its owner and mode; owner-only stays owner-only whatever
    // the old file allowed.
    if (int e = files::take_owner_and_mode(fd, replaced->st, owner_only ? 0600 : replaced->st.st_mode & 0777))
      return fail_with(e);
  } else if (owner_only && ::fchmod(fd, 0600) != 0) {
    return fail_with(errno);
  }
  const PieceWriter put = [fd](std::string_view bytes) -> Status {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(system_error(errno));
      }
      if (n == 0) return fail(system_error(ENOSPC));
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  };
  Status filled;
  try {
    filled = fill(put);
  } catch (const std::exception& e) {
    filled = fail(std::string(e.what()));
  }
  if (!filled) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return filled;
  }
  if (::fsync(fd) != 0) return fail_with(errno);
  struct stat mine {};
  const bool known = written && ::fstat(fd, &mine) == 0;
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return fail(system_error(code));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    if (unique_tmp) ::unlink(tmp.c_str());
    return fail(system_error(code));
  }
  // Read back by name, so the stamp holds the rename's own change time; only
  // while the name still holds what was written.
  if (known) {
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
      *written = stamp_from(now);
  }
  return {};
}

WindowStates window_states(shell::App& app) {
  WindowStates out;
  for (const auto& w : app.windows()) {
    auto g = w->geometry();
    WindowState s;
    s.x = g.outer.x;
    s.y = g.outer.y;
    s.width = static_cast<std::uint32_t>(std::max(0, g.outer.width));
    s.height = static_cast<std::uint32_t>(std::max(0, g.outer.height));
    s.visible = g.visible;
    s.fullscreen = g.fullscreen;
    out.emplace(w->label(), s);
  }
  // What the docking state saw of each window's shows and hides. The main window
  // is the anchor whenever it exists.
  if (auto* dock = app.try_state<Dock>()) {
    if (auto seen = dock->seen.lock()) {
      for (auto& [label, s] : out) {
        auto it = seen->find(label);
        s.shown = label == "main" || (it != seen->end() && it->second.shown);
        if (it != seen->end() && !s.visible) s.hidden_at = it->second.hidden_at;
      }
    }
  }
  return out;
}

void gather_layouts(const WindowStates& windows, const Persisted& previous, Persisted& out) {
  // A window never shown in this run counts as one never built.
  auto find = [&](std::string_view label) -> const WindowState* {
    auto it = windows.find(label);
    return it == windows.end() || !it->second.shown ? nullptr : &it->second;
  };

  // Shown or not: a window never created in this run keeps its stored flag.
  auto shown = [&](std::string_view label, bool stored) {
    const auto* w = find(label);
    return w ? w->visible : stored;
  };
  out.eq_open = shown("equalizer", previous.eq_open);
  out.turntable_open = shown("turntable", previous.turntable_open);

  out.main = previous.main;
  out.about = previous.about;
  out.eq = previous.eq;
  out.turntable = previous.turntable;
  out.shelf = previous.shelf;
  out.tube = previous.tube;
  out.playlist = previous.playlist;
  out.lyrics = previous.lyrics;
  out.youtube_web = previous.youtube_web;

  const auto* main = find("main");
  if (!main) return;
  out.main = MainLayout{main->x, main->y};

  // Hidden, a window keeps the offset it was hidden at; shown, it is measured.
  auto offset_of = [&](const WindowState& w) {
    return !w.visible && w.hidden_at ? *w.hidden_at : Offset{w.x - main->x, w.y - main->y};
  };
  auto offset = [&](std::string_view label, std::optional<Offset>& slot) {
    if (const auto* w = find(label)) slot = offset_of(*w);
  };
  auto layout = [&](std::string_view label, std::optional<PlaylistLayout>& slot) {
    if (const auto* w = find(label)) {
      auto o = offset_of(*w);
      slot = PlaylistLayout{o.dx, o.dy, w->width, w->height, w->visible};
    }
  };
  offset("about", out.about);
  offset("equalizer", out.eq);
  offset("turntable", out.turntable);
  layout("library", out.shelf);
  layout("playlist", out.playlist);
  layout("lyrics", out.lyrics);
  layout("youtube-web", out.youtube_web);

  const auto* tube = find("tube");
  if (tube && tube->fullscreen) {
    // Full screen is not a place to come back to: keep the stored place and size.
    if (out.tube) out.tube->visible = tube->visible;
  } else {
    layout("tube", out.tube);
  }
}

Persisted gather(shell::App& app, const Persisted& previous, const std::function<Persisted()>& previous_library) {
  Persisted p;

  // Engine: volume, balance, equaliser.
  if (auto engine = engine_values(app)) {
    p.volume = engine->volume;
    p.balance = engine->balance;
    p.eq_on = engine->eq_on;
    p.eq_preamp = engine->eq_preamp;
    p.eq_bands = std::move(engine->eq_bands);
    p.eq_frequencies = std::move(engine->eq_frequencies);
    p.eq_qualities = std::move(engine->eq_qualities);
  } else {
    p.volume = previous.volume;
    p.balance = previous.balance;
    p.eq_on = previous.eq_on;
    p.eq_preamp = previous.eq_preamp;
    p.eq_bands = previous.eq_bands;
    p.eq_frequencies = previous.eq_frequencies;
    p.eq_qualities = previous.eq_qualities;
  }

  // Queue, then the library (never both locked).
  auto view = app.state<playlist::Playlist>().view();
  sync_library(app, view.entries);
  p.entries = std::move(view.entries);
  p.current = view.current;
  if (auto lib = library_values(app)) {
    p.library = std::move(lib->nodes);
    p.active = lib->active;
    p.active_is_queue = lib->active_is_queue;
  } else if (previous_library) {
    auto whole = previous_library();
    p.library = std::move(whole.library);
    p.active = whole.active;
  } else {
    p.library = previous.library;
    p.active = previous.active;
  }

  gather_layouts(window_states(app), previous, p);

  // Settings.
  auto& s = app.state<Settings>();
  p.countdown = on(s.countdown);
  p.shuffle = on(s.shuffle);
  p.repeat = on(s.repeat);
  p.visual = get(s.visual);
  p.peaks = on(s.peaks);
  p.echo = on(s.echo);
  p.falloff = get(s.falloff);
  p.skip_silence = on(s.skip_silence);
  p.level_match = on(s.level_match);
  p.crt = on(s.crt);
  p.vis = on(s.vis);
  p.screen = current_kind(s);
  p.grip = get(s.grip);
  p.round = on(s.round);
  p.lang = language_of(s);

  auto skin = active_skin_id(app);
  p.skin = skin ? skin : previous.skin;
  return p;
}

void save(shell::App& app) {
  std::lock_guard lock(SAVING);
  try {
    // Before the saved state is in place there is nothing of this run to keep,
    // and the defaults must not replace the user's file.
    if (!STATE_RESTORED.load()) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) QLOG_WARN(kTarget, "nie zapisuję stanu: zapisany stan nie został wczytany");
      return;
    }
    auto path = file(app);
    if (!path) return;
    const std::string shown = names::shown_path(path->string());
    // A device, FIFO or socket there (through a link, say) is no file of ours:
    // no save replaces it, and it is said once. A folder is read below, which
    // sets it aside.
    if (auto target = replaceable_target(*path); !target) {
      std::error_code ec;
      if (!std::filesystem::is_directory(*path, ec)) {
        warn_save(fmt::format("nie mogę zapisać {}: {}", shown, target.error()));
        return;
      }
    }
    // The file as it is now keeps what this run cannot see (windows not built).
    // The queue and the library are gathered afresh, so they are not read, unless
    // the library module cannot answer and the stored library has to stay. A file
    // still as the last save left it is not read again.
    Persisted previous;
    if (LAST && LAST->path == *path && stamp_of(*path) == LAST->stamp) {
      previous = LAST->record;
    } else {
      READS.fetch_add(1);
      Loaded read = read_file(*path, Lists::Skip);
      if (read.keep) {
        warn_save(fmt::format("nie zapisuję {}: nie mogę go odczytać ani odłożyć, więc go nie zastąpię", shown));
        return;
      }
      previous = std::move(read.record);
    }
    LAST.reset();
    Persisted record = gather(app, previous, [&] { return read_file(*path).record; });
    // Written straight into the temporary file, counted on the way: the next
    // start would set a larger file aside and begin with nothing, so past the
    // bound the writing stops, the last file that fits stays, and the user is
    // told why (once, until a save fits again).
    std::uint64_t written = 0;
    bool too_large = false;
    std::optional<FileStamp> stamp;
    auto st = write_atomically_by(
        *path,
        [&](const PieceWriter& put) -> Status {
          Status out;
          bool whole = stream_text(record, [&](std::string_view piece) {
            written += piece.size();
            if (written > kStateFileLimit) {
              too_large = true;
              return false;
            }
            out = put(piece);
            return out.has_value();
          });
          if (!whole && out) return fail(std::string("too large"));
          return out;
        },
        false, false, &stamp);
    if (too_large) {
      // Changes that grow the state are refused before they pass the bound
      // (state/budget.hpp); one that slipped past it still reaches the user.
      if (warn_save(fmt::format("nie zapisuję {}: stan zająłby ponad {} MB, a większego pliku nie wczytam przy starcie — "
                            "zostaje ostatni zapisany stan; usuń część list albo kolejki",
                            shown, kStateFileLimit >> 20)))
        app.emit("state:too-large", nlohmann::ordered_json());
      return;
    }
    if (!st) {
      warn_save(fmt::format("nie mogę zapisać {}: {}", shown, st.error()));
      return;
    }
    SAID.clear();
    WRITTEN.fetch_add(1);
    if (stamp) {
      record.entries.clear();
      record.library.clear();
      LAST = LastSave{*path, *stamp, std::move(record)};
    }
  } catch (const std::exception& e) {
    // Nothing may escape: saves run on detached threads and in GTK callbacks.
    QLOG_WARN(kTarget, "nie mogę zapisać stanu: {}", std::string(e.what()));
  }
}

void save_soon(shell::App& app) {
  sync_queue_into_library(app);
  save_layout_soon(app);
}

void save_layout_soon(shell::App& app) {
  REQUESTS.fetch_add(1);
  if (PENDING.exchange(true)) return;  // the scheduled save will see this change
  bool started = spawn_detached("quelp-save", [&app] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    PENDING.store(false);
    if (!EXIT_STATE_SAVED.load()) save(app);
  });
  if (!started) {
    PENDING.store(false);
    save(app);
  }
}

void exit_save(shell::App& app) {
  if (!EXIT_STATE_SAVED.exchange(true)) save(app);
}

void quit(shell::App& app) {
  exit_save(app);
  app.exit(0);
}

void wait_for_saves() { std::lock_guard lock(SAVING); }

bool save_pending() { return PENDING.load(); }
std::uint64_t save_requests() { return REQUESTS.load(); }
std::uint64_t saves_written() { return WRITTEN.load(); }
std::uint64_t saves_reading_the_file() { return READS.load(); }

}  // namespace quelp::state
