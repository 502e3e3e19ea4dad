// Writing a collected skin into a new folder of the skins directory through a
// staging folder, then telling the pages (and activating it when asked).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "skins/skins.hpp"
#include "util/file_names.hpp"

namespace quelp::skins {

namespace {

// Writes a collected skin into a staging folder and renames it to its final name only once every
// file is written, so a half-written skin never appears under that name. Validation comes first,
// so a bad package fails before anything is staged. The mutex covers the steps from finding the
// folder to the rename; the event and the activation run after it is released.
std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Two installs never share a staging folder or pick the same free name.
std::mutex install_mutex;

}  // namespace

Result<SkinInfo> install_files(shell::App& app, const SkinFiles& files, bool activate_it) {
  SkinInfo info;
  {
    std::lock_guard hold(install_mutex);
    auto dir = user_dir(app);
    if (!dir) return fail("nie mogę przygotować katalogu skórek");
    auto json_file = std::find_if(files.begin(), files.end(), [](auto& f) { return f.first == "skin.json"; });
    if (json_file == files.end()) return fail("w paczce nie ma pliku skin.json");
    const std::string& text = json_file->second;
    // lossy_utf8 is used as a test: text that the conversion changes is refused.
    if (names::lossy_utf8(text) != text) return fail("skin.json nie jest tekstem UTF-8");
    auto parsed = parse(text);
    if (!parsed) return fail("skin.json ma zły format");
    if (names::trim(parsed->name).empty()) return fail("skórka nie ma nazwy (pole name w skin.json)");
    const std::string base = folder_name(parsed->name);
    std::optional<std::string> chosen;
    // The first try is the plain name, then "-2" up to "-99".
    for (int n = 1; n <= 99 && !chosen; ++n) {
      std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
      struct stat st;
      // lstat does not follow links, so a dangling symbolic link still counts as a taken name.
      if (::lstat((*dir / candidate).c_str(), &st) != 0) chosen = candidate;
    }
    if (!chosen) return fail("nie mogę znaleźć wolnej nazwy katalogu");
    const fs::path staging = *dir / (".instalacja-" + *chosen);
    std::error_code ec;
    // Clears what an interrupted install may have left under the same staging name.
    fs::remove_all(staging, ec);
    auto discard = [&](const std::string& why) -> Result<SkinInfo> {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return fail("nie mogę zapisać skórki: " + why);
    };
    fs::create_directories(staging, ec);
    if (ec) return discard(ec.message());
    for (auto& [name, bytes] : files) {
      int fd = ::open((staging / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) return discard(sys_error(errno));
      const char* p = bytes.data();
      std::size_t left = bytes.size();
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          // Saved before close(), which may overwrite errno.
          int err = errno;
          ::close(fd);
          return discard(sys_error(err));
        }
        p += w;
        left -= std::size_t(w);
      }
      // Some file systems report a failed write only at close.
      if (::close(fd) != 0) return discard(sys_error(errno));
    }
    // Both paths are in the same directory, so this is a plain rename, not a copy.
    fs::rename(staging, *dir / *chosen, ec);
    if (ec) return discard(ec.message());
    info = SkinInfo{"disk:" + *chosen, parsed->name, parsed->author, false};
  }
  app.emit("skin:listed", Json());
  if (activate_it) {
    // Reads the skin back from disk. The folder is already in place, so a failure here does not
    // undo the install.
    auto skin = load(app, info.id);
    if (!skin) return fail("nie mogę wczytać zainstalowanej skórki");
    activate(app, *skin);
  }
  return info;
}

}  // namespace quelp::skins
