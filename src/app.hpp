#pragma once

#include <string>
#include <vector>

namespace quelp {

// Starts the player; returns only by ending the process.
[[noreturn]] void run();

// The paths a second start hands over: options and links dropped, each joined to
// the second process's working directory (exposed for tests).
std::vector<std::string> joined_second_start_paths(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace quelp
