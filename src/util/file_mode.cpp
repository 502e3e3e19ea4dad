#include "util/file_mode.hpp"

#include <unistd.h>

#include <cerrno>

namespace quelp::files {

int take_owner_and_mode(int fd, const struct stat& old, mode_t mode) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Another owner cannot be kept as a normal user; the group may still be.
    [[maybe_unused]] int ignored = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace quelp::files
