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

std::string isolated_script(const std::string& key);
// `settings`: a JSON object the page reads as `settings`.
std::string page_script(const std::string& key, const std::string& label, bool automation,
                        const std::string& settings = "{}");

}  // namespace quelp::shell
