// Links of the `quelp` scheme: registration with the desktop, the links a start
// carries, and their routing to the skin and add-on installers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "util/result.hpp"

namespace quelp::deeplinks {

// Writes the desktop entry of the program into the user's data folder and makes
// it the default handler of x-scheme-handler/quelp. `exe` is the program to start.
Status register_scheme(const shell::Dirs& dirs, const std::string& exe);

// The arguments that are links of our scheme, as text forms of parsed URLs
// (arguments that do not parse are left out).
std::vector<std::string> links_in(const std::vector<std::string>& args);

struct Split {
  std::vector<std::string> plugins, skins;
};
// Add-on links ("quelp://plugin/", exact and case-sensitive) and the rest, each in order.
Split split_links(const std::vector<std::string>& links);

// Splits the links, keeping their order, into add-on links ("quelp://plugin/",
// exact) and the rest; the add-on installer is called first. Never fails.
void open_links(shell::App& app, const std::vector<std::string>& links);

}  // namespace quelp::deeplinks
