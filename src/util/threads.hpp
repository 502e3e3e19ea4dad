#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace quelp {

// Names the calling thread; Linux keeps 15 bytes, so longer names are cut.
void name_this_thread(std::string_view name);

// Starts a detached thread with the given name. False when it cannot start.
bool spawn_detached(std::string_view name, std::function<void()> body, std::size_t stack_bytes = 0);

}  // namespace quelp
