// Things other than a regular file that may stand where a file of ours is read or written:
// made in the test's own folder, and compared before and after by what lstat says.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace quelp::testing {

enum class Node { Fifo, Device, Socket, Folder, FullFolder };

inline const char* node_name(Node n) {
  switch (n) {
    case Node::Fifo: return "a FIFO";
    case Node::Device: return "a character device";
    case Node::Socket: return "a socket";
    case Node::Folder: return "an empty folder";
    case Node::FullFolder: return "a folder with a file";
  }
  return "?";
}

// What the bounded reader says of it, and so what a write answers.
inline std::string reader_text(Node n) {
  return n == Node::Folder || n == Node::FullFolder ? std::strerror(EISDIR) : "to nie jest zwykły plik";
}

// Makes `n` at `path`; false when it cannot be made here. A device node is the
// null device's numbers (so nothing can come of a write to it); where nodes
// cannot be made (no CAP_MKNOD) a FIFO stands in.
inline bool make_node(Node n, const std::filesystem::path& path) {
  switch (n) {
    case Node::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Node::Device:
      return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 || ::mkfifo(path.c_str(), 0600) == 0;
    case Node::Socket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.string().size() >= sizeof addr.sun_path) return false;
      std::strcpy(addr.sun_path, path.c_str());
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (fd >= 0) ::close(fd);  // the socket file stays
      return ok;
    }
    case Node::Folder: return std::filesystem::create_directory(path);
    case Node::FullFolder:
      return std::filesystem::create_directory(path) && bool(std::ofstream(path / "inside") << "x");
  }
  return false;
}

// What identifies a node: the same inode, kind and device numbers.
struct NodeId {
  ino_t ino = 0;
  mode_t mode = 0;
  dev_t rdev = 0;
  bool operator==(const NodeId&) const = default;
};
inline NodeId node_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mode, st.st_rdev};
}

}  // namespace quelp::testing
