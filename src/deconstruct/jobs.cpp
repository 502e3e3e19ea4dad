/*
 * Runs separation jobs, one at a time, from the request to the final record. start_job checks the
 * request, records the job as running and starts a detached thread; job_thread has the track
 * decoded into a raw hand-off file if the work is an analysis, runs the add-on, opens the
 * resulting stems and records the outcome. Progress goes through set_phase, which thins out the
 * events. The job record is guarded by state_mutex, which is taken after op_lock where both are
 * held, and the list of live hand-off files has its own mutex so that the exit can clear it.
 */
#include "deconstruct/deconstruct.hpp"

#include "audio/decode.hpp"
#include "audio/engine.hpp"
#include "plugins/plugins.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

namespace quelp::deconstruct {

namespace fs = std::filesystem;
namespace cache = quelp_shared::cache;

namespace {

// At 44100 Hz this allows 1200 * 44100 * 2 = 105840000 samples, left and right counted separately.
constexpr std::uint64_t kMaxSeconds = 1200;

// The builtin reports overflow by returning true; the result then sticks at the largest value
// instead of wrapping to a small one that would pass a limit check.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A separate type from the header's: inside this unnamed namespace the plain name means this one,
// while deconstruct::Cancelled means the header's.
struct Cancelled {};
using Outcome = std::variant<cache::Analysis, Cancelled, std::string>;

// A "done" event without an analysis stands for a cancelled run; an info event answers a different
// question and becomes an error.
Outcome done_of(std::expected<Final, std::string> r) {
  if (!r) return r.error();
  if (std::holds_alternative<protocol::InfoEvent>(*r)) return std::string("dodatek odpowiedział nie na temat");
  auto& d = std::get<protocol::DoneEvent>(*r);
  if (!d.analysis) return Cancelled{};
  return std::move(*d.analysis);
}

// The hand-off files of the running jobs, removed at the player's exit.
struct HandOffs {
  // Guards `live` and is also held while the files are deleted, so a finishing job and the
  // player's exit don't work on the same entry at once.
  std::mutex mutex;
  std::set<fs::path> live;
};
HandOffs& hand_offs() {
  static auto* h = new HandOffs;  // used until _exit
  return *h;
}

// Has to match what hand_off_name() produces, or the start-up cleaning would miss leftovers.
bool is_hand_off_name(const std::string& name) {
  return name.starts_with(".input-") && name.ends_with(".f32");
}

std::string hand_off_name() {
  std::random_device rd;
  // Two 32-bit draws fill 64 bits, printed as 16 hex digits. The name is 7 + 16 + 4 = 27
  // characters, which fits the buffer with its NUL.
  std::uint64_t n = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  char buf[40];
  std::snprintf(buf, sizeof buf, ".input-%016llx.f32", static_cast<unsigned long long>(n));
  return buf;
}

// The arguments are the job's own copies, because start_job() has usually returned by the time
// they are used. `cancel` is shared with the state, through which the job can be told to stop.
void job_thread(shell::App& app, Work work, std::string path, std::string engine, fs::path prog,
                std::shared_ptr<Cancel> cancel) {
  auto& d = app.state<Deconstruct>();
  Outcome result = std::string();
  auto cdir = cache_dir(app);
  auto ddir = data_dir(app);
  Progress progress = [&app](const std::string& phase, std::uint64_t done, std::uint64_t total) {
    set_phase(app, phase, done, total);
  };
  if (!cdir || !ddir) {
    result = std::string("brak katalogu cache");
  } else if (auto key = cache::key(path, engine); !key) {
    result = std::string("nie mogę odczytać pliku");
  } else if (std::holds_alternative<Analyze>(work)) {
    auto decoded = decode_for_plugin(path, *cdir, cancel->cancelled);
    if (auto* e = std::get_if<std::string>(&decoded)) {
      result = *e;
    } else if (std::holds_alternative<deconstruct::Cancelled>(decoded)) {
      result = Cancelled{};
    } else {
      auto& h = std::get<HandOff>(decoded);
      {
        // Listed before the add-on starts, so that end_jobs() finds the file if the player exits
        // during the run.
        std::lock_guard l(hand_offs().mutex);
        hand_offs().live.insert(h.path);
      }
      protocol::AnalyzeRequest req{*ddir, *cdir, *key, quelp_shared::utf8_lossy(path), h.path, h.sample_rate};
      result = done_of(run_plugin(prog, req, progress, cancel.get()));
      std::lock_guard l(hand_offs().mutex);
      // A failed removal is ignored: the result of the job stands, and the next start-up cleans
      // the folder.
      std::error_code ec;
      fs::remove(h.path, ec);
      hand_offs().live.erase(h.path);
    }
  } else if (auto* s = std::get_if<Split>(&work)) {
    result = done_of(run_plugin(prog, protocol::SplitRequest{*cdir, *key, s->id}, progress, cancel.get()));
  } else {
    auto& m = std::get<Merge>(work);
    result = done_of(run_plugin(prog, protocol::MergeRequest{*cdir, *key, m.id}, progress, cancel.get()));
  }

  // The capabilities are asked again after every job (the add-on may have fetched
  // what it lacked); before the operation lock, so that no track load waits.
  {
    std::lock_guard l(d.state_mutex);
    forget_info(d);
  }
  (void)info(app, Ask::Wait);

  std::lock_guard op(d.op_lock);
  // The new stems are opened while the job still runs: a record that said "done"
  // first would tell of a success that opening them may yet turn into an error.
  std::optional<std::string> unapplied;
  // The user may have changed tracks during the job, so the stems are opened only if its file is
  // still the current entry.
  auto entry = current_entry(app);
  if (program(app) && !cancel->cancelled && std::holds_alternative<cache::Analysis>(result) && entry &&
      entry->path == path) {
    // An analysis makes new stems and needs a fresh mix; a split or merge reopens the one in use.
    Status applied = std::holds_alternative<Analyze>(work) ? use_new_stems(app) : reopen(app);
    if (!applied) {
      // The add-on's part went well, but what the user asked for did not happen.
      unapplied = "nie mogę włączyć ścieżek: " + applied.error();
      QLOG_WARN(kLog, "{}", *unapplied);
    }
  }
  {
    std::lock_guard l(d.state_mutex);
    if (d.state.job) {
      auto& j = *d.state.job;
      j.running = false;
      // Cancellation and the add-on's own error take precedence; `unapplied` can be set only when
      // the add-on delivered an analysis.
      if (std::holds_alternative<Cancelled>(result)) {
        j.phase = "cancelled";
      } else if (auto* e = std::get_if<std::string>(&result)) {
        j.phase = "error";
        j.error = *e;
        QLOG_WARN(kLog, "analiza dekonstrukcji nie powiodła się: {}", *e);
      } else if (unapplied) {
        j.phase = "error";
        j.error = *unapplied;
      } else {
        j.phase = "done";
      }
    }
  }
  // Sent after state_mutex is released, with the final phase already in the record.
  emit(app, true);
}

}  // namespace

std::variant<HandOff, deconstruct::Cancelled, std::string> decode_for_plugin(const std::string& path,
                                                                             const fs::path& cache_dir,
                                                                             const std::atomic<bool>& cancelled) {
  auto probed = audio::probe(path);
  if (!probed) return probed.error();
  auto opened = audio::decode::open(path);
  if (!opened) return opened.error();
  auto& track = *opened;
  // A track reporting no channels counts as mono, which also keeps the division below from
  // dividing by zero.
  const std::uint64_t channels = track.info().channels ? track.info().channels : 1;
  // Counted in stereo samples of the file, as the file holds them.
  const std::uint64_t limit = sat_mul(sat_mul(probed->sample_rate, kMaxSeconds), 2);
  const auto tb = track.time_base();
  const std::uint32_t rate = track.info().sample_rate;

  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return "nie mogę przygotować cache: " + ec.message();
  auto file = cache_dir / hand_off_name();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string("nie mogę zapisać próbek: ") + std::strerror(errno);
  // Once the file is open, failures and cancellation leave through here, so that no partial
  // hand-off file remains. Only a failed close() is handled apart, as the descriptor is gone by
  // then.
  auto drop = [&](auto result) -> std::variant<HandOff, deconstruct::Cancelled, std::string> {
    ::close(fd);
    fs::remove(file, ec);
    return result;
  };

  // Blocks go out at their own offset, gathered into large writes while they
  // follow each other: the whole track never sits in memory, and a gap between
  // timestamps stays a hole that reads as silence.
  constexpr std::size_t kGather = 1 << 16;  // stereo samples: 256 KiB per write, kept in cache
  std::vector<float> gather;
  gather.reserve(kGather);
  std::uint64_t gather_at = 0;  // file offset of gather[0], in samples
  // The furthest end reached, not a sum, since gaps and overlaps make the two differ.
  std::uint64_t size = 0;       // samples the file holds so far
  int err = 0;
  auto flush = [&] {
    const char* p = reinterpret_cast<const char*>(gather.data());
    std::size_t left = gather.size() * 4;
    auto at = static_cast<off_t>(gather_at * 4);
    while (left) {
      // Writes at an explicit offset and may take only part of the data, so pointer, offset and
      // remainder move together.
      auto n = ::pwrite(fd, p, left, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      p += n, at += n, left -= static_cast<std::size_t>(n);
    }
    // Moves to the end of what was written, so a block that follows directly still counts as
    // contiguous.
    gather_at += gather.size();
    gather.clear();
    return true;
  };

  audio::decode::SampleBuffer block;
  for (;;) {
    // Checked once per packet, so a cancelled decode stops soon even in a long track.
    if (cancelled.load()) return drop(deconstruct::Cancelled{});
    if (!track.read_packet()) break;
    if (track.packet_track() != track.track_id()) continue;
    std::string detail;
    auto st = track.decode(block, detail);
    if (st == audio::decode::DecodeStatus::Recoverable) continue;
    if (st == audio::decode::DecodeStatus::Fatal) break;
    auto samples = track.samples(block);
    const std::uint64_t frames = samples.size() / channels;
    if (frames == 0) continue;
    std::uint64_t first = 0;
    if (auto ts = track.packet_timestamp()) {
      if (tb.num > 0 && tb.den > 0) {
        // Ticks to seconds to frames: timestamp 500 with a time base of 1/1000 at 48000 Hz is
        // frame 24000, which is sample 48000 and byte 192000 of the file.
        long double frame = std::nearbyintl(static_cast<long double>(*ts) * tb.num / tb.den * rate);
        // Clamped before the conversion, which is undefined for values outside the integer's
        // range.
        first = frame <= 0 ? 0 : frame >= 18446744073709551615.0L ? UINT64_MAX : static_cast<std::uint64_t>(frame);
      } else {
        // Without a usable time base the timestamp is taken as a frame number.
        first = *ts < 0 ? 0 : static_cast<std::uint64_t>(*ts);
      }
    }
    // Saturating, so a huge timestamp is refused as too long instead of wrapping.
    const std::uint64_t start = sat_mul(first, 2);
    const std::uint64_t end = sat_add(start, frames * 2);
    // Refused before anything of the block is gathered, so the file can't grow past the limit.
    if (end > limit) return drop(std::string("utwór jest za długi do analizy"));
    // A block that does not follow the gathered ones (a gap, or an overlap that
    // overwrites) starts a new write.
    if (start != gather_at + gather.size() || gather.size() + frames * 2 > kGather) {
      // A failed flush has set `err`, which is reported after the loop.
      if (!gather.empty() && !flush()) break;
      gather_at = start;
    }
    if (channels == 2) {
      gather.insert(gather.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    } else {
      // Mono doubles into both sides.
      for (std::uint64_t f = 0; f < frames; ++f) {
        gather.push_back(samples[f * channels]);
        // With more than two channels, the first two become left and right and the others are
        // dropped.
        gather.push_back(samples[f * channels + (channels >= 2 ? 1 : 0)]);
      }
    }
    size = std::max(size, end);
  }
  // Writes the tail that never filled the buffer, unless an earlier write has already failed.
  if (!err && !gather.empty()) flush();
  if (err) return drop(std::string("nie mogę zapisać próbek: ") + std::strerror(err));
  if (size == 0) return drop(std::string("plik nie zawiera dźwięku"));
  // close() may bring up a delayed write error, so the file is handed over only after it succeeds.
  if (::close(fd) != 0) {
    err = errno;
    fs::remove(file, ec);
    return std::string("nie mogę zapisać próbek: ") + std::strerror(err);
  }
  return HandOff{file, rate};
}

void remove_stale_hand_offs(shell::App& app) {
  auto cdir = cache_dir(app);
  if (!cdir) return;
  std::error_code ec;
  for (fs::directory_iterator it(*cdir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    // symlink_status() looks at the entry itself, so a link with a matching name is left alone.
    if (is_hand_off_name(it->path().filename().string()) && it->symlink_status(type_error).type() == fs::file_type::regular) {
      // Kept apart from `ec`, which ends the loop: one file that can't be removed doesn't stop the
      // rest.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void end_leftover_add_ons(shell::App& app) {
  auto cdir = cache_dir(app);
  if (!cdir) return;
  // Old runs are ended before this player starts noting its own in the same folder.
  end_leftover_runs(*cdir);
  note_runs_in(*cdir);
}

void end_jobs() {
  // The add-ons are ended before their input files are taken away.
  end_runs();
  std::lock_guard l(hand_offs().mutex);
  for (const auto& p : hand_offs().live) ::unlink(p.c_str());
  hand_offs().live.clear();
}

void set_phase(shell::App& app, const std::string& phase, std::uint64_t done, std::uint64_t total) {
  auto& d = app.state<Deconstruct>();
  bool changed = false;
  {
    std::lock_guard l(d.state_mutex);
    if (d.state.job) {
      // Compared before the phase is overwritten in the next step.
      changed = d.state.job->phase != phase;
      d.state.job->phase = phase;
      d.state.job->done = done;
      d.state.job->total = total;
    }
  }
  // A new phase is announced at once, outside the 200 ms limit, so that short phases are not lost.
  if (changed) return emit(app, false);
  {
    std::lock_guard l(d.last_emit_mutex);
    auto now = std::chrono::steady_clock::now();
    // Within a phase, reports at 0, 50 and 210 ms send events at 0 and 210. The skipped numbers
    // are still in the record for the next event.
    if (d.last_emit && now - *d.last_emit < std::chrono::milliseconds(200)) return;
    d.last_emit = now;
  }
  emit(app, false);
}

Status start_job(shell::App& app, Work work) {
  auto& d = app.state<Deconstruct>();
  auto prog = program(app);
  if (!prog) return fail("dodatek Dekonstrukcja nie jest zainstalowany");
  // Uses the cached capabilities and doesn't wait for a query, so the job is refused while they
  // are unknown.
  auto caps = info(app);
  if (!caps) return fail("dodatek nie odpowiada — spróbuj zainstalować go ponownie");
  bool analyze = std::holds_alternative<Analyze>(work);
  if (analyze && !caps->supported) return fail("ten system nie jest wspierany przez silnik separacji");
  auto entry = current_entry(app);
  if (!entry) return fail("nie wybrano utworu");
  if (entry->source != playlist::Source::Local) return fail("analiza działa tylko dla plików z dysku");
  auto cancel = std::make_shared<Cancel>();
  {
    std::lock_guard l(d.state_mutex);
    // Checked under the same lock that stores the new record, so two simultaneous starts can't
    // both pass.
    if (d.state.job && d.state.job->running) return fail("analiza już trwa");
    d.state.cancel = cancel;
    JobInfo j;
    j.engine = caps->engine;
    j.path = entry->path;
    j.phase = analyze ? "decode" : std::holds_alternative<Split>(work) ? "split" : "save";
    j.running = true;
    d.state.job = std::move(j);
  }
  emit(app, false);
  auto* a = &app;
  // Everything but the app is captured by value, since this function's locals are gone while the
  // detached thread runs; the app itself has to outlive it.
  bool started = spawn_detached("quelp-deconstruct", [a, work, path = entry->path, engine = caps->engine,
                                                      prog = *prog, cancel] {
    job_thread(*a, work, path, engine, prog, cancel);
  });
  if (!started) {
    // A record left running would refuse every later job and the uninstall.
    std::string text = std::string("nie mogę uruchomić analizy: ") + std::strerror(EAGAIN);
    {
      std::lock_guard l(d.state_mutex);
      if (d.state.job) {
        d.state.job->running = false;
        d.state.job->phase = "error";
        d.state.job->error = text;
      }
    }
    return fail(text);
  }
  return {};
}

}  // namespace quelp::deconstruct
