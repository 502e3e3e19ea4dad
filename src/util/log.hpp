// Logging: one logger per module target ("quelp_lib::audio", ...), all writing to
// the same sinks. Only warnings and errors are kept; info and debug records are
// discarded, so nothing may depend on them.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quelp::log {

// The logger of a module target; created on first use. Any thread.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Adds the rotating log file (40000 bytes, then rotated). Until this runs,
// records reach the console only. Returns the error text on failure.
std::string add_file(const std::filesystem::path& file);

// Flushes every sink (before the process ends).
void flush();

}  // namespace quelp::log

#define QLOG_WARN(target_, ...) ::quelp::log::target(target_)->warn(__VA_ARGS__)
#define QLOG_ERROR(target_, ...) ::quelp::log::target(target_)->error(__VA_ARGS__)
#define QLOG_INFO(target_, ...) ::quelp::log::target(target_)->info(__VA_ARGS__)
