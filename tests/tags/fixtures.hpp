// Test fixtures for track metadata: folders in the build tree, audio made by the
// command-line tools, byte-level views of tags, and calls through the dispatcher.
#pragma once

#include <glib.h>
#include <sodium.h>
extern "C" {
#include <libavformat/avformat.h>
}
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "shell/app.hpp"

extern char** environ;

namespace fixtures {

namespace fs = std::filesystem;

// A fresh folder per test under the build tree, readable by everyone (tests that
// run as root drop to an unprivileged user to see permissions work).
inline fs::path folder(const std::string& name) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path p =
      fs::path(QUELP_BINARY_DIR) / "test-files" / info->test_suite_name() / (info->name() + std::string("-") + name);
  std::error_code ec;
  if (fs::exists(p)) {
    // Leftovers of an earlier run may be read-only.
    for (auto& e : fs::recursive_directory_iterator(p, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(p);
  }
  fs::create_directories(p);
  for (fs::path q = p; q != fs::path(QUELP_BINARY_DIR) && q.has_parent_path(); q = q.parent_path())
    ::chmod(q.c_str(), 0777);
  return p;
}

// Runs a program (no shell) and answers its standard output; fails the test on a
// non-zero exit.
inline std::string run(std::vector<std::string> argv) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  std::string line;
  for (auto& a : argv) line += a + " ";
  EXPECT_TRUE(rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
  return text;
}

// Makes `file` by running `commands`, where "{out}" stands for the file being
// made. The result is kept in the build tree by the commands' text, so later
// test processes copy it instead of starting the tools again.
inline fs::path cached(const std::string& ext, const std::vector<std::vector<std::string>>& commands) {
  std::string key = ext;
  for (auto& c : commands)
    for (auto& a : c) key += a + '\x1f';
  fs::path cache =
      fs::path(QUELP_BINARY_DIR) / "test-files" / "cache" / (std::to_string(std::hash<std::string>{}(key)) + ext);
  if (!fs::exists(cache)) {
    fs::create_directories(cache.parent_path());
    fs::path tmp = cache.parent_path() / (cache.stem().string() + "." + std::to_string(::getpid()) + ".tmp" + ext);
    for (auto c : commands) {
      for (auto& a : c)
        for (std::size_t at; (at = a.find("{out}")) != std::string::npos;) a.replace(at, 5, tmp.string());
      run(c);
    }
    fs::rename(tmp, cache);  // atomic: a parallel test process may make the same file
  }
  return cache;
}
inline fs::path made(const fs::path& file, const std::vector<std::vector<std::string>>& commands) {
  fs::copy_file(cached(file.extension().string(), commands), file, fs::copy_options::overwrite_existing);
  ::chmod(file.c_str(), 0644);
  return file;
}

// A small real PNG (8x8, red), kept in the cache folder.
inline fs::path png() {
  return cached(".png", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8",
                          "-frames:v", "1", "{out}"}});
}

inline std::vector<std::string> tone_command(std::vector<std::string> codec) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",
                                   "error",  "-y",       "-f",
                                   "lavfi",  "-i",       "sine=frequency=440:duration=1:sample_rate=44100",
                                   "-ac",    "2",        "-map_metadata",
                                   "-1",     "-fflags",  "+bitexact",
                                   "-flags", "+bitexact"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back("{out}");
  return argv;
}
// One second of a stereo tone encoded with `codec` (ffmpeg arguments), no tags.
inline fs::path tone(const fs::path& file, std::vector<std::string> codec) {
  return made(file, {tone_command(std::move(codec))});
}

// A digest of the audio packets as the container hands them out, so tag changes
// do not count but any change of the audio bytes does.
inline std::string audio_md5(const fs::path& file) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) != 0) return "cannot open";
  std::string out;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) {
    int audio = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    AVPacket* pkt = av_packet_alloc();
    std::size_t packets = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == audio) {
        crypto_hash_sha256_update(&st, pkt->data, static_cast<unsigned long long>(pkt->size));
        ++packets;
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    out = std::to_string(packets) + " packets " + hex;
  }
  avformat_close_input(&fmt);
  return out;
}

inline std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
inline std::uint32_t le32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 16) | (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

// The frames of the ID3v2 tag at the start of a file, id -> the whole frames'
// bytes (header and body) in file order. Empty without a tag.
inline std::multimap<std::string, std::string> id3v2_frames(const std::string& b, int* version = nullptr) {
  std::multimap<std::string, std::string> out;
  if (b.size() < 10 || b.compare(0, 3, "ID3") != 0) return out;
  int major = b[3];
  if (version) *version = major;
  auto syncsafe = [&](std::size_t at) {
    return (std::uint32_t(b[at] & 0x7f) << 21) | (std::uint32_t(b[at + 1] & 0x7f) << 14) |
           (std::uint32_t(b[at + 2] & 0x7f) << 7) | std::uint32_t(b[at + 3] & 0x7f);
  };
  std::size_t end = 10 + syncsafe(6);
  std::size_t at = 10;
  while (at + 10 <= end && at + 10 <= b.size() && b[at] != '\0') {
    std::uint32_t size = major == 4 ? syncsafe(at + 4) : be32(b, at + 4);
    if (at + 10 + size > b.size()) break;
    out.emplace(b.substr(at, 4), b.substr(at, 10 + size));
    at += 10 + size;
  }
  return out;
}

// The metadata blocks of a FLAC file as (type, whole block bytes) in order.
inline std::vector<std::pair<int, std::string>> flac_blocks(const std::string& b) {
  std::vector<std::pair<int, std::string>> out;
  if (b.compare(0, 4, "fLaC") != 0) return out;
  std::size_t at = 4;
  for (bool last = false; !last && at + 4 <= b.size();) {
    last = (std::uint8_t(b[at]) & 0x80) != 0;
    int type = std::uint8_t(b[at]) & 0x7f;
    std::size_t len = (std::size_t(std::uint8_t(b[at + 1])) << 16) | (std::size_t(std::uint8_t(b[at + 2])) << 8) |
                      std::size_t(std::uint8_t(b[at + 3]));
    out.emplace_back(type, b.substr(at + 4, len));
    at += 4 + len;
  }
  return out;
}

// The children of an MP4 atom path ("moov/udta/meta/ilst") as (name, bytes).
inline std::vector<std::pair<std::string, std::string>> mp4_children(const std::string& b,
                                                                     std::vector<std::string> path) {
  std::size_t begin = 0, end = b.size();
  for (std::size_t depth = 0; depth <= path.size(); ++depth) {
    std::vector<std::pair<std::string, std::string>> kids;
    std::size_t found_begin = 0, found_end = 0;
    for (std::size_t at = begin; at + 8 <= end;) {
      std::size_t size = be32(b, at);
      if (size < 8 || at + size > end) break;
      std::string name = b.substr(at + 4, 4);
      kids.emplace_back(name, b.substr(at, size));
      if (depth < path.size() && name == path[depth] && !found_end) {
        found_begin = at + 8 + (name == "meta" ? 4 : 0);
        found_end = at + size;
      }
      at += size;
    }
    if (depth == path.size()) return kids;
    if (!found_end) return {};
    begin = found_begin, end = found_end;
  }
  return {};
}

// The chunks of a RIFF/WAVE file as (id, whole chunk bytes).
inline std::vector<std::pair<std::string, std::string>> riff_chunks(const std::string& b) {
  std::vector<std::pair<std::string, std::string>> out;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return out;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::size_t size = le32(b, at + 4);
    if (at + 8 + size > b.size()) break;
    out.emplace_back(b.substr(at, 4), b.substr(at, 8 + size));
    at += 8 + size + (size & 1);
  }
  return out;
}

// Calls a command through the real dispatcher and waits for its answer, running
// the default main context as the GUI thread would.
class Commands {
 public:
  Commands() : app_(quelp::shell::App::Options{}) {
    quelp::ipc::register_all(registry_);
    g_main_context_acquire(nullptr);  // replies always come back through the loop
  }
  ~Commands() { g_main_context_release(nullptr); }

  quelp::Result<nlohmann::ordered_json> call(const std::string& name, nlohmann::ordered_json args) {
    std::optional<quelp::Result<nlohmann::ordered_json>> got;
    quelp::shell::Invoke invoke{name, std::move(args), "playlist",
                                [&](quelp::Result<nlohmann::ordered_json> r) { got = std::move(r); }};
    EXPECT_TRUE(registry_.dispatch(app_, invoke));
    while (!got) g_main_context_iteration(nullptr, TRUE);
    return *got;
  }

 private:
  quelp::shell::App app_;
  quelp::ipc::Registry registry_;
};

// Runs `body` in a fresh process, as an unprivileged user when the tests run
// as root so that permission checks apply. The child runs the test again up to
// here (the libraries under the shell start a thread, so a bare fork is not
// safe). `body` exits with 0 on success; its standard error must match `regex`.
inline void drop_root() {
  if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534))) std::_Exit(90);
}
inline void as_unprivileged(const char* regex, const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        drop_root();
        body();
      },
      ::testing::ExitedWithCode(0), regex);
}

}  // namespace fixtures
