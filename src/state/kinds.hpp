// Visual kinds of the screen window: the name rule and the table that maps the
// numeric kind of older state files to a name.
#pragma once

#include <array>
#include <string_view>

namespace quelp::state {

// Index = the numeric kind older versions stored under "kind".
extern const std::array<std::string_view, 140> SCREEN_KINDS;

// 1 to 64 bytes, each an ASCII digit or letter, "-" or "_".
bool valid_kind(std::string_view name);

}  // namespace quelp::state
