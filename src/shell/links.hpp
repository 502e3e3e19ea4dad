// Addresses that leave the program for the desktop's browser. Any thread.
#pragma once

#include <string>

#include "util/result.hpp"

namespace quelp::shell {

// Whether `url` parses as an http or https address.
bool is_web_address(const std::string& url);

// Whether `url` is one of our own pages: an address of the app scheme's host.
bool is_own_address(const std::string& url);

// Hands `url` to the desktop's default handler of its scheme (never a shell);
// answers the desktop's error text.
Status open_in_browser(const std::string& url);

}  // namespace quelp::shell
