// Test stem-separation add-on: complementary band split with one FFT per channel.
#include "quelp_shared/cache.hpp"
#include "quelp_shared/protocol.hpp"

#include <fcntl.h>
#include <fftw3.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace quelp_shared;
using namespace quelp_shared::protocol;

namespace {

// Reads one request line from stdin, carries it out and reports progress and the result as events
// on stdout, while a detached thread keeps reading stdin and sets `cancelled` when told to. `main`
// takes `mode` from a file beside the executable, and that word can add noise, delay, wrong
// answers or silence around the normal job. Analysis writes three band stems and then meta.json;
// split and merge load that result and write a whole new generation beside it. `mode` and `home`
// are set before the reader thread starts and only read afterwards, so just `cancelled` is atomic.
std::atomic<bool> cancelled{false};
std::string mode = "normal";
fs::path home;
// Held until every byte of an event is out, so that events emitted from two threads cannot mix
// even when a write is partial.
std::mutex out_mutex;

void emit_raw(std::string_view bytes) {
  std::lock_guard lock(out_mutex);
  while (!bytes.empty()) {
    auto n = ::write(1, bytes.data(), bytes.size());
    // With stdout gone nothing can be reported, so the process ends at once, without unwinding or
    // flushing.
    if (n <= 0) _exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
void emit(const Event& e) { emit_raw(write_event(e)); }
void phase(const std::string& name, std::uint64_t done, std::uint64_t total) { emit(PhaseEvent{name, done, total}); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Reads one line from stdin byte by byte, so nothing after it is consumed here.
bool read_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    auto n = ::read(0, &c, 1);
    // Text before end of input without a newline still counts as a line; the next call then
    // returns false. An empty line returns true, so it does not end the loop in `watch_stdin`.
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

void watch_stdin() {
  std::string line;
  std::ofstream keep;
  if (mode == "record") keep.open(home / "record" / "stdin.txt", std::ios::binary | std::ios::app);
  while (read_line(line)) {
    if (keep) keep << line << '\n' << std::flush;
    // Only raises the flag; the job stops at its next check. End of input merely ends this thread
    // and does not count as a cancel.
    if (line == "cancel" || line == "cancel\r") cancelled = true;
  }
}

// Lets the slow modes take a while yet stop promptly on cancel.
bool work_slowly(const std::string& name, int steps, bool honour_cancel) {
  // Returns false if cancelled. The flag is checked before each 50 ms step, so a cancel is noticed
  // within about one step, and 100 steps take about five seconds.
  for (int i = 0; i < steps; ++i) {
    if (honour_cancel && cancelled) return false;
    phase(name, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(steps));
    sleep_ms(50);
  }
  return true;
}

// Keeps the bins in [lo, hi) Hz of `x`, zero-phase.
std::vector<float> band(const std::vector<float>& x, double rate, double lo, double hi) {
  std::size_t n = x.size();
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;
  std::vector<float> in(x);
  // A real transform of n samples has n / 2 + 1 distinct bins; the rest mirror them.
  std::vector<fftwf_complex> spec(n / 2 + 1);
  auto fwd = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.data(), spec.data(), FFTW_ESTIMATE);
  fftwf_execute(fwd);
  fftwf_destroy_plan(fwd);
  for (std::size_t k = 0; k < spec.size(); ++k) {
    // Bin k lies at k * rate / n Hz. With 4800 samples at 48000 Hz the bins are 10 Hz apart, so
    // bin 25 is exactly 250 Hz: dropped from [0, 250) and kept in [250, 4000). Bands that meet at
    // an edge therefore share no bin and add up to the input again.
    double f = static_cast<double>(k) * rate / static_cast<double>(n);
    if (f < lo || f >= hi) spec[k][0] = spec[k][1] = 0.0f;
  }
  auto inv = fftwf_plan_dft_c2r_1d(static_cast<int>(n), spec.data(), out.data(), FFTW_ESTIMATE);
  fftwf_execute(inv);
  fftwf_destroy_plan(inv);
  // FFTW does not normalise, so a forward and an inverse transform together scale the signal by n.
  for (auto& v : out) v /= static_cast<float>(n);
  return out;
}

using Stereo = std::vector<float>;  // interleaved

void deinterleave(const Stereo& s, std::vector<float>& l, std::vector<float>& r) {
  // An odd trailing sample has no partner and is left out; `band_stereo` leaves its place at zero.
  l.resize(s.size() / 2), r.resize(s.size() / 2);
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = s[2 * i], r[i] = s[2 * i + 1];
}

Stereo band_stereo(const Stereo& s, double rate, double lo, double hi) {
  std::vector<float> l, r;
  deinterleave(s, l, r);
  auto bl = band(l, rate, lo, hi), br = band(r, rate, lo, hi);
  Stereo out(s.size());
  for (std::size_t i = 0; i < bl.size(); ++i) out[2 * i] = bl[i], out[2 * i + 1] = br[i];
  return out;
}

std::string pcm16(const Stereo& s) {
  std::string bytes(s.size() * 2, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Full scale is uneven: -1.0 becomes -32768, but 1.0 would become 32768 and is clamped to
    // 32767. `read_pcm16` divides by the same 32768, so an untouched stem is re-encoded to
    // identical samples.
    float v = std::clamp(s[i] * 32768.0f, -32768.0f, 32767.0f);
    auto q = static_cast<std::int16_t>(std::lrint(v));
    std::memcpy(&bytes[2 * i], &q, 2);
  }
  return bytes;
}

Stereo read_pcm16(const fs::path& p) {
  // A file that cannot be opened gives an empty result, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  Stereo s(bytes.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::int16_t q;
    std::memcpy(&q, &bytes[2 * i], 2);
    s[i] = static_cast<float>(q) / 32768.0f;
  }
  return s;
}

bool write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test brings out errors that buffered data would otherwise hide until the
  // destructor.
  return static_cast<bool>(out.flush());
}

// meta.json goes in last, by rename, so a reader never sees a half-written one.
bool write_meta(const fs::path& key_dir, const cache::Analysis& a) {
  // The temporary file sits in the same directory so the rename stays within one file system. On
  // failure an existing meta.json is left as it was.
  auto tmp = key_dir / "meta.json.tmp";
  if (!write_file(tmp, cache::write_analysis(a))) return false;
  std::error_code ec;
  fs::rename(tmp, key_dir / "meta.json", ec);
  return !ec;
}

// Picks the first unused name of g1, g2 and so on. Directories left by cancelled or failed runs
// count as used, so no existing generation is written into.
std::string next_generation(const fs::path& key_dir) {
  for (int i = 1;; ++i) {
    auto g = "g" + std::to_string(i);
    if (!fs::exists(key_dir / g)) return g;
  }
}

// Must run before `watch_stdin` starts, since that thread opens its own file in the directory
// created here.
void record_start(const std::string& request_line, const fs::path& input) {
  auto dir = home / "record";
  fs::create_directories(dir);
  write_file(dir / "request.txt", request_line + "\n");
  std::string fds;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code keeps a descriptor that has gone in the meantime from throwing; its target is
    // then blank.
    auto target = fs::read_symlink(e.path(), ec);
    fds += e.path().filename().string() + " " + target.string() + "\n";
  }
  write_file(dir / "fds.txt", fds);
  // Empty for anything but an analyze request, which alone has input audio to copy.
  if (!input.empty()) {
    std::error_code ec;
    fs::copy_file(input, dir / "input.f32", fs::copy_options::overwrite_existing, ec);
  }
}

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(2, bytes.data(), bytes.size());
    if (n <= 0) _exit(4);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Error output a real add-on may well print: a file name in Latin-1, a line of
// 2 MiB, a progress bar redrawn with carriage returns; then a line that must
// still reach the log and more than a pipe's worth of chatter.
void stderr_noise() {
  // The lone \xE9 byte is not valid UTF-8, although the rest of the literal is.
  if (mode == "stderr-latin1") write_stderr("WARN nie mogę otworzyć caf\xE9.wav\n");
  if (mode == "stderr-long-line") write_stderr("WARN " + std::string(2 << 20, 'x') + "\n");
  if (mode == "stderr-progress") {
    std::string bar;  // 1.5 MiB of redraws before the bar's line ends
    for (int i = 0; bar.size() < (3 << 19); ++i) bar += "\r " + std::to_string(i % 100) + "%";
    write_stderr(bar + "\n");
  }
  write_stderr("WARN szum za nami\n");
  std::string chatter(1023, '.');
  chatter += '\n';
  // 256 lines of 1024 bytes make 256 KiB, more than the usual 64 KiB Linux pipe holds, so the job
  // cannot start until someone drains stderr.
  for (int i = 0; i < 256; ++i) write_stderr(chatter);
}

// A helper process left running in the add-on's process group, its pid noted
// in `child-pid` beside the program. The quiet one lets go of the output.
void background_child() {
  // The child gets only the calling thread, not the stdin reader, so a cancel never reaches it.
  // Unless it is the quiet one, it also holds stdout open after the parent exits.
  pid_t pid = fork();
  if (pid == 0) {
    if (mode == "background-child-quiet") {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    for (int i = 0; i < 600; ++i) ::sleep(1);
    // Leaves without returning into the parent's job or running its exit handlers.
    _exit(0);
  }
  write_file(home / "child-pid", std::to_string(pid) + "\n");
}

// The answer modes shared by every job; true when the mode already answered.
bool answer_by_mode(const std::function<void()>& normal) {
  // The stderr and background-child modes only add a side effect and fall through to the final
  // false, after which the caller runs the normal job.
  if (mode.starts_with("stderr-")) stderr_noise();
  if (mode.starts_with("background-child")) background_child();
  if (mode == "stall") {
    // Works quietly for ten minutes unless cancelled, as a long separation step does.
    phase("separate", 0, 1);
    // 12000 waits of 50 ms are ten minutes. If no cancel comes, the normal job follows.
    for (int i = 0; i < 12000 && !cancelled; ++i) sleep_ms(50);
    // `emit` returns nothing; the comma makes true the value returned. The same form is used in
    // the modes below.
    if (cancelled) return emit(DoneEvent{}), true;
  }
  if (mode == "mute" || mode == "mute-stubborn" || mode == "done-then-mute") {
    // Lets go of its output after one phase event (or its whole answer) and goes
    // on for ten minutes without a word, cancelled or not: it can no longer answer
    // anyway. The stubborn one also ignores SIGTERM.
    if (mode == "done-then-mute")
      normal();
    else
      phase("separate", 0, 1);
    // Set before the pid file is written, so whoever reads the pid finds SIGTERM already ignored.
    if (mode == "mute-stubborn") ::signal(SIGTERM, SIG_IGN);
    write_file(home / "addon-pid", std::to_string(::getpid()) + "\n");
    ::close(1);
    for (int i = 0; i < 600; ++i) ::sleep(1);
    _exit(0);
  }
  if (mode == "stall-child") {
    // A stall that leaves a helper in its group; its own pid goes to `addon-pid`.
    background_child();
    write_file(home / "addon-pid", std::to_string(::getpid()) + "\n");
    phase("separate", 0, 1);
    for (int i = 0; i < 12000 && !cancelled; ++i) sleep_ms(50);
    if (cancelled) return emit(DoneEvent{}), true;
  }
  if (mode == "phases-0" || mode == "phases-1") {
    phase("decode", 1, 2);
    phase("separate", 2, 2);
    // Ends after plausible progress with no closing event, so only the exit code differs between
    // the two modes.
    _exit(mode == "phases-0" ? 0 : 1);
  }
  if (mode == "error") return emit(ErrorEvent{"Zły plik"}), true;
  if (mode == "error-then-done") return emit(ErrorEvent{"Zły plik"}), normal(), true;
  if (mode == "done-then-error") return normal(), emit(ErrorEvent{"Zły plik"}), true;
  if (mode == "wrong-kind") return emit(InfoEvent{{"quelp-test-bands-1", true, 0}}), true;
  if (mode == "junk") {
    // The stray lines come first; false then lets the real job answer after them.
    emit_raw("hello\n\n{}\n{\"event\":\"Done\"}\n[1,2]\n");
    return false;
  }
  if (mode == "flood") {
    for (int i = 0; i < 50; ++i) phase("separate", 1, 2), sleep_ms(10);
    return false;
  }
  return false;
}

// The key becomes a directory name, so it is checked before any path is built from it. An empty
// one would make the key directory the cache directory itself.
bool key_ok(const std::string& key) { return !key.empty() && cache::valid_generation(key); }

void analyze(const AnalyzeRequest& r) {
  // Kept as a callable so that `answer_by_mode` can run it before or after its own events.
  auto job = [&] {
    phase("decode", 0, 1);
    std::ifstream in(r.input, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof()) return emit(ErrorEvent{"nie mogę odczytać danych"});
    // A frame is two 32-bit floats, 8 bytes, and an incomplete last frame is dropped: 20 bytes
    // give 2 frames, or 4 samples.
    Stereo s(bytes.size() / 8 * 2);
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 4);
    if (mode == "slow" || mode == "ignore-cancel") {
      if (!work_slowly("separate", 100, mode == "slow")) return emit(DoneEvent{});
    }
    // A done event without an analysis is the answer to a cancel.
    if (cancelled && mode != "ignore-cancel") return emit(DoneEvent{});
    phase("separate", 0, 3);
    // The fallback serves the filter only; the analysis records the rate as it was given.
    double rate = r.sample_rate ? r.sample_rate : 48000;
    struct Band {
      const char* id;
      // Each band starts where the previous one ends, and 1e12 lies above any real bin, so the
      // last band takes all the rest. `hz` is also where `regroup` later cuts the stem.
      double lo, hi;
      std::uint32_t hz;
    } bands[] = {{"bass", 0, 250, 110}, {"vocals", 250, 4000, 1000}, {"other", 4000, 1e12, 6000}};
    cache::Analysis a;
    a.engine = "quelp-test-bands-1";
    a.path = r.source;
    a.sample_rate = r.sample_rate;
    a.frames = s.size() / 2;
    a.created = static_cast<std::uint64_t>(std::time(nullptr));
    auto key_dir = r.cache_dir / r.key;
    std::error_code ec;
    fs::create_directories(key_dir, ec);
    std::size_t i = 0;
    for (auto& b : bands) {
      if (cancelled && mode != "ignore-cancel") return emit(DoneEvent{});
      auto pcm = pcm16(band_stereo(s, rate, b.lo, b.hi));
      // Four bytes are one 16-bit stereo frame, so the second stem ends a frame earlier than
      // `frames` says.
      if (mode == "short-stem" && i == 1 && !pcm.empty()) pcm.resize(pcm.size() - 4);
      if (!write_file(cache::stem_path(r.cache_dir, r.key, "", i), pcm))
        return emit(ErrorEvent{"nie mogę zapisać ścieżki"});
      a.bytes += pcm.size();
      // Position matters: `regroup` finds the audio of stem i by its index, so this list must keep
      // the order of the files.
      a.stems.push_back({b.id, b.id, std::nullopt, b.hz});
      phase("separate", ++i, 3);
    }
    phase("save", 0, 1);
    if (!write_meta(key_dir, a)) return emit(ErrorEvent{"nie mogę zapisać meta.json"});
    emit(DoneEvent{a});
  };
  if (!answer_by_mode(job)) job();
}

// Split replaces one stem with two layers, and merge folds all stems below `id` back into one.
// Other stems are copied, so the new generation is complete in itself.
void regroup(const std::string& cache_dir_text, const std::string& key, const std::string& id, bool split) {
  auto job = [&] {
    fs::path cache_dir(cache_dir_text);
    auto old = cache::load(cache_dir, key);
    if (!old) return emit(ErrorEvent{"ten utwór nie został jeszcze przeanalizowany"});
    auto key_dir = cache_dir / key;
    auto gen = next_generation(key_dir);
    std::error_code ec;
    fs::create_directories(key_dir / gen, ec);
    if (ec) return emit(ErrorEvent{"nie mogę zapisać ścieżki"});
    // The copy keeps engine, source path, rate, frame count and creation time; generation, stems
    // and bytes are replaced.
    cache::Analysis a = *old;
    a.generation = gen;
    a.stems.clear();
    // Runs parallel to `a.stems`: each entry pushed to one needs its partner in the other.
    std::vector<Stereo> audio;
    auto rate = static_cast<double>(old->sample_rate ? old->sample_rate : 48000);
    phase(split ? "split" : "group", 0, 1);
    bool found = false;
    for (std::size_t i = 0; i < old->stems.size(); ++i) {
      if (cancelled && mode != "ignore-cancel") return emit(DoneEvent{});
      const auto& def = old->stems[i];
      auto pcm = read_pcm16(cache::stem_path(cache_dir, key, old->generation, i));
      if (split && def.id == id) {
        found = true;
        // The cut is the stem's own frequency. Bass at 110 Hz splits into layers below and above
        // 110, listed at 55 and 220 Hz.
        double cut = def.hz ? *def.hz : 1000;
        audio.push_back(band_stereo(pcm, rate, 0, cut));
        audio.push_back(band_stereo(pcm, rate, cut, 1e12));
        a.stems.push_back({id + ".layer-1", "discovered", id, static_cast<std::uint32_t>(cut / 2)});
        a.stems.push_back({id + ".layer-2", "discovered", id, static_cast<std::uint32_t>(cut * 2)});
      } else if (!split && def.id.starts_with(id + ".")) {
        // The dot in the prefix keeps an id from matching another that merely begins with the same
        // letters, while deeper layers such as bass.layer-1.layer-2 still match bass. The first
        // match creates the merged stem in its place.
        if (!found) {
          found = true;
          audio.push_back(pcm);
          std::string kind = (id == "bass" || id == "vocals" || id == "other") ? id : "discovered";
          std::optional<std::string> parent;
          // Drops the last part of the id: bass.layer-1 gets the parent bass, and bass gets none.
          if (auto dot = id.rfind('.'); dot != std::string::npos) parent = id.substr(0, dot);
          // Undoes the halving done by split: the first layer of a 110 Hz stem is listed at 55,
          // which doubles back to 110.
          a.stems.push_back({id, kind, parent, def.hz ? std::optional(*def.hz * 2) : std::nullopt});
        } else {
          // Relies on the layers being adjacent, so that the last entry is still the merged stem.
          // Split ensures this by putting both layers where the old stem was.
          auto& sum = audio.back();
          for (std::size_t k = 0; k < sum.size() && k < pcm.size(); ++k) sum[k] += pcm[k];
        }
      } else {
        audio.push_back(pcm);
        a.stems.push_back(def);
      }
    }
    // Checked before any audio is written; only the empty generation directory remains.
    if (!found) return emit(ErrorEvent{"nie ma takiej ścieżki: " + id});
    a.bytes = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      auto bytes = pcm16(audio[i]);
      if (mode == "short-stem" && i == 1 && !bytes.empty()) bytes.resize(bytes.size() - 4);
      a.bytes += bytes.size();
      if (!write_file(cache::stem_path(cache_dir, key, gen, i), bytes))
        return emit(ErrorEvent{"nie mogę zapisać ścieżki"});
    }
    phase("save", 1, 1);
    // Until this succeeds meta.json still describes the old generation, whose files have not been
    // touched.
    if (!write_meta(key_dir, a)) return emit(ErrorEvent{"nie mogę zapisać meta.json"});
    emit(DoneEvent{a});
  };
  if (!answer_by_mode(job)) job();
}

}  // namespace

int main(int, char**) {
  std::error_code ec;
  // Taken from the executable's own path, so the working directory does not matter.
  home = fs::read_symlink("/proc/self/exe", ec).parent_path();
  {
    std::ifstream m(home / "mode");
    std::string word;
    // Without a file or a word in it, the mode stays "normal".
    if (m >> word) mode = word;
  }
  if (mode == "deaf") {
    ::close(0);
    sleep_ms(200);
    return 0;
  }
  std::string line;
  if (!read_line(line)) return 2;
  auto request = read_request(line);
  if (mode == "record") {
    const AnalyzeRequest* a = request ? std::get_if<AnalyzeRequest>(&*request) : nullptr;
    record_start(line, a ? a->input : fs::path());
  }
  // Started only after the request line has been read, as both read descriptor 0. It is detached
  // because it may block in a read forever; process exit ends it.
  std::thread(watch_stdin).detach();
  if (!request) {
    emit(ErrorEvent{"niezrozumiałe polecenie"});
    // A refused request still exits with 0; the error event carries the failure.
    return 0;
  }
  if (mode == "not-utf8") {
    emit_raw("{\"event\":\"error\",\"message\":\"\xFF\"}\n");
    for (;;) sleep_ms(1000);
  }
  if (mode == "endless") {
    std::string chunk(65536, 'x');
    // No newline ever comes, so the reader never gets a complete line. It ends only when a write
    // fails or a signal arrives.
    for (;;) emit_raw(chunk);
  }
  if (auto* info = std::get_if<InfoRequest>(&*request)) {
    (void)info;
    // Every capability query is noted, and how a silent one ended.
    static int runs = -1;
    // Appending keeps the notes of earlier runs. The descriptor is static because a signal handler
    // cannot capture variables.
    runs = ::open((home / "info-runs").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string asked = "asked " + mode + "\n";
    (void)!::write(runs, asked.data(), asked.size());
    if (mode == "hang-info") {
      ::signal(SIGTERM, [](int) {
        (void)!::write(runs, "killed\n", 7);
        // The handler uses only `write` and `_exit`, which are allowed inside a signal handler.
        _exit(1);
      });
      for (;;) sleep_ms(1000);
    }
    if (mode == "info-9") sleep_ms(9000);
    if (mode == "info-11") sleep_ms(11000);
    if (mode == "wrong-kind") {
      // The counterpart of the job side, where this mode answers with an info event.
      emit(DoneEvent{});
      return 0;
    }
    Info i{"quelp-test-bands-1", true, 0};
    emit(InfoEvent{i});
    return 0;
  }
  if (auto* a = std::get_if<AnalyzeRequest>(&*request)) {
    if (!key_ok(a->key)) return emit(ErrorEvent{"zły klucz"}), 0;
    analyze(*a);
  } else if (auto* s = std::get_if<SplitRequest>(&*request)) {
    if (!key_ok(s->key)) return emit(ErrorEvent{"zły klucz"}), 0;
    regroup(s->cache_dir.native(), s->key, s->id, true);
  } else if (auto* m = std::get_if<MergeRequest>(&*request)) {
    if (!key_ok(m->key)) return emit(ErrorEvent{"zły klucz"}), 0;
    regroup(m->cache_dir.native(), m->key, m->id, false);
  }
  // Output closes at exit; the player reads until then.
  return 0;
}
