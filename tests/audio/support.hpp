// Test support: generated fixtures, reference decodes by the ffmpeg tool, our own
// decode of a whole file, and a private ALSA configuration per test.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/decode.hpp"

namespace quelp::audio::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "quelp-audio-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs a program with arguments (no shell); its output goes to /dev/null. True on exit code 0.
inline bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ffmpeg generating `out` from a lavfi source with extra output options.
inline bool ffmpeg_make(const std::string& source, const std::vector<std::string>& options, const std::string& out) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out);
  return run(args);
}

// Generates each of `fixtures` (anything with `name`, `source` and `options`)
// once into the build folder's test-fixtures/`kind`, shared by the test
// processes (ctest runs each test in its own); each file is renamed into place
// when complete. Answers the folder.
template <class List>
std::string generated_fixtures(const std::string& kind, const List& fixtures) {
  const std::string d = std::string(QUELP_BINARY_DIR) + "/test-fixtures/" + kind;
  fs::create_directories(d);
  for (const auto& f : fixtures) {
    const std::string path = d + "/" + f.name;
    if (fs::exists(path)) continue;
    const std::string ext = fs::path(f.name).extension().string();
    const std::string part = path + "." + std::to_string(::getpid()) + ext;
    EXPECT_TRUE(ffmpeg_make(f.source, f.options, part)) << f.name;
    fs::rename(part, path);
  }
  return d;
}

// Polls `ok` until it holds or `limit` has passed; answers its last value.
template <class F>
bool wait_for(F&& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok();
}

inline std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The ffmpeg tool's own decode of `path` as interleaved f32 in the decoder's channels.
inline std::vector<float> reference_decode(const std::string& path, const std::string& scratch) {
  if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-f", "f32le", "-c:a", "pcm_f32le", scratch}))
    return {};
  return read_f32(scratch);
}

struct Decoded {
  std::vector<float> samples;  // interleaved, in the channels the track delivers
  std::size_t channels = 0;
  std::size_t recoverable = 0;
};

// Our decode of the whole track, as the decoder thread does it (without the ring).
inline Decoded decode_all(decode::OpenedTrack& t, std::size_t max_samples = SIZE_MAX) {
  Decoded d;
  d.channels = t.info().channels;
  decode::SampleBuffer buf;
  std::string detail;
  while (t.read_packet() && d.samples.size() < max_samples) {
    if (t.packet_track() != t.track_id()) continue;
    auto st = t.decode(buf, detail);
    if (st == decode::DecodeStatus::Recoverable) {
      ++d.recoverable;
      continue;
    }
    if (st == decode::DecodeStatus::Fatal) return d;
    auto s = t.samples(buf);
    d.samples.insert(d.samples.end(), s.begin(), s.end());
  }
  if (t.decode(buf, detail, true) == decode::DecodeStatus::Ok) {
    auto s = t.samples(buf);
    d.samples.insert(d.samples.end(), s.begin(), s.end());
  }
  return d;
}

// Points alsa-lib at `config` (written into `dir`) for the rest of the process.
// alsa-lib notices a changed file by its modification second, so a change within
// the same second needs a new file name.
inline void use_alsa_config(const TempDir& dir, const std::string& config, const std::string& name = "asound.conf") {
  const std::string path = dir.file(name);
  std::ofstream(path) << config;
  ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + path).c_str(), 1);
}

// Replaces the configuration `use_alsa_config` wrote, while the engine's threads
// run (a change of the environment then would race with their reads of it). The
// file's modification time moves a second on, so alsa-lib notices the change.
inline void change_alsa_config(const TempDir& dir, const std::string& config, const std::string& name = "asound.conf") {
  const std::string path = dir.file(name);
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::ofstream(path, std::ios::trunc) << config;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 1, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A default device that writes raw samples into `out` (appending, so opening it
// to read its name leaves the recording alone).
inline std::string file_device_config(const std::string& out) {
  return "pcm.!default { type file slave.pcm \"null\" file \"" + out + "\" format \"raw\" truncate false }\n";
}

}  // namespace quelp::audio::test
