// Installs the test stem-separation add-on into a scratch folder, with a mode file.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace quelp::testing {

namespace fs = std::filesystem;

struct TestAddon {
  fs::path root;    // scratch folder
  fs::path folder;  // the add-on's own folder
  fs::path program;

  TestAddon() {
    char tmpl[] = "/tmp/quelp-stems-XXXXXX";
    root = mkdtemp(tmpl);
    folder = root / "plugins" / "deconstruct";
    fs::create_directories(folder);
    fs::copy_file(fs::path(QUELP_SOURCE_DIR) / "tools/stems_addon/plugin.json", folder / "plugin.json");
    program = folder / "quelp_test_stems";
    fs::copy_file(fs::path(QUELP_BINARY_DIR) / "quelp_test_stems", program);
  }
  ~TestAddon() { fs::remove_all(root); }
  void mode(const std::string& m) const { std::ofstream(folder / "mode") << m << "\n"; }
};

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// No child process of this test is left, running or zombie.
inline bool no_children() {
  int status;
  return waitpid(-1, &status, WNOHANG | __WALL) < 0 && errno == ECHILD;
}

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace quelp::testing
