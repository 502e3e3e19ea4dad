// Runs the stem-separation add-on: one process per operation, one request line in,
// event lines out, "cancel" in between.
#pragma once

#include "quelp_shared/protocol.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quelp::deconstruct {

inline constexpr const char* kLog = "quelp_lib::deconstruct";

namespace protocol = quelp_shared::protocol;

// The cancellation of one job: the flag, and the add-on's standard input parked
// here for the run so a window request can reach it from another thread.
struct Cancel {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  int stdin_fd = -1;
  // Writes "cancel" to the parked input, if any; failures are ignored.
  void cancel();
  ~Cancel();
};

// Lets another thread stop a run: the process group is published here while it lives.
struct Kill {
  std::mutex mutex;
  pid_t pid = 0;       // the add-on, also its process group; 0 once reaped
  bool killed = false; // set before the process was started: kill it at once
  // SIGTERM to the group, SIGKILL one second later unless it was reaped by then.
  void terminate(std::shared_ptr<Kill> self);
};

using Final = std::variant<protocol::InfoEvent, protocol::DoneEvent>;
using Progress = std::function<void(const std::string& phase, std::uint64_t done, std::uint64_t total)>;

std::expected<Final, std::string> run_plugin(const std::filesystem::path& program, const protocol::Request& request,
                                             const Progress& progress, Cancel* cancel,
                                             std::shared_ptr<Kill> kill = nullptr);

// The capability query with its time limit; on a time-out the add-on is killed.
// Warnings are logged; none on every failure.
std::optional<protocol::Info> query_info(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// At the player's exit: ends the process group of every add-on still running and
// lets no new one start.
void end_runs();

// From the start-up on, the process groups of this player's running add-ons are
// noted in `folder`, so that a start after a crash can end what was left; an
// empty path stops the noting. The note is a regular file of at most 4 KiB,
// never written through a link.
void note_runs_in(const std::filesystem::path& folder);
// Ends the add-on processes that a player no longer running left, as noted in
// `folder`, and drops those notes. Only a process that carries such a player's
// mark itself, in its environment, is ended, and its whole group only when it
// leads a group the note lists; never this player, what it started, the
// processes above it, its group or its session, nor another user's process.
// Players still running, and marks no player can have had (a start still to
// come, or one while the pid was held by its present holder), are left alone.
// A note that is no regular file of at most 4 KiB, or a link, is skipped with a
// warning and left where it is. Throws nothing.
void end_leftover_runs(const std::filesystem::path& folder);

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

// One line of the add-on's error output, sent to the log at the level it names.
void log_stderr_line(std::string_view line);

}  // namespace quelp::deconstruct
