// Results whose error is a user-facing message (Polish unless `msg` chose English).
#pragma once

#include <expected>
#include <string>

namespace quelp {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace quelp
