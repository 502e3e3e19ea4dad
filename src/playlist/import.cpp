#include "playlist/import.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/engine.hpp"
#include "commands.hpp"
#include "state/budget.hpp"
#include "state/save.hpp"
#include "tags/tags.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace quelp::playlist {
namespace {

std::atomic<std::size_t> SCANS{0};

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& folder, const char* name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

void append(std::vector<Entry>& to, std::vector<Entry>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// `open` holds the folders of the walk from the top down to this one.
void collect_in(const std::string& folder, std::vector<std::string>& files, int depth, std::vector<FolderId>& open) {
  if (depth <= 0 || files.size() >= kFolderFileLimit) return;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    QLOG_WARN(kTarget, "nie mogę otworzyć katalogu {}: {}", folder, std::string(std::strerror(errno)));
    return;
  }
  struct stat self;
  const bool known = ::fstat(::dirfd(dir), &self) == 0;
  if (known) {
    FolderId id{self.st_dev, self.st_ino};
    if (std::find(open.begin(), open.end(), id) != open.end()) {
      // Reached again through a link below itself: its files are already being collected.
      ::closedir(dir);
      return;
    }
    open.push_back(id);
  }

  struct Item {
    std::string path;
    unsigned char type;
  };
  std::vector<Item> items;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    items.push_back(Item{join(folder, e->d_name), e->d_type});
  }
  ::closedir(dir);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });

  for (const auto& item : items) {
    if (files.size() >= kFolderFileLimit) {
      QLOG_WARN(kTarget, "zatrzymuję się na {} plikach", kFolderFileLimit);
      break;
    }
    // The entry's own type saves a stat for plain files and folders; links and
    // file systems that give no type are asked.
    bool folder_here =
        item.type == DT_DIR || ((item.type == DT_LNK || item.type == DT_UNKNOWN) && is_directory(item.path));
    if (folder_here)
      collect_in(item.path, files, depth - 1, open);
    else if (is_audio(item.path))
      files.push_back(item.path);
  }
  if (known) open.pop_back();
}

// Probing a file and reading its tags is nearly all of a scan's time, and much
// of it waits on the disk, so a few readers work ahead through the batches. The
// scan still takes them strictly in order, so the queue grows as if one thread
// had read them.
class BatchReader {
 public:
  explicit BatchReader(const std::vector<std::string>& files)
      : files_(files), slots_((files.size() + kBatch - 1) / kBatch) {
    const std::size_t wanted =
        std::min<std::size_t>({kReaders, std::max(1u, std::thread::hardware_concurrency()), slots_.size()});
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        readers_.emplace_back([this] {
          name_this_thread("quelp-probe");
          lower_priority();
          work();
        });
      } catch (const std::system_error&) {
        break;  // the readers that started are enough; with none, take() reads
      }
    }
  }
  ~BatchReader() {
    stop_ = true;
    for (auto& t : readers_) t.join();
  }
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  std::size_t batches() const { return slots_.size(); }

  // The entries of batch `i`, waiting for its reader; call with rising `i`.
  std::vector<Entry> take(std::size_t i) {
    if (readers_.empty()) return read(i);
    std::unique_lock l(mutex_);
    ready_.wait(l, [&] { return slots_[i].done; });
    return std::move(slots_[i].entries);
  }

 private:
  static constexpr std::size_t kReaders = 4;
  static constexpr int kReaderNice = 10;

  // Background work: several scans at once could otherwise take every core from
  // the window and its pages. Failing to lower it changes nothing else.
  static void lower_priority() {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(19, now + kReaderNice));
  }

  struct Slot {
    bool done = false;
    std::vector<Entry> entries;
  };

  void work() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= slots_.size() || stop_) return;
      std::vector<Entry> entries;
      try {
        entries = read(i);
      } catch (const std::exception& e) {
        QLOG_WARN(kTarget, "pomijam {} plików: {}", kBatch, std::string(e.what()));
      }
      {
        std::lock_guard l(mutex_);
        slots_[i].done = true;
        slots_[i].entries = std::move(entries);
      }
      ready_.notify_all();
    }
  }

  std::vector<Entry> read(std::size_t i) const {
    std::vector<std::string> batch;
    const std::size_t end = std::min(files_.size(), (i + 1) * kBatch);
    for (std::size_t f = i * kBatch; f < end; ++f) batch.push_back(names::lossy_utf8(files_[f]));
    return read_entries(batch);
  }

  const std::vector<std::string>& files_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::thread> readers_;
};

// Paths that are no UTF-8 text cannot be entries: the queue, its events and
// state.json hold text, and the text made of such a path names no file. Each is
// logged once, under the name the user would see; the rest are kept in order.
std::vector<std::string> named_in_text(std::vector<std::string> paths, std::size_t& refused) {
  refused = 0;
  std::erase_if(paths, [&](const std::string& p) {
    if (names::valid_utf8(p)) return false;
    QLOG_WARN(kTarget, "pomijam {}: nazwa nie jest zapisana w UTF-8", names::shown_path(names::lossy_utf8(p)));
    ++refused;
    return true;
  });
  return paths;
}

// Cuts `entries` to the lead the state file can still hold (state/budget.hpp) and
// answers how many it dropped, which the add counts as rejected.
std::size_t keep_fitting(shell::App& app, state::Footprint& footprint, std::vector<Entry>& entries) {
  const std::size_t taken = footprint.take(entries);
  const std::size_t dropped = entries.size() - taken;
  if (dropped == 0) return 0;
  entries.resize(taken);
  QLOG_WARN(kTarget, "nie dodaję {} plików: {}", dropped, state::too_large_text(app));
  return dropped;
}

struct ScanCount {
  ScanCount() { SCANS.fetch_add(1); }
  ~ScanCount() { SCANS.fetch_sub(1); }
};

void scan(shell::App& app, const std::vector<std::string>& folders) {
  std::vector<std::string> files;
  for (const auto& folder : folders) collect(folder, files, kFolderDepth);
  QLOG_INFO(kTarget, "w katalogach znalazłem {} plików dźwiękowych", files.size());
  std::size_t unnamed = 0;
  files = named_in_text(std::move(files), unnamed);
  report_rejected(app, unnamed);
  auto& queue = app.state<Playlist>();
  auto footprint = state::Footprint::measure(app);
  {
    // The readers work ahead while a batch is appended and announced.
    BatchReader reader(files);
    for (std::size_t i = 0; i < reader.batches(); ++i) {
      auto entries = reader.take(i);
      if (std::size_t dropped = keep_fitting(app, footprint, entries)) {
        // The state file is full: the files not read yet are not read at all.
        const std::size_t unread = files.size() - std::min(files.size(), (i + 1) * kBatch);
        if (!entries.empty()) queue.change(app, [&](Inner& in) { append(in.entries, entries); });
        QLOG_WARN(kTarget, "pomijam dalszych {} plików z katalogów", unread);
        report_rejected(app, dropped + unread);
        break;
      }
      queue.change(app, [&](Inner& in) { append(in.entries, entries); });
    }
  }
  state::save_soon(app);
}

}  // namespace

bool is_audio(std::string_view path) {
  auto ext = names::extension(path);
  if (!ext || ext->empty()) return false;
  std::string lower = *ext;
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), lower) != AUDIO_EXTENSIONS.end();
}

std::string map_drive_letter(std::string path) {
  if (path.size() < 3) return path;
  const char letter = path[0];
  const bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  if (!ascii_letter || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return path;
  std::string rest = path.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
  return std::string("/mnt/") + lower + rest;
}

std::vector<Entry> read_entries(const std::vector<std::string>& paths) {
  std::vector<Entry> out;
  out.reserve(paths.size());
  for (const auto& given : paths) {
    std::string path = map_drive_letter(given);
    auto info = audio::probe(path);
    if (!info) {
      QLOG_WARN(kTarget, "pomijam {}: {}", names::shown_path(path), info.error());
      continue;
    }
    std::string title = tags::label(tags::read(path), path);
    out.push_back(Entry{std::move(path), std::move(title), info->duration_seconds, Source::Local});
  }
  return out;
}

void collect(const std::string& folder, std::vector<std::string>& files, int depth) {
  std::vector<FolderId> open;
  collect_in(folder, files, depth, open);
}

bool scan_folders(shell::App& app, std::vector<std::string> folders) {
  auto count = std::make_shared<ScanCount>();
  return spawn_detached("", [&app, folders = std::move(folders), count] { scan(app, folders); });
}

std::size_t scans_running() { return SCANS.load(); }

bool refuse_dropped(shell::App& app, std::vector<std::string> names) {
  auto count = std::make_shared<ScanCount>();
  return spawn_detached("", [&app, names = std::move(names), count] {
    std::vector<std::string> files;
    for (const auto& name : names) {
      if (is_directory(name))
        collect(name, files, kFolderDepth);
      else
        files.push_back(name);
    }
    std::size_t refused = 0;
    (void)named_in_text(std::move(files), refused);
    report_rejected(app, refused);
  });
}

bool add_paths(shell::App& app, const std::vector<std::string>& paths, const std::function<void()>& taken) {
  auto& queue = app.state<Playlist>();
  std::vector<std::string> folders, files;
  for (const auto& p : paths) (is_directory(p) ? folders : files).push_back(p);

  auto entries = read_entries(files);
  auto footprint = state::Footprint::measure(app);
  keep_fitting(app, footprint, entries);
  report_rejected(app, files.size() - entries.size());
  // Held until the answer is out: the folders' batches wait for it to follow.
  auto order = queue.order();
  if (!queue.change(app, [&](Inner& in) { append(in.entries, entries); })) return false;
  state::save_soon(app);
  if (!folders.empty()) scan_folders(app, std::move(folders));
  if (taken) taken();
  return true;
}

void open_files(shell::App& app, const std::vector<std::string>& paths) {
  std::size_t existing = 0;
  std::vector<std::string> audio;
  for (const auto& p : paths) {
    if (!is_regular_file(p)) continue;
    ++existing;
    if (is_audio(p)) audio.push_back(p);
  }
  std::size_t unnamed = 0;
  audio = named_in_text(std::move(audio), unnamed);
  if (audio.empty()) {
    report_rejected(app, existing);
    return;
  }
  QLOG_INFO(kTarget, "otwieram z systemu: {} plik(ów)", audio.size());
  auto entries = read_entries(audio);
  auto footprint = state::Footprint::measure(app);
  keep_fitting(app, footprint, entries);
  report_rejected(app, existing - entries.size());
  if (!app.state<Playlist>().change(app, [&](Inner& in) { append(in.entries, entries); })) return;
  state::save_soon(app);
}

std::vector<std::string> open_from_arguments(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i].empty() || argv[i].front() != '-') out.push_back(argv[i]);
  return out;
}

void open_files_in_background(shell::App& app, std::vector<std::string> paths) {
  if (paths.empty()) return;
  auto shared = std::make_shared<std::vector<std::string>>(std::move(paths));
  if (!spawn_detached("quelp-open", [&app, shared] { open_files(app, *shared); })) open_files(app, *shared);
}

void register_import_commands(ipc::Registry& r) {
  r.async("playlist_add", [](ipc::Call& c) {
    auto paths = c.paths("paths");
    auto& app = c.app;
    c.blocking([&app, paths = std::move(paths)](ipc::Call& call) -> ipc::Answer {
      try {
        if (add_paths(app, paths, [&call] { answer_queue(call); })) return Json();
        return to_json(View{});
      } catch (const std::exception& e) {
        // A dead task still answers the queue as it is.
        QLOG_WARN(kTarget, "{}", ipc::task_died(e.what()));
        auto order = app.state<Playlist>().order();
        return answer_queue(call);
      }
    });
  });

  r.sync("audio_extensions", [](ipc::Call&) -> ipc::Answer {
    ipc::Json out = ipc::Json::array();
    for (auto ext : AUDIO_EXTENSIONS) out.push_back(std::string(ext));
    return out;
  });
}

}  // namespace quelp::playlist
