// The safe relative form of an archive entry's stored name, shared by the add-on
// and skin installers. Pure; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quelp::names {

// Whether the stored name marks a directory entry (ends in '/' or '\').
bool is_directory_entry(std::string_view stored);

// The stored name as a relative path inside the unpack folder: "." and empty
// components dropped, ".." resolved against the components before it. Nothing
// when the name holds a NUL byte, is absolute, climbs above the folder, or (for a
// file entry) normalises to nothing ("a/..", ".").
std::optional<std::filesystem::path> enclosed_name(std::string_view stored);

}  // namespace quelp::names
