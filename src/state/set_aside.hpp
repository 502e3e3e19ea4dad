// Setting aside a file the start cannot use (state.json, youtube.json), so that
// no save replaces what the user had: it is renamed beside itself, byte for byte.
//
// Set-asides are numbered: "<name>.broken", "<name>.broken.2", ".3", ... Each new
// one takes the number after the highest there, so the numbers give the order in
// which they were set aside, whatever their times say (a rename keeps the file's
// own times) and whoever touched them since. The newest `kKeptSetAsides` are
// kept: once a new one is in place, older ones are removed, so a damaged file can
// always be moved aside and the folder holds at most that many. A folder set
// aside (one that stood at the file's name) is never removed, nor counted.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace quelp::state {

inline constexpr int kKeptSetAsides = 10;

// Moves what is at `path` aside; a link there stays, and the file it names is
// moved aside beside that file, so the next save writes through the link again.
// With `owner_only` the set-aside is readable by its owner only (its group and
// other bits cleared: a secret stays one). Answers the set-aside's path, or the
// system error of the rename (nothing moved then). Any thread; logs nothing.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path, bool owner_only = false);

}  // namespace quelp::state
