/*
 * Splits a stored archive name on '/' and keeps the components on a stack, so the joined result
 * holds no ".." and stays relative.
 */
#include "util/enclosed_name.hpp"

#include <string>
#include <vector>

namespace quelp::names {

bool is_directory_entry(std::string_view stored) {
  return !stored.empty() && (stored.back() == '/' || stored.back() == '\\');
}

std::optional<std::filesystem::path> enclosed_name(std::string_view stored) {
  if (stored.find('\0') != std::string_view::npos) return std::nullopt;
  if (stored.empty() || stored.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = stored.find('/', start);
    if (end == std::string_view::npos) end = stored.size();
    std::string_view part = stored.substr(start, end - start);
    if (part == "..") {
      // Checked at each step, not at the end: "../a/b" is refused though its depth would end above
      // zero.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // "a/.." is refused, while "a/../" gives an empty path, the unpack folder itself.
  if (parts.empty() && !is_directory_entry(stored)) return std::nullopt;
  std::filesystem::path out;
  for (auto p : parts) out /= std::string(p);
  return out;
}

}  // namespace quelp::names
