// Helpers shared by the files of the account module.
#pragma once

#include <string>
#include <string_view>

#include "youtube/youtube.hpp"

namespace quelp::youtube {

// The JSON reader's failure without the input it would quote (a reply or a file
// may hold a token): a line and column, or what kind of fault it is.
std::string syntax_failure(std::string_view text, const std::string& detail);
// Strict parse of a provider's reply; the error is `syntax_failure`.
Result<Json> parse_reply(std::string_view text);

// An id from outside as a log line shows it: cut short, other characters than
// those of ids replaced.
std::string shown_id(std::string_view id);

// Starts a detached worker; failing to start one is fatal, as for every thread.
void spawn(std::function<void()> work);

}  // namespace quelp::youtube
