// Stem separation: the service behind the "deconstruct" command, its jobs (run by
// the add-on on the thread "quelp-deconstruct"), and the live stem mix of the
// current track.
#pragma once

#include "deconstruct/mixer.hpp"
#include "deconstruct/runner.hpp"
#include "playlist/playlist.hpp"
#include "quelp_shared/cache.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quelp::ipc {
class Registry;
}

namespace quelp::deconstruct {

using Json = nlohmann::ordered_json;

struct JobInfo {
  std::string engine, path, phase;
  std::uint64_t done = 0, total = 0;
  std::optional<std::string> error;
  bool running = false;
};

// The stem mix of one track.
struct Active {
  std::string path, engine;
  std::shared_ptr<mixer::StemMix> mix;
  bool using_ = false;
};

struct State {
  std::optional<protocol::Info> info;
  std::optional<JobInfo> job;
  std::optional<Active> active;
  std::shared_ptr<Cancel> cancel;
  std::optional<bool> auto_apply;
  // The track the engine loaded last: stems go only to the file actually playing.
  std::optional<std::string> loaded;
  // The capability query runs in the background, one at a time; a failed one is
  // remembered for a while so that loads and menus do not start the add-on again
  // and again. `info_epoch` counts the times the capabilities were forgotten: an
  // answer to a query from before is not kept.
  bool query_running = false;
  std::optional<std::chrono::steady_clock::time_point> query_failed;
  std::uint64_t info_epoch = 0;
  // A load with automatic use whose capabilities were not known yet: its stems are
  // switched on when they are, if the track is still the one loaded.
  std::optional<std::string> apply_when_known;
};

class Deconstruct {
 public:
  std::mutex state_mutex;
  State state;
  std::mutex last_emit_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_emit;
  std::mutex op_lock;
  // Signalled, with state_mutex, when a capability query ends.
  std::condition_variable query_done;
  // auto_apply, read from deconstruct.json on first use.
  bool config(shell::App& app);
};

// How long a failed capability query keeps the automatic callers from asking again.
inline constexpr std::chrono::seconds kQueryFailureMemory{60};

struct Analyze {};
struct Split {
  std::string id;
};
struct Merge {
  std::string id;
};
using Work = std::variant<Analyze, Split, Merge>;

std::optional<std::filesystem::path> data_dir(shell::App& app);
std::optional<std::filesystem::path> cache_dir(shell::App& app);
std::optional<std::filesystem::path> config_path(shell::App& app);
std::optional<playlist::Entry> current_entry(shell::App& app);

// The add-on's program, when installed and usable.
std::optional<std::filesystem::path> program(shell::App& app);
// The capabilities as cached. Without them the query starts in the background (one
// at a time; not again for a while after a failure, unless waited for): `Cached`
// answers at once, `Wait` waits for the query (at most its 10 s limit) and is for
// requests of the user's only, made without the operation lock.
enum class Ask { Cached, Wait };
std::optional<protocol::Info> info(shell::App& app, Ask ask = Ask::Cached);
// Forgets the capabilities (and a remembered failure): the next use asks again.
void forget_info(Deconstruct& d);
Result<std::string> engine_id(shell::App& app);

Result<Json> status(shell::App& app, bool sizes);
void emit(shell::App& app, bool sizes);
// 0 hide, 1 show, 2 toggle.
void show_window(shell::App& app, int mode);
void plugin_installed(shell::App& app);

// The window request ({"op": ...}), read before anything changes.
struct Request {
  std::string op;
  std::optional<bool> on;  // "on", or "all" of clear_cache
  std::optional<std::string> id;
  std::optional<float> level;
  std::optional<bool> muted, solo;
};
Result<Request> read_request(const Json& request);
Status handle_request(shell::App& app, const Request& request);

Status start_job(shell::App& app, Work work);
void set_phase(shell::App& app, const std::string& phase, std::uint64_t done, std::uint64_t total);

struct HandOff {
  std::filesystem::path path;
  std::uint32_t sample_rate = 0;
};
struct Cancelled {};
// Decodes the whole track (at most 1200 s) into the stereo f32 hand-off file.
std::variant<HandOff, Cancelled, std::string> decode_for_plugin(const std::string& path,
                                                                const std::filesystem::path& cache_dir,
                                                                const std::atomic<bool>& cancelled);

Status use_stems(shell::App& app, bool on);
Status reopen(shell::App& app);
// After an analysis of the current track: a fresh mix of its new stems; when they
// cannot be opened, the old mix stops too and the track plays its own sound.
Status use_new_stems(shell::App& app);
void on_load(shell::App& app, const std::string& path);
// After a query that found the capabilities: the automatic use a load had to skip.
void apply_when_known(shell::App& app);

// Hand-off files: those of running jobs go at the player's exit, every one left in
// the cache folder (by a player that was killed) at start-up.
void remove_stale_hand_offs(shell::App& app);
// At start-up: ends the add-on processes a killed or crashed player left running,
// and from then on notes this player's, for the next start to do the same.
void end_leftover_add_ons(shell::App& app);
// At the player's exit: ends the running add-ons and removes their hand-off files.
void end_jobs();

Json job_json(const JobInfo& job);
Json stem_state_json(const mixer::StemState& s);

void register_commands(ipc::Registry& r);

}  // namespace quelp::deconstruct
