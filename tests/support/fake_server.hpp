// A fake outside service from tools/, run as a child process for one test suite:
// it prints one JSON line (its port and whatever else it made) once it listens.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace quelp::testing {

struct FakeServer {
  pid_t pid = 0;
  nlohmann::json info;  // the server's first line

  // Starts `python3 tools/<script> <args…>` and waits for its first line; a server
  // that ends or prints something else first fails the calling test.
  void start(const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> words = {"python3", std::string(QUELP_SOURCE_DIR) + "/tools/" + script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) ::close(fds[0]);
    ASSERT_EQ(rc, 0) << script;
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    info = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(info.is_object() && info.contains("port")) << script << " did not start: " << line;
  }
  int port() const { return info.value("port", 0); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
};

}  // namespace quelp::testing
