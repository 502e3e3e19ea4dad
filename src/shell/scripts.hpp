// The scripts the shell injects into the top frame of our own pages.
//
// The command channel is a script message handler registered in an isolated
// world: page scripts cannot reach it directly. A relay in that world takes
// requests that the page posts as DOM events, checks the per-run key, forwards
// them and posts the replies back. The page's side of the relay is handed to the
// frame once through a one-shot property (`window.__quelpShell`), so nothing of
// the shell stays global.
#pragma once

#include <string>

namespace quelp::shell {

inline constexpr const char* kWorld = "quelp-shell";
inline constexpr const char* kHandler = "quelp";

// The screen position a button release the shell makes up carries (a real pointer
// is never there): it ends what the page holds, and the guard below keeps it
// from clicking.
inline constexpr int kMadeUpScreenPosition = -16384;

std::string isolated_script(const std::string& key);
// For every frame of every view, remote ones too: the click, auxiliary click and
// double click of a made-up release are refused before any listener of the page
// hears them (so their default actions never run), and a made-up release of
// another button than the first does not paste the selection.
std::string release_guard_script();
// `settings`: a JSON object the page reads as `settings`.
std::string page_script(const std::string& key, const std::string& label, bool automation,
                        const std::string& settings = "{}");

}  // namespace quelp::shell
