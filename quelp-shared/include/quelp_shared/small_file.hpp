// Reading a small file whole, where the name may hold anything the user or another
// program put there. Any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quelp_shared {

// Why a small file was not read.
struct FileError {
  enum class Kind {
    Missing,     // nothing under the name
    Folder,      // a folder under the name
    NotRegular,  // a FIFO, device or socket
    TooLarge,    // past the limit, or grew past it while it was read
    System,      // the open or a read failed otherwise
  };
  Kind kind = Kind::System;
  int code = 0;         // errno, for Missing, Folder and System
  std::string message;  // as it goes into a warning: the system's text, or a Polish one
};

struct SmallFileWhere {
  int dir = AT_FDCWD;         // a relative path is taken from this folder
  bool follow_links = true;   // false: a link under the name is refused (ELOOP)
};

// Why what `st` describes is not read: a folder (EISDIR), or a FIFO, device or
// socket; nothing for a regular file. A writer refuses to replace the same, so
// what it follows is what the reader accepts.
std::optional<FileError> not_regular(const struct stat& st);
// Why opening `path` failed with `code`. What is no regular file is named as
// `not_regular` names it, whatever the open said: a socket refuses every open
// (ENXIO), a device on a file system without devices too (EACCES).
FileError open_failure(const std::filesystem::path& path, int code, SmallFileWhere where = {});

// The whole of a regular file of at most `limit` bytes, or why not. The open never
// blocks on a FIFO or device in the file's place, and nothing past the limit is
// ever read or held.
std::expected<std::string, FileError> read_small_file_or_error(const std::filesystem::path& path,
                                                                std::uint64_t limit, SmallFileWhere where = {});

// The same, with every failure as nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit);

// "12 MiB", "64 KiB", "1000 B": a limit as the messages show it.
std::string shown_size(std::uint64_t bytes);

}  // namespace quelp_shared
