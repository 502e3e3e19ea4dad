/*
 * Renames an unusable file to a numbered name beside it and then trims the older ones. The folder
 * is listed once: that list gives both the next number and, with the new entry added, the
 * candidates for removal. Removal comes only after a successful rename, so a failed attempt costs
 * no earlier copy.
 */
#include "state/set_aside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "state/save.hpp"

namespace quelp::state {
namespace {

constexpr std::string_view kSuffix = ".broken";

// The number of a set-aside of `name` ("<name>.broken" is 1), or 0 for any
// other name.
std::uint64_t number_of(std::string_view entry, std::string_view name) {
  // For "state.json", the entry "state.json.broken" gives 1 and "state.json.broken.12" gives 12,
  // while "state.json.broken.02" and "state.json.broken.2x" give 0 and are left alone. At most 18
  // digits leaves room in 64 bits for adding one.
  if (!entry.starts_with(name)) return 0;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(kSuffix)) return 0;
  entry.remove_prefix(kSuffix.size());
  if (entry.empty()) return 1;
  if (entry.front() != '.') return 0;
  entry.remove_prefix(1);
  // Plain digits only, as this program names them; far from overflowing.
  if (entry.empty() || entry.size() > 18 || entry.front() == '0') return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
  if (ec != std::errc() || end != entry.data() + entry.size()) return 0;
  return n;
}

std::string name_for(const std::string& name, std::uint64_t n) {
  std::string out = name + std::string(kSuffix);
  if (n > 1) out += "." + std::to_string(n);
  return out;
}

struct Earlier {
  std::uint64_t number;
  std::string name;
};

// The set-asides of `name` in `folder`, whatever they are.
std::vector<Earlier> earlier_set_asides(const std::filesystem::path& folder, const std::string& name) {
  std::vector<Earlier> out;
  // A folder that cannot be opened gives an empty list; numbering then starts at 1 and the rename
  // loop steps past names already taken.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d))
    if (auto n = number_of(e->d_name, name)) out.push_back({n, e->d_name});
  ::closedir(d);
  return out;
}

// Past the newest `kKeptSetAsides`, what is no folder goes.
void remove_oldest(const std::filesystem::path& folder, std::vector<Earlier> all) {
  // Sorted by number, newest first, so the loop can count the ones to keep and unlink the rest:
  // with files 1 to 11, it keeps 11 down to 2 and removes 1.
  std::sort(all.begin(), all.end(), [](const Earlier& a, const Earlier& b) { return a.number > b.number; });
  int kept = 0;
  for (const auto& e : all) {
    const auto path = folder / e.name;
    struct stat st {};
    // lstat judges the entry itself, so a link is counted or removed as a link, without touching
    // what it points to.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (kept < kKeptSetAsides) {
      ++kept;
      continue;
    }
    ::unlink(path.c_str());
  }
}

}  // namespace

Result<std::filesystem::path> set_aside(const std::filesystem::path& path, bool owner_only) {
  auto target = link_target(path);
  if (!target) return fail(target.error());
  // A bare file name has an empty parent path, which opendir cannot open, so "." stands in for it.
  const auto folder = target->parent_path().empty() ? std::filesystem::path(".") : target->parent_path();
  const std::string name = target->filename().string();
  auto earlier = earlier_set_asides(folder, name);
  std::uint64_t next = 1;
  // One past the highest, not the first gap: with numbers 1 and 4 present the new one is 5, which
  // keeps number order equal to age.
  for (const auto& e : earlier) next = std::max(next, e.number + 1);
  std::filesystem::path aside;
  for (int tries = 0;; ++tries, ++next) {
    aside = target->parent_path() / name_for(name, next);
    // RENAME_NOREPLACE makes the test for a free name and the move a single step, so an existing
    // set-aside is not overwritten.
    if (::renameat2(AT_FDCWD, target->c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    int code = errno;
    if (code == EINVAL) {
      // A file system without RENAME_NOREPLACE: look first.
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) code = EEXIST;
      else if (::rename(target->c_str(), aside.c_str()) == 0) break;
      else code = errno;
    }
    // A name taken meanwhile (another set-aside at the same moment): the next one.
    if (code != EEXIST || tries >= 1000) return fail(std::strerror(code));
  }
  if (owner_only) {
    // Links are left out because chmod would follow them and change another file. A mode of 0644
    // becomes 0600; one without group and other bits needs no call.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(aside.c_str(), st.st_mode & 0700);
  }
  earlier.push_back({next, aside.filename().string()});
  remove_oldest(folder, std::move(earlier));
  return aside;
}

}  // namespace quelp::state
