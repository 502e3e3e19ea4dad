/*
 * Hands out named spdlog loggers that all write through one shared sink list, so a sink added
 * later also serves loggers given out earlier. One registry holds the sinks, the loggers and the
 * log file flag, and each public call keeps its mutex until it returns. Output starts on stderr; a
 * log file joins it at most once.
 */
#include "util/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>

namespace quelp::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    d->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return d;
  }();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool file_added = false;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: loggers are used until _exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks);
  logger->set_level(spdlog::level::warn);
  logger->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%l] %v");
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

std::string add_file(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  // A second call reports success and keeps the first file, even when it names another path.
  if (r.file_added) return {};
  try {
    std::filesystem::create_directories(file.parent_path());
    r.sinks->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), 40000, 1));
    // Set only once the sink is in place, so a call that threw can be repeated.
    r.file_added = true;
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

void flush() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.sinks->flush();
}

}  // namespace quelp::log
