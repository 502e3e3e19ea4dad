#include "deconstruct/runner.hpp"

#include "state/save.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"
#include "util/threads.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace quelp::deconstruct {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBuffer = 8 << 10;
constexpr std::size_t kMaxLine = 1 << 20;
// A line of the error output is logged up to this many bytes; the log file is small.
constexpr std::size_t kMaxLogLine = 4 << 10;
// How long an add-on that closed its output may take to exit before its group is
// ended: with its only channel gone it cannot answer, not even a cancel.
constexpr auto kExitGrace = std::chrono::seconds(3);
// After SIGTERM, how long it has before SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(1);

// Every add-on process carries this variable, naming the player that started it
// ("pid-start"), so that a later start can tell which processes a dead player left.
constexpr const char* kOwnerVariable = "QUELP_ADDON_OF";
// The note of a player's live add-on groups: `.addons-<its mark>` in the folder.
constexpr const char* kRecordPrefix = ".addons-";

// The process groups of the add-ons that have not been reaped yet, so that the
// player's exit can end them.
struct Runs {
  std::mutex mutex;
  std::set<pid_t> live;
  bool ended = false;  // the player is exiting: nothing new starts
  fs::path record;     // where `live` is noted, once the start-up named a folder
};
Runs& runs() {
  static auto* r = new Runs;  // used until _exit
  return *r;
}

std::string errno_text(int e) { return strerrordesc_np(e) ? strerrordesc_np(e) : "unknown error"; }

// A note holds the boot id and one line per live add-on group: a few dozen bytes.
constexpr std::uint64_t kMaxNote = 4 << 10;
// No environment in /proc is larger: the kernel never gives a program more than
// 6 MiB for its arguments and environment together.
constexpr std::uint64_t kMaxEnviron = 6 << 20;
// A stat or status file of /proc, with room to spare.
constexpr std::uint64_t kMaxProcFile = 64 << 10;
// pidfd_send_signal to the whole process group of the process (Linux 6.9).
constexpr unsigned kSignalProcessGroup = 1u << 2;

// A whole number and nothing else.
template <typename T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A file of /proc, taken from `dir` (a process's own folder there) when given;
// empty when it cannot be read.
std::string proc_text(const fs::path& name, std::uint64_t limit, int dir = AT_FDCWD) {
  auto text = files::read_small_file_or_error(name, limit, {.dir = dir, .follow_links = false});
  return text ? std::move(*text) : std::string();
}

// What the runner needs of a process's stat line.
struct ProcStat {
  pid_t parent = 0, group = 0;
  std::uint64_t start = 0;  // clock ticks after boot
};

// None when the process is gone.
std::optional<ProcStat> proc_stat_in(int dir, const fs::path& name = "stat") {
  const std::string stat = proc_text(name, kMaxProcFile, dir);
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 2);
  ProcStat s;
  // From the third field (the state) on, one space between fields.
  for (int field = 3; field <= 22; ++field) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto value = rest.substr(0, space);
    if ((field == 4 && !number(value, s.parent)) || (field == 5 && !number(value, s.group)) ||
        (field == 22 && !number(value, s.start)))
      return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  return s;
}

std::optional<ProcStat> proc_stat(pid_t pid) {
  return proc_stat_in(AT_FDCWD, "/proc/" + std::to_string(pid) + "/stat");
}

std::uint64_t start_time(pid_t pid) {
  auto s = proc_stat(pid);
  return s ? s->start : 0;
}

const std::string& owner_mark() {
  static const std::string mark = std::to_string(::getpid()) + "-" + std::to_string(start_time(::getpid()));
  return mark;
}

std::string boot_id() {
  auto id = proc_text("/proc/sys/kernel/random/boot_id", 64);
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Rewrites the note of the live groups (under the runs' lock); none when nothing runs.
void write_record(Runs& r) {
  if (r.record.empty()) return;
  std::error_code ec;
  if (r.live.empty()) {
    fs::remove(r.record, ec);
    return;
  }
  std::string text = boot_id() + "\n";
  for (pid_t pid : r.live) text += std::to_string(pid) + "\n";
  // Never more than the next start reads.
  if (text.size() > kMaxNote) {
    QLOG_WARN(kLog, "nie mogę zapisać {}: plik byłby większy niż {}", r.record.string(), files::shown_size(kMaxNote));
    return;
  }
  fs::create_directories(r.record.parent_path(), ec);
  // The next start reads no link under the note's name, so none is followed: the
  // link goes, never what it names.
  struct stat st {};
  if (::lstat(r.record.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(r.record.c_str());
  if (auto written = state::write_atomically(r.record, text, false); !written)
    QLOG_WARN(kLog, "nie mogę zapisać {}: {}", r.record.string(), written.error());
}

// What the forked child needs, all made before the fork.
struct Child {
  int in, out, err;
  const char* path;
  char* const* argv;
  char* const* envp;
};

// Forks and executes the add-on in a process group of its own, with a parent-death
// signal so that it ends with the player. The signal goes when the forking thread
// ends: run_plugin's caller, which stays until the add-on is reaped. Answers 0 and
// the pid, or the reason it could not start.
int start_child(const Child& c, pid_t& pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    int e = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    if (!e && ::getppid() != parent) e = ECANCELED;  // the player is gone already
    if (!e && ::setpgid(0, 0) != 0) e = errno;
    const int fds[3] = {c.in, c.out, c.err};
    int high[3] = {-1, -1, -1};
    for (int i = 0; i < 3 && !e; ++i)
      if ((high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3)) < 0) e = errno;
    for (int i = 0; i < 3 && !e; ++i)
      if (::dup2(high[i], i) < 0) e = errno;
    // Whatever else the player holds without close-on-exec stays behind.
    if (!e && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != report[1]) ::close(fd);
    }
    // The player's handlers and its ignored SIGPIPE go back to the defaults.
    for (int sig = 1; sig < NSIG && !e; ++sig) {
      struct sigaction sa {};
      if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
      if (sa.sa_handler == SIG_DFL || (sa.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    if (!e) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(c.path, c.argv, c.envp);
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_error = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_error;
  }
  ::setpgid(child, child);  // also here, so the group exists when this returns
  int e = 0;
  ssize_t n;
  do n = ::read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {  // it did not get as far as the add-on
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return e ? e : ECHILD;
  }
  pid = child;
  return 0;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads lines through a fixed buffer; a line is capped so an add-on printing
// without newlines cannot exhaust memory.
//
// With `leader` (a pidfd of the add-on) the output also ends once the add-on has
// exited and nothing it wrote is left unread: a helper it left behind that still
// holds the pipe does not keep the run going.
class LineReader {
 public:
  explicit LineReader(int fd, int leader = -1) : fd_(fd), leader_(leader) {}
  enum class Got { Line, End, Failed };
  Got next(std::string& line, std::string& error) {
    line.clear();
    for (;;) {
      while (pos_ < len_) {
        auto* start = buf_ + pos_;
        auto* nl = static_cast<char*>(memchr(start, '\n', len_ - pos_));
        std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
        if (line.size() + take > kMaxLine) {
          error = "wiersz dłuższy niż 1 MiB";
          return Got::Failed;
        }
        line.append(start, take);
        pos_ += take + (nl ? 1 : 0);
        if (nl) return finish(line, error);
      }
      wait_for_output();
      ssize_t n;
      do n = ::read(fd_, buf_, sizeof buf_);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN && leader_gone_) n = 0;
      if (n < 0) {
        error = errno_text(errno);
        return Got::Failed;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (n == 0) {
        if (line.empty()) return Got::End;
        return finish(line, error);  // a last line without its line feed
      }
    }
  }

 private:
  Got finish(std::string& line, std::string& error) {
    if (!quelp_shared::valid_utf8(line)) {
      error = "odpowiedź nie jest tekstem UTF-8";
      return Got::Failed;
    }
    return Got::Line;
  }
  // Returns when the output has something to read, or when the add-on has exited
  // with nothing left in the pipe (then reads no longer block).
  void wait_for_output() {
    if (leader_ < 0 || leader_gone_) return;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {leader_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
      if (errno != EINTR) return;  // a plain blocking read then
    if (fds[0].revents == 0 && (fds[1].revents & POLLIN)) {
      leader_gone_ = true;
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
  }
  int fd_;
  int leader_;
  bool leader_gone_ = false;
  char buf_[kBuffer];
  std::size_t pos_ = 0, len_ = 0;
};

// Copies the error output into the log to its very end: an add-on whose error
// output is no longer read blocks on a full pipe, or dies on its next write. So
// nothing here stops early: a carriage return ends a line as a line feed does (a
// progress bar is a run of short lines), a line is cut at kMaxLogLine bytes, and
// bytes that are not UTF-8 are replaced.
void forward_log(int fd) {
  char buf[kBuffer];
  std::string line;
  bool cut = false;
  auto flush = [&] {
    if (!line.empty()) log_stderr_line(quelp_shared::utf8_lossy(line) + (cut ? "…" : ""));
    line.clear();
    cut = false;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* stop = p;
      while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
      std::size_t room = kMaxLogLine - line.size();
      std::size_t take = static_cast<std::size_t>(stop - p);
      if (take > room) {
        take = room;
        cut = true;
      }
      line.append(p, take);
      p = stop;
      if (p < end) {
        flush();
        ++p;
      }
    }
  }
  flush();
  ::close(fd);
}

// Waits for the add-on, then ends whatever it left running in its process group
// (the group's id stays reserved while the exited add-on is not reaped), then reaps
// it. A concurrent Kill or the exit never signals a reused pid: the pid is dropped
// under their locks before the process is reaped.
std::expected<int, std::string> reap(pid_t pid, const std::shared_ptr<Kill>& kill) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  ::kill(-pid, SIGKILL);
  std::unique_lock<std::mutex> lock;
  if (kill) lock = std::unique_lock(kill->mutex);
  std::lock_guard live(runs().mutex);
  int status = 0;
  pid_t r;
  do r = waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (kill) kill->pid = 0;
  runs().live.erase(pid);
  write_record(runs());
  if (r < 0) return std::unexpected(errno_text(errno));
  return status;
}

// Whether the add-on exits within `limit` (it is not reaped). Watches its pidfd,
// or without one polls for its exit.
bool exits_within(pid_t pid, int leader, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (leader >= 0) {
      pollfd p{leader, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) leader = -1;
      continue;
    }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
  }
}

int take_stdin(Cancel* cancel, int& own) {
  if (!cancel) {
    int fd = own;
    own = -1;
    return fd;
  }
  std::lock_guard lock(cancel->mutex);
  int fd = cancel->stdin_fd;
  cancel->stdin_fd = -1;
  return fd;
}

}  // namespace

void end_runs() {
  auto& r = runs();
  std::lock_guard lock(r.mutex);
  r.ended = true;
  for (pid_t pid : r.live) ::kill(-pid, SIGKILL);
  if (!r.record.empty()) {
    std::error_code ec;
    fs::remove(r.record, ec);
  }
}

void note_runs_in(const fs::path& folder) {
  auto& r = runs();
  std::lock_guard lock(r.mutex);
  r.record = folder.empty() ? fs::path() : folder / (kRecordPrefix + owner_mark());
  write_record(r);
}

namespace {

// A player's mark, "pid-start".
struct Mark {
  pid_t pid = 0;
  std::uint64_t start = 0;
};

std::optional<Mark> parse_mark(std::string_view text) {
  const auto dash = text.find('-');
  Mark m;
  if (dash == std::string_view::npos || !number(text.substr(0, dash), m.pid) ||
      !number(text.substr(dash + 1), m.start) || m.pid <= 0 || m.start == 0)
    return std::nullopt;
  return m;
}

std::uint64_t ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000;
}

// A player that is gone, as its note tells: when it started and the groups it ran.
struct DeadPlayer {
  std::uint64_t start = 0;
  std::set<pid_t> groups;
};

// The players that left notes in `folder` and no longer run, by mark. Every note
// that no running player owns goes into `drop`; a name that cannot be read as a
// regular file of at most kMaxNote bytes is left where it is, with a warning.
std::map<std::string, DeadPlayer, std::less<>> dead_players(const fs::path& folder, std::vector<fs::path>& drop) {
  std::map<std::string, DeadPlayer, std::less<>> dead;
  const std::string boot = boot_id();
  const std::uint64_t now = ticks_since_boot();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kRecordPrefix)) continue;
    const std::string mark_text = name.substr(std::strlen(kRecordPrefix));
    const auto mark = parse_mark(mark_text);
    if (!mark || mark_text == owner_mark()) continue;  // no note (a temporary one), or this player's
    const auto holder = proc_stat(mark->pid);
    if (holder && holder->start == mark->start) continue;  // that player still runs
    // A start still to come, or one while its pid was held by the process that
    // holds it now: no player ever had that mark.
    const bool never_ran = mark->start > now || (holder && holder->start < mark->start);
    auto text = files::read_small_file_or_error(it->path(), kMaxNote, {.follow_links = false});
    if (!text) {
      if (text.error().kind != files::FileError::Kind::Missing)
        QLOG_WARN(kLog, "nie mogę odczytać {}: {}", it->path().string(), text.error().message);
      continue;
    }
    drop.push_back(it->path());
    std::string_view lines(*text);
    auto line = [&lines] {
      const auto nl = lines.find('\n');
      const auto got = lines.substr(0, nl);
      lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
      return got;
    };
    if (never_ran || line() != boot) continue;  // from before a reboot: all of it is gone
    DeadPlayer& player = dead[mark_text];
    player.start = mark->start;
    while (!lines.empty())
      if (pid_t group = 0; number(line(), group) && group > 1) player.groups.insert(group);
  }
  return dead;
}

// The player itself, the processes above it, its group and its session: never
// signalled, whatever they carry.
struct Untouchable {
  std::set<pid_t> pids, groups;
};

Untouchable untouchable() {
  Untouchable u;
  u.pids = {::getpid(), ::getsid(0)};
  u.groups = {::getpgrp(), ::getsid(0)};
  std::set<pid_t> above;
  for (pid_t at = ::getppid(); at > 0 && above.insert(at).second;) {
    const auto s = proc_stat(at);
    if (!s) break;
    u.groups.insert(s->group);
    at = s->parent;
  }
  u.pids.insert(above.begin(), above.end());
  return u;
}

// The owner variable's value in an environment block, as getenv would find it.
std::optional<std::string_view> carried_mark(std::string_view env) {
  const std::string prefix = std::string(kOwnerVariable) + "=";
  while (!env.empty()) {
    const auto nul = env.find('\0');
    const auto entry = env.substr(0, nul);
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    env.remove_prefix(nul == std::string_view::npos ? env.size() : nul + 1);
  }
  return std::nullopt;
}

struct Handle {
  int fd = -1;
  explicit Handle(int f) : fd(f) {}
  Handle(Handle&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Handle& operator=(Handle&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Handle() { close_fd(fd); }
};

// A process to end, held by its pidfd.
struct Leftover {
  Handle handle;
  pid_t pid, group, parent;
  const DeadPlayer* of;
};

int pidfd_signal(int handle, int sig, unsigned flags = 0) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, handle, sig, nullptr, flags));
}

// SIGKILL to the group of the process behind `handle`, which leads it. Before
// Linux 6.9 by the group id, right after finding the leader still there: while it
// is, nobody else can hold that id.
void kill_group(const Leftover& l) {
  if (pidfd_signal(l.handle.fd, SIGKILL, kSignalProcessGroup) == 0 || errno != EINVAL) return;
  if (pidfd_signal(l.handle.fd, 0) == 0) ::kill(-l.group, SIGKILL);
}

void end_leftovers(const fs::path& folder) {
  std::vector<fs::path> notes;
  const auto dead = dead_players(folder, notes);
  int ended = 0;
  if (!dead.empty()) {
    const Untouchable keep = untouchable();
    std::vector<Leftover> found;
    std::map<pid_t, pid_t> parents;
    std::set<pid_t> shared_groups;  // groups with a process of another user in them
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      pid_t pid = 0;
      if (!number(name, pid)) continue;
      // Held before anything is read, and what is read comes from the folder opened
      // after it: the signal reaches the process that was looked at, or nothing.
      Handle handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (handle.fd < 0) continue;
      Handle dir(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.fd < 0) continue;
      const auto s = proc_stat_in(dir.fd);
      if (!s) continue;
      parents[pid] = s->parent;
      const std::string status = proc_text("status", kMaxProcFile, dir.fd);
      const auto uid = status.find("\nUid:");
      unsigned real = 0, effective = 0;
      std::istringstream ids(uid == std::string::npos ? std::string() : status.substr(uid + 5, 64));
      if (!(ids >> real >> effective) || real != ::getuid() || effective != ::geteuid()) {
        shared_groups.insert(s->group);
        continue;
      }
      if (keep.pids.count(pid) || keep.groups.count(s->group)) continue;
      const std::string env = proc_text("environ", kMaxEnviron, dir.fd);
      const auto mark = carried_mark(env);
      const auto player = mark ? dead.find(*mark) : dead.end();
      // An add-on starts after its player.
      if (player == dead.end() || s->start < player->second.start) continue;
      found.push_back({std::move(handle), pid, s->group, s->parent, &player->second});
    }
    // Nor what the player started itself (its web views carry its environment).
    std::erase_if(found, [&](const Leftover& l) {
      pid_t at = l.parent;
      for (std::size_t hops = 0; at > 0 && hops <= parents.size(); ++hops) {
        if (at == ::getpid()) return true;
        const auto up = parents.find(at);
        if (up == parents.end()) break;
        at = up->second;
      }
      return false;
    });
    // A whole group only when its leader is such a process, its player noted the
    // group, and no other user's process is in it.
    for (const auto& l : found)
      if (l.pid == l.group && l.of->groups.count(l.group) && !shared_groups.count(l.group)) kill_group(l);
    for (const auto& l : found)
      if (pidfd_signal(l.handle.fd, SIGKILL) == 0) ++ended;
  }
  for (const auto& note : notes) {
    std::error_code ec;
    fs::remove(note, ec);
  }
  if (ended > 0) QLOG_INFO(kLog, "zakończono {} procesów dodatku pozostawionych przez poprzednie uruchomienie", ended);
}

}  // namespace

void end_leftover_runs(const fs::path& folder) {
  // Part of every start: nothing here may stop one.
  try {
    end_leftovers(folder);
  } catch (const std::exception& e) {
    QLOG_WARN(kLog, "nie mogę zakończyć dodatków poprzedniego uruchomienia: {}", e.what());
  }
}

void Cancel::cancel() {
  std::lock_guard lock(mutex);
  if (stdin_fd < 0) return;
  int ignored;
  write_all(stdin_fd, protocol::kCancelLine, ignored);
}

Cancel::~Cancel() { close_fd(stdin_fd); }

void Kill::terminate(std::shared_ptr<Kill> self) {
  {
    std::lock_guard lock(mutex);
    killed = true;
    if (pid > 0) ::kill(-pid, SIGTERM);
  }
  std::thread([self = std::move(self)] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard lock(self->mutex);
    if (self->pid > 0) ::kill(-self->pid, SIGKILL);
  }).detach();
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
  }
  return "unknown wait status " + std::to_string(status);
}

void log_stderr_line(std::string_view line) {
  auto space = line.find(' ');
  if (space != std::string_view::npos) {
    auto word = line.substr(0, space);
    auto rest = line.substr(space + 1);
    if (word == "ERROR") return QLOG_ERROR(kLog, "dodatek: {}", rest);
    if (word == "WARN") return QLOG_WARN(kLog, "dodatek: {}", rest);
    if (word == "INFO") return QLOG_INFO(kLog, "dodatek: {}", rest);
  }
  log::target(kLog)->debug("dodatek: {}", line);
}

std::expected<Final, std::string> run_plugin(const std::filesystem::path& program, const protocol::Request& request,
                                             const Progress& progress, Cancel* cancel, std::shared_ptr<Kill> kill) {
  static std::once_flag sigpipe;
  // A write to an add-on that went away must give EPIPE, not end the player.
  std::call_once(sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Serialised first: a request that cannot be written starts nothing.
  auto line = protocol::write_request(request);
  if (!line) return std::unexpected(line.error());

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected("nie mogę uruchomić dodatku: " + errno_text(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return std::unexpected("nie mogę uruchomić dodatku: " + errno_text(e));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return std::unexpected("nie mogę uruchomić dodatku: " + errno_text(e));
  }

  // Prepared before the fork: the child only makes system calls.
  std::string path = program.native();
  char* argv[] = {path.data(), nullptr};
  const std::string marker = std::string(kOwnerVariable) + "=" + owner_mark();
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kOwnerVariable) + "=")) envp.push_back(*e);
  envp.push_back(const_cast<char*>(marker.c_str()));
  envp.push_back(nullptr);
  const Child child{in[0], out[1], err[1], path.c_str(), argv, envp.data()};

  pid_t pid = 0;
  int rc;
  {
    std::unique_lock<std::mutex> lock;
    if (kill) lock = std::unique_lock(kill->mutex);
    std::lock_guard live(runs().mutex);
    rc = ((kill && kill->killed) || runs().ended) ? ECANCELED : start_child(child, pid);
    if (rc == 0) {
      if (kill) kill->pid = pid;
      runs().live.insert(pid);
      write_record(runs());
    }
  }
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return std::unexpected("nie mogę uruchomić dodatku: " + errno_text(rc));
  }

  int err_fd = err[0];
  if (!spawn_detached("", [err_fd] { forward_log(err_fd); })) ::close(err_fd);

  int own_stdin = in[1];
  int out_fd = out[0];
  // Tells when the add-on itself has exited; without it (an old kernel) the output
  // ends only when every holder of the pipe has closed it.
  int leader = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto kill_and_reap = [&] {
    int fd = take_stdin(cancel, own_stdin);
    close_fd(fd);
    close_fd(own_stdin);
    close_fd(out_fd);
    {
      std::unique_lock<std::mutex> lock;
      if (kill) lock = std::unique_lock(kill->mutex);
      ::kill(-pid, SIGKILL);
    }
    (void)reap(pid, kill);
    close_fd(leader);
  };

  int write_error = 0;
  if (!write_all(own_stdin, *line, write_error)) {
    kill_and_reap();
    return std::unexpected("dodatek nie przyjął polecenia: " + errno_text(write_error));
  }
  if (cancel) {
    std::lock_guard lock(cancel->mutex);
    close_fd(cancel->stdin_fd);
    cancel->stdin_fd = own_stdin;
    own_stdin = -1;
  }
  if (cancel && cancel->cancelled.load()) cancel->cancel();

  std::optional<std::expected<Final, std::string>> kept;
  {
    LineReader reader(out_fd, leader);
    std::string text, error;
    for (;;) {
      auto got = reader.next(text, error);
      if (got == LineReader::Got::End) break;
      if (got == LineReader::Got::Failed) {
        kill_and_reap();
        return std::unexpected("zerwana rozmowa z dodatkiem: " + error);
      }
      auto event = protocol::read_event(text);
      if (!event) {
        QLOG_WARN(kLog, "dodatek: niezrozumiała odpowiedź: {}", text);
        continue;
      }
      std::visit(
          [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, protocol::PhaseEvent>) {
              if (progress) progress(e.phase, e.done, e.total);
            } else if constexpr (std::is_same_v<T, protocol::ErrorEvent>) {
              kept = std::unexpected(std::move(e.message));
            } else {
              kept = Final(std::move(e));
            }
          },
          *event);
    }
  }
  close_fd(out_fd);
  int fd = take_stdin(cancel, own_stdin);
  close_fd(fd);
  // Its group id stays reserved until the add-on is reaped, here on this thread.
  if (!exits_within(pid, leader, kExitGrace)) {
    QLOG_WARN(kLog, "dodatek zamknął swoje wyjście, ale nie kończy pracy — kończę go");
    ::kill(-pid, SIGTERM);
    if (!exits_within(pid, leader, kTermGrace)) ::kill(-pid, SIGKILL);
  }
  auto status = reap(pid, kill);
  close_fd(leader);
  if (!status) return std::unexpected(status.error());
  if (!kept)
    return std::unexpected("dodatek zakończył się bez odpowiedzi (" + exit_status_text(*status) +
                           ") — spróbuj zainstalować go ponownie");
  return std::move(*kept);
}

std::optional<protocol::Info> query_info(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                                         std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<Final, std::string>> result;
    bool ended = false;
  };
  auto shared = std::make_shared<Shared>();
  auto kill = std::make_shared<Kill>();
  bool started = spawn_detached("", [shared, kill, program, data_dir] {
    auto r = run_plugin(program, protocol::InfoRequest{data_dir}, nullptr, nullptr, kill);
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(r);
    shared->ended = true;
    shared->cv.notify_all();
  });
  if (!started) {
    QLOG_WARN(kLog, "dodatek nie odpowiedział na czas");
    return std::nullopt;
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->ended; }) || !shared->result) {
    lock.unlock();
    kill->terminate(kill);
    QLOG_WARN(kLog, "dodatek nie odpowiedział na czas");
    return std::nullopt;
  }
  auto& r = *shared->result;
  if (!r) {
    QLOG_WARN(kLog, "dodatek nie podał swoich możliwości: {}", r.error());
    return std::nullopt;
  }
  if (auto* info = std::get_if<protocol::InfoEvent>(&*r)) return info->info;
  QLOG_WARN(kLog, "dodatek odpowiedział nie na temat");
  return std::nullopt;
}

}  // namespace quelp::deconstruct
