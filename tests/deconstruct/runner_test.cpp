#include <gtest/gtest.h>

#include "addon_fixture.hpp"
#include "deconstruct/runner.hpp"
#include "util/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>

using namespace quelp::deconstruct;
using namespace quelp::testing;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A hand-off file of `frames` stereo frames of a 440 Hz tone.
fs::path hand_off(const fs::path& dir, std::size_t frames) {
  fs::create_directories(dir);
  auto p = dir / ".input-test.f32";
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = 0.25f * std::sin(i * 0.0576f);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), s.size() * 4);
  return p;
}

protocol::AnalyzeRequest analyze_request(const TestAddon& a) {
  auto cache = a.root / "cache" / "deconstruct";
  return {a.root / "data" / "deconstruct", cache, "0123456789abcdef01234567", "/m/t.wav", hand_off(cache, 4800),
          48000};
}

// A process that has ended (a zombie included: its parent may not have reaped it yet).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(") ");
  return close == std::string::npos || all.compare(close + 2, 1, "Z") == 0;
}

// The warnings and errors of the stem-separation log target while it lives.
struct LogLines {
  std::shared_ptr<spdlog::logger> logger = quelp::log::target(kLog);
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  LogLines() {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    logger->sinks().push_back(sink);
  }
  ~LogLines() { logger->sinks().pop_back(); }
  std::vector<std::string> lines() { return sink->last_formatted(); }
  bool has(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
};

std::string outcome(const std::expected<Final, std::string>& r) {
  if (!r) return "error: " + r.error();
  if (std::holds_alternative<protocol::InfoEvent>(*r)) return "info";
  return std::get<protocol::DoneEvent>(*r).analysis ? "done" : "done null";
}

}  // namespace

TEST(Runner, OneRowPerMode) {
  TestAddon addon;
  struct Case {
    std::string mode;
    bool info;  // an info request instead of an analysis
    std::string expected;
  } cases[] = {
      {"normal", true, "info"},
      {"normal", false, "done"},
      {"junk", false, "done"},
      {"flood", false, "done"},
      {"error", false, "error: Zły plik"},
      {"error-then-done", false, "done"},
      {"done-then-error", false, "error: Zły plik"},
      {"wrong-kind", false, "info"},
      {"wrong-kind", true, "done null"},
      {"phases-0", false, "error: dodatek zakończył się bez odpowiedzi (exit status: 0) — spróbuj zainstalować go ponownie"},
      {"phases-1", false, "error: dodatek zakończył się bez odpowiedzi (exit status: 1) — spróbuj zainstalować go ponownie"},
      {"not-utf8", false, "error: zerwana rozmowa z dodatkiem: odpowiedź nie jest tekstem UTF-8"},
      {"endless", false, "error: zerwana rozmowa z dodatkiem: wiersz dłuższy niż 1 MiB"},
  };
  auto fds = open_descriptors();
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    addon.mode(c.mode);
    int phases = 0;
    Progress count = [&](const std::string&, std::uint64_t, std::uint64_t) { ++phases; };
    std::expected<Final, std::string> r;
    if (c.info) {
      r = run_plugin(addon.program, protocol::InfoRequest{addon.root / "data"}, count, nullptr);
    } else {
      Cancel cancel;
      r = run_plugin(addon.program, analyze_request(addon), count, &cancel);
    }
    EXPECT_EQ(outcome(r), c.expected);
    if (c.mode == "flood") {
      EXPECT_GE(phases, 50);
    }
    if (c.mode.starts_with("phases")) {
      EXPECT_EQ(phases, 2);
    }
    EXPECT_TRUE(eventually(no_children));
  }
  // Every run closed what it opened, the error-output threads included.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds; }));
}

TEST(Runner, AnalysisWritesStemsThatSumToTheInput) {
  TestAddon addon;
  addon.mode("normal");
  auto request = analyze_request(addon);
  Cancel cancel;
  auto r = run_plugin(addon.program, request, nullptr, &cancel);
  ASSERT_EQ(outcome(r), "done");
  auto a = quelp_shared::cache::load(request.cache_dir, request.key);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->stems.size(), 3u);
  EXPECT_EQ(a->frames, 4800u);
  std::vector<std::string> stems;
  for (std::size_t i = 0; i < 3; ++i)
    stems.push_back(read_text(quelp_shared::cache::stem_path(request.cache_dir, request.key, a->generation, i)));
  auto input = read_text(request.input);
  for (std::size_t s = 0; s < 4800 * 2; ++s) {
    float in;
    std::memcpy(&in, &input[s * 4], 4);
    int sum = 0;
    for (auto& st : stems) {
      std::int16_t q;
      std::memcpy(&q, &st[s * 2], 2);
      sum += q;
    }
    ASSERT_NEAR(sum, in * 32768.0f, 2.0) << s;
  }
}

TEST(Runner, CancelStopsASlowRunEvenWhenAskedBeforeItStarted) {
  TestAddon addon;
  addon.mode("slow");
  {
    Cancel cancel;
    std::atomic<int> phases{0};
    Progress p = [&](const std::string&, std::uint64_t, std::uint64_t) {
      if (++phases == 3) {
        cancel.cancelled = true;
        cancel.cancel();
      }
    };
    EXPECT_EQ(outcome(run_plugin(addon.program, analyze_request(addon), p, &cancel)), "done null");
  }
  {
    Cancel cancel;
    cancel.cancelled = true;
    EXPECT_EQ(outcome(run_plugin(addon.program, analyze_request(addon), nullptr, &cancel)), "done null");
  }
  addon.mode("ignore-cancel");
  Cancel cancel;
  cancel.cancelled = true;
  EXPECT_EQ(outcome(run_plugin(addon.program, analyze_request(addon), nullptr, &cancel)), "done");
  EXPECT_TRUE(eventually(no_children));
}

TEST(Runner, TheAddonHoldsOnlyItsThreeStandardDescriptors) {
  TestAddon addon;
  addon.mode("record");
  int leak = ::open("/dev/null", O_RDONLY);  // inherited unless closed at spawn
  Cancel cancel;
  cancel.cancelled = true;
  auto request = analyze_request(addon);
  EXPECT_EQ(outcome(run_plugin(addon.program, request, nullptr, &cancel)), "done null");
  ::close(leak);
  std::istringstream fds(read_text(addon.folder / "record" / "fds.txt"));
  std::string fd, target;
  std::vector<std::string> held;
  while (fds >> fd >> target)
    if (!target.starts_with("/proc/")) held.push_back(fd);  // the listing's own directory
  EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(read_text(addon.folder / "record" / "stdin.txt"), "cancel\n");
  auto line = protocol::write_request(request);
  EXPECT_EQ(read_text(addon.folder / "record" / "request.txt"), *line);
}

TEST(Runner, FailuresBeforeAnyAnswer) {
  TestAddon addon;
  addon.mode("record");
  auto r = run_plugin(addon.program, protocol::InfoRequest{std::string("/d/\xFF")}, nullptr, nullptr);
  EXPECT_EQ(outcome(r), "error: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(addon.folder / "record"));  // nothing was started

  r = run_plugin(addon.root / "missing", protocol::InfoRequest{"/d"}, nullptr, nullptr);
  EXPECT_EQ(outcome(r), "error: nie mogę uruchomić dodatku: No such file or directory");

  addon.mode("deaf");
  for (int i = 0; i < 3; ++i) {
    r = run_plugin(addon.program, protocol::InfoRequest{"/d"}, nullptr, nullptr);
    auto text = outcome(r);
    EXPECT_TRUE(text == "error: dodatek nie przyjął polecenia: Broken pipe" ||
                text.starts_with("error: dodatek zakończył się bez odpowiedzi (exit status: 0)"))
        << text;
  }
  EXPECT_TRUE(eventually(no_children));
}

TEST(Runner, CapabilityQueryHasATimeLimitAndKillsTheAddon) {
  TestAddon addon;
  addon.mode("normal");
  auto info = query_info(addon.program, addon.root / "data");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->engine, "quelp-test-bands-1");
  EXPECT_TRUE(info->supported);

  addon.mode("hang-info");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(query_info(addon.program, addon.root / "data", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(eventually(no_children));

  addon.mode("wrong-kind");
  EXPECT_FALSE(query_info(addon.program, addon.root / "data"));
}

TEST(Runner, CapabilityQueryAnswersAt9SecondsButNotAt11) {
  TestAddon addon;
  addon.mode("info-9");
  EXPECT_TRUE(query_info(addon.program, addon.root / "data"));
  addon.mode("info-11");
  EXPECT_FALSE(query_info(addon.program, addon.root / "data"));
  EXPECT_TRUE(eventually(no_children));
}

TEST(Runner, ExitStatusText) {
  EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(exit_status_text(9), "signal: 9 (SIGKILL)");
}

// Whatever the add-on prints on its error output, it is read to its end: the add-on
// neither blocks on a full pipe nor dies on a closed one, and each line is logged.
TEST(Runner, OddErrorOutputIsLoggedAndReadToItsEnd) {
  TestAddon addon;
  struct Case {
    std::string mode;
    std::string logged;  // a warning the noise itself gives, if any
  } cases[] = {
      {"stderr-latin1", "dodatek: nie mogę otworzyć caf\uFFFD.wav"},
      {"stderr-long-line", ""},
      {"stderr-progress", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogLines log;
    addon.mode(c.mode);
    Cancel cancel;
    EXPECT_EQ(outcome(run_plugin(addon.program, analyze_request(addon), nullptr, &cancel)), "done");
    EXPECT_TRUE(eventually([&] { return log.has("dodatek: szum za nami"); }));
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(c.logged));
    }
    for (auto& line : log.lines()) EXPECT_LE(line.size(), 8u << 10) << "a line is cut before it is logged";
  }
}

// A helper the add-on leaves running ends with the run, whether or not it holds the
// add-on's output.
TEST(Runner, NothingOfTheAddonOutlivesItsRun) {
  TestAddon addon;
  for (std::string mode : {"background-child", "background-child-quiet"}) {
    SCOPED_TRACE(mode);
    addon.mode(mode);
    fs::remove(addon.folder / "child-pid");
    auto run = std::async(std::launch::async, [&] {
      Cancel cancel;
      return outcome(run_plugin(addon.program, analyze_request(addon), nullptr, &cancel));
    });
    bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ASSERT_TRUE(eventually([&] { return fs::exists(addon.folder / "child-pid"); }));
    pid_t child = std::stoi(read_text(addon.folder / "child-pid"));
    bool child_gone = eventually([&] { return gone(child); });
    if (!child_gone) ::kill(child, SIGKILL);  // so that the run can end
    EXPECT_TRUE(ended) << "the run waited for the helper";
    EXPECT_TRUE(child_gone) << "the helper outlived the run";
    EXPECT_EQ(run.get(), "done");
  }
  EXPECT_TRUE(eventually(no_children));
}

// The pid an add-on noted in `name` beside its program; 0 until the whole line is there.
pid_t noted_pid(const TestAddon& addon, const std::string& name) {
  auto text = read_text(addon.folder / name);
  return text.ends_with('\n') ? std::stoi(text) : 0;
}

// An add-on that let go of its output but goes on running can no longer answer,
// not even a cancel: after a short grace its group is ended and the run ends, with
// the answer it gave before, if any.
TEST(Runner, AnAddonThatClosedItsOutputButRunsOnIsEnded) {
  TestAddon addon;
  struct Case {
    std::string mode;
    std::string expected;
  } cases[] = {
      {"mute", "error: dodatek zakończył się bez odpowiedzi (signal: 15 (SIGTERM)) — spróbuj zainstalować go ponownie"},
      {"mute-stubborn",
       "error: dodatek zakończył się bez odpowiedzi (signal: 9 (SIGKILL)) — spróbuj zainstalować go ponownie"},
      {"done-then-mute", "done"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    addon.mode(c.mode);
    fs::remove(addon.folder / "addon-pid");
    Cancel cancel;
    auto run = std::async(std::launch::async,
                          [&] { return outcome(run_plugin(addon.program, analyze_request(addon), nullptr, &cancel)); });
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = noted_pid(addon, "addon-pid")) > 0; }));
    cancel.cancelled = true;
    cancel.cancel();  // nobody reads it
    bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) ::kill(pid, SIGKILL);  // so that the run can end
    EXPECT_TRUE(ended) << "the run waited for an add-on that can no longer answer";
    EXPECT_EQ(run.get(), c.expected);
    EXPECT_TRUE(gone(pid));
  }
  EXPECT_TRUE(eventually(no_children));
}

namespace {

// This test's environment with `added`, as exec takes it.
struct Environment {
  std::vector<std::string> all;
  std::vector<char*> pointers;
  explicit Environment(const std::vector<std::string>& added) {
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    all.insert(all.end(), added.begin(), added.end());
    for (auto& e : all) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
  char** data() { return pointers.data(); }
};

// A `sleep` in a process group of its own, with `env` added to the environment.
pid_t sleeper(const std::vector<std::string>& env) {
  Environment envp(env);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char sleep[] = "sleep", seconds[] = "600";
  char* argv[] = {sleep, seconds, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, &attr, argv, envp.data()), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

struct User {
  uid_t uid;
  gid_t gid;
};

// A `sleep` left the way a dead player leaves its processes: an orphan, no child
// of this test (whose own children a start never ends), in the process group
// `group` (0: a group of its own), with `env` added to the environment and, with
// `user`, run as that user. Answers once it runs.
pid_t orphan(const std::vector<std::string>& env, pid_t group = 0, std::optional<User> user = std::nullopt) {
  Environment envp(env);
  std::string path = fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {path.data(), seconds, nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Holds none of the test's output, which its runner reads to the end.
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; fd < 3; ++fd)
        if (null < 0 || ::dup2(null, fd) < 0) ::_exit(126);
      if (::setpgid(0, group) != 0) ::_exit(126);
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
        ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    (void)!::write(report[1], &child, sizeof child);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t pid = 0;
  if (::read(report[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = 0;
  // The end of the pipe: the sleep has replaced the copy that held it open.
  char rest;
  while (::read(report[0], &rest, 1) > 0) {
  }
  ::close(report[0]);
  ::waitpid(middle, nullptr, 0);
  EXPECT_GT(pid, 0);
  return pid;
}

std::string start_of(pid_t pid) {
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i) fields >> f;
  return f;
}

std::string mark_of(pid_t pid) { return std::to_string(pid) + "-" + start_of(pid); }

// The mark of a stand-in for a player that ran and died.
std::string dead_mark() {
  pid_t dead = sleeper({});
  const std::string mark = mark_of(dead);
  ::kill(dead, SIGKILL);
  ::waitpid(dead, nullptr, 0);
  return mark;
}

std::string boot_id() {
  auto id = read_text("/proc/sys/kernel/random/boot_id");
  return id.substr(0, id.find('\n'));
}

std::uint64_t ticks_now() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000;
}

std::string carrying(const std::string& mark) { return "QUELP_ADDON_OF=" + mark; }

// Ends the processes it holds when it goes, after a failed check too: an orphan
// outlives the test otherwise.
struct Ending {
  std::vector<pid_t> pids;
  ~Ending() {
    for (pid_t pid : pids)
      if (pid > 0) ::kill(pid, SIGKILL);
  }
};

}  // namespace

// A start ends what a player that died left running, found by the variable every
// add-on process carries, and a whole group only where its leader carries it;
// strangers in noted groups, the add-ons of a player that still runs, and marks
// that no player can have had are left alone.
TEST(Runner, AStartEndsOnlyWhatADeadPlayerLeft) {
  TestAddon addon;
  const auto folder = addon.root / "cache";
  fs::create_directories(folder);
  const std::string dead = dead_mark();
  Ending ending;
  const pid_t running = orphan({});
  ending.pids.push_back(running);
  const std::string alive = mark_of(running);
  // Marks no player ever had: a start still to come; a start while pid 1 was held
  // by the process that holds it now; a start after the process that carries it.
  const std::string future = dead.substr(0, dead.find('-')) + "-" + std::to_string(ticks_now() + 360000);
  const std::string held = "1-" + std::to_string(std::stoull(start_of(1)) + 1);
  const std::uint64_t later_start = ticks_now() + 300;
  const std::string later = dead.substr(0, dead.find('-')) + "-" + std::to_string(later_start);

  struct Case {
    std::string what;
    std::string mark;    // the owner variable's value; empty: none
    int joins;           // the row whose group it joins; -1: a group of its own, which its mark's note lists
    std::string noted;   // whose note lists its group (a group of its own only)
    bool ends;
  } cases[] = {
      // First, so that it starts before the start its mark names.
      {"marked by a player that started after it", later, -1, later, false},
      {"an add-on the dead player left", dead, -1, dead, true},
      {"an unmarked helper in that add-on's group", "", 1, "", true},
      {"a stranger leading a group that the note lists", "", -1, dead, false},
      {"a process of the dead player in that stranger's group", dead, 3, "", true},
      {"an add-on of the player that still runs", alive, -1, alive, false},
      {"marked by a player whose start is still to come", future, -1, future, false},
      {"marked by a player whose pid was held all along", held, -1, held, false},
  };
  std::vector<pid_t> pids;
  std::map<std::string, std::string> notes;
  for (auto& c : cases) {
    pids.push_back(orphan(c.mark.empty() ? std::vector<std::string>{} : std::vector{carrying(c.mark)},
                          c.joins < 0 ? 0 : pids[c.joins]));
    ending.pids.push_back(pids.back());
    if (c.joins < 0) {
      auto& note = notes[c.noted];
      if (note.empty()) note = boot_id() + "\n";
      note += std::to_string(pids.back()) + "\n";
    }
  }
  ASSERT_LT(std::stoull(start_of(pids[0])), later_start);
  ASSERT_TRUE(eventually([&] { return ticks_now() > later_start; }));
  for (auto& [mark, text] : notes) std::ofstream(folder / (".addons-" + mark)) << text;

  end_leftover_runs(folder);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].ends) {
      EXPECT_TRUE(eventually([&] { return gone(pids[i]); }));
    } else {
      EXPECT_FALSE(gone(pids[i]));
    }
  }
  // Only the running player's note is kept.
  for (auto& [mark, text] : notes) EXPECT_EQ(fs::exists(folder / (".addons-" + mark)), mark == alive) << mark;
  EXPECT_TRUE(eventually(no_children));
}

// Run as root, a start could end anyone's processes: one of another user is left
// alone even when it carries a dead player's mark, while the player's own are ended.
TEST(Runner, AStartNeverEndsAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
  TestAddon addon;
  const auto folder = addon.root / "cache";
  fs::create_directories(folder);
  const std::string dead = dead_mark();
  const passwd* nobody = ::getpwnam("nobody");
  const User user{nobody ? nobody->pw_uid : 65534, nobody ? nobody->pw_gid : 65534};
  Ending ending;
  const pid_t stranger = orphan({carrying(dead)}, 0, user);
  ending.pids.push_back(stranger);
  const auto uid = "\nUid:\t" + std::to_string(user.uid) + "\t";
  ASSERT_NE(read_text("/proc/" + std::to_string(stranger) + "/status").find(uid), std::string::npos);
  const pid_t own = orphan({carrying(dead)});
  ending.pids.push_back(own);
  std::ofstream(folder / (".addons-" + dead))
      << boot_id() << "\n" << stranger << "\n" << own << "\n";

  end_leftover_runs(folder);
  EXPECT_TRUE(eventually([&] { return gone(own); }));
  EXPECT_FALSE(gone(stranger));
  EXPECT_TRUE(eventually(no_children));
}

// A note is read only as a small regular file: a folder, a FIFO, a device, a link
// (even to a good note) or a file past the bound is skipped with a warning and
// left where it is, and neither stops nor holds up the start; a good note beside
// them is still honoured.
TEST(Runner, ANoteThatIsNoSmallRegularFileIsSkippedWithAWarning) {
  TestAddon addon;
  const auto folder = addon.root / "cache";
  fs::create_directories(folder);
  const std::string dead = dead_mark();
  const std::string pid = dead.substr(0, dead.find('-'));
  // Each its own mark, of the same dead pid.
  auto note = [&](int n) { return folder / (".addons-" + pid + "-" + std::to_string(n)); };
  Ending ending;
  const pid_t honoured = orphan({carrying(dead)});
  ending.pids.push_back(honoured);
  std::ofstream(folder / (".addons-" + dead)) << boot_id() << "\n" << honoured << "\n";
  // A good note elsewhere, named by the link of the fourth row.
  const pid_t linked = orphan({carrying(pid + "-4")});
  ending.pids.push_back(linked);
  const auto elsewhere = addon.root / "elsewhere";
  std::ofstream(elsewhere) << boot_id() << "\n" << linked << "\n";

  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    fs::file_type type;
    std::string reason;
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory, "Is a directory"},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, fs::file_type::fifo,
       "to nie jest zwykły plik"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink,
       "Too many levels of symbolic links"},
      {"a link to a good note", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, fs::file_type::symlink,
       "Too many levels of symbolic links"},
      {"a file past 4 KiB", [](const fs::path& p) { std::ofstream(p) << std::string(4097, '\n'); },
       fs::file_type::regular, "plik jest większy niż 4 KiB"},
  };
  // Rows from 1 on: a start of 0 is no mark.
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) cases[i].make(note(i + 1));

  LogLines log;
  auto run = std::async(std::launch::async, [&] { end_leftover_runs(folder); });
  const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) ::close(::open(note(2).c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go
  ASSERT_TRUE(ended) << "the clean-up is held up";
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(fs::symlink_status(note(i + 1)).type(), cases[i].type);
    EXPECT_TRUE(log.has("nie mogę odczytać " + note(i + 1).string() + ": " + cases[i].reason));
  }
  EXPECT_TRUE(eventually([&] { return gone(honoured); }));
  EXPECT_FALSE(fs::exists(folder / (".addons-" + dead)));
  EXPECT_FALSE(gone(linked));
  EXPECT_EQ(read_text(elsewhere), boot_id() + "\n" + std::to_string(linked) + "\n");
  EXPECT_TRUE(eventually(no_children));
}

// The note of the live add-ons is written the way the next start reads it: a
// regular file under its own name, never through a link found there, and gone
// once nothing runs.
TEST(Runner, TheNoteOfLiveAddonsIsNeverWrittenThroughALink) {
  TestAddon addon;
  addon.mode("stall");
  const auto folder = addon.root / "cache";
  fs::create_directories(folder);
  const auto note = folder / (".addons-" + mark_of(::getpid()));
  const auto elsewhere = addon.root / "elsewhere";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link under the note's name" : "nothing under the note's name");
    std::ofstream(elsewhere) << "keep";
    if (link) fs::create_symlink(elsewhere, note);
    note_runs_in(folder);
    Cancel cancel;
    std::string seen;
    Progress p = [&](const std::string&, std::uint64_t, std::uint64_t) {
      if (!seen.empty()) return;
      seen = fs::symlink_status(note).type() == fs::file_type::regular ? read_text(note) : "no regular file";
      cancel.cancelled = true;
      cancel.cancel();
    };
    EXPECT_EQ(outcome(run_plugin(addon.program, analyze_request(addon), p, &cancel)), "done null");
    EXPECT_TRUE(seen.starts_with(boot_id() + "\n")) << seen;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;
    EXPECT_FALSE(fs::exists(fs::symlink_status(note)));
    EXPECT_EQ(read_text(elsewhere), "keep");
  }
  note_runs_in({});
  EXPECT_TRUE(eventually(no_children));
}
