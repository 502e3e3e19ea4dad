// A file written to replace another takes the replaced file's owner, group and
// mode, so a rename over it changes its contents only. Any thread.
#pragma once

#include <sys/stat.h>

namespace quelp::files {

// Gives the file open at `fd` the owner and group of `old` where this user may
// set them (another user's file becomes ours, keeping its group where we may),
// then the permission bits `mode`; the owner goes first, as changing it may
// clear mode bits. Answers the errno of setting the mode, 0 when it was set.
int take_owner_and_mode(int fd, const struct stat& old, mode_t mode);

}  // namespace quelp::files
