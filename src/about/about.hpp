// The desktop openers behind the About window and the playlist: the maker's pages
// and mail address in the user's default programs, and a file's folder in the file
// manager. Everything goes through GIO's default handlers, never a shell.
//
// The addresses, the author and the maker's domain are settings of the build
// (CMake cache variables, see the README).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::about {

// The address of a link target ("site", "email", "terms", "privacy", "skins",
// "visuals", "addons"); the English page exactly when `lang` is "en". Nothing for
// an unknown target (names are compared exactly).
std::optional<std::string> address(std::string_view target, std::optional<std::string_view> lang);

// The folder that holds `path`: the path without its last component, as text
// ("/music/a.mp3" -> "/music", "a.wav" -> ""). Nothing for the root and the empty path.
std::optional<std::string> parent_of(std::string_view path);

// Opens the target's address with the desktop's default program. Errors:
// "nieznany odnośnik", "nie mogę otworzyć odnośnika: {}". Any thread.
Status open_link(std::string_view target, std::optional<std::string_view> lang);

// Opens the folder of `path` in the file manager. Errors: "plik nie ma katalogu
// nadrzędnego", "nie mogę otworzyć katalogu: {}" (the folder is not an existing
// directory, or the opener failed). Any thread.
Status reveal(std::string_view path);

// `about_open` and `reveal`.
void register_commands(ipc::Registry& registry);

}  // namespace quelp::about
