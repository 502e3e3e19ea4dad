// Collecting a skin: skin.json and the images beside it from a folder or a ZIP
// package (a file or bytes in memory), under the package limits. Touches nothing
// but the source; any thread (also built alone into the fuzz target).
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "skins/skins.hpp"
#include "util/enclosed_name.hpp"
#include "util/file_names.hpp"
#include "util/small_file.hpp"

namespace quelp::skins {

namespace {

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr std::string_view NOT_A_PACKAGE = "nie mogę otworzyć paczki: to nie jest zwykły plik";

// A path without a slash is its own last component.
std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An entry at the top has the empty directory: "a/b/skin.json" gives "a/b", "skin.json" gives "".
// `gather` compares these strings to find the files beside the chosen skin.json.
std::string directory_part(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Owns the open archive on every way out. Nothing is written, so it is discarded rather than
// closed, which also releases the source the archive took over.
struct Zip {
  zip_t* za = nullptr;
  ~Zip() {
    if (za) zip_discard(za);
  }
};

// Reads an archive already open; shared by the file and memory forms.
Result<SkinFiles> collect_zip(zip_t* za) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return fail("to nie jest poprawna paczka ZIP: " + std::string(zip_strerror(za)));
  std::vector<Listed> listing;
  std::vector<zip_uint64_t> entry_of;  // listing position -> first entry of that path
  // Where two entries share a path, the first one's content counts. With "skin.json" at entries 2
  // and 5, both rows of the listing read entry 2, though each keeps its own declared size.
  std::unordered_map<std::string, zip_uint64_t> first;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    // Opened only to see that it can be: one entry that cannot be opened fails the whole package,
    // even if `gather` would never have asked for it.
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    if (!zf) return fail("uszkodzona paczka: " + std::string(zip_strerror(za)));
    zip_fclose(zf);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return fail("uszkodzona paczka: " + std::string(zip_strerror(za)));
    std::string_view stored = st.name;
    if (names::is_directory_entry(stored)) continue;
    auto rel = names::enclosed_name(stored);
    if (!rel) continue;
    // A link entry would only carry its target's name as content; never taken.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // On Unix the upper 16 bits of the attributes hold the file mode. A link with mode 0120777,
    // masked with 0170000, leaves 0120000 and is skipped; a regular file's 0100644 leaves 0100000
    // and stays.
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & 0170000) == 0120000)
      continue;
    std::string path = names::lossy_utf8(rel->string());
    // `gather` splits paths at '/' only, so a backslash left in would make "neon\skin.json" one
    // long file name.
    for (auto& c : path)
      if (c == '\\') c = '/';
    auto [it, fresh] = first.emplace(path, i);
    // An entry that declares no size is listed as 0; the limits then rest on the bytes actually
    // read.
    listing.push_back({std::move(path), (st.valid & ZIP_STAT_SIZE) ? st.size : 0});
    entry_of.push_back(it->second);
  }
  return gather(listing, [&](std::size_t at, std::uint64_t limit) -> Result<std::string> {
    const std::string& path = listing[at].path;
    zip_file_t* zf = zip_fopen_index(za, entry_of[at], 0);
    if (!zf) return fail("uszkodzona paczka: " + std::string(zip_strerror(za)));
    std::string out;
    char buf[65536];
    // One byte past the limit tells an oversized entry without reading it all.
    while (out.size() <= limit) {
      // With a limit of 100 the first read asks for at most 101 bytes. Getting all 101 ends the
      // loop, and `gather` refuses the entry because 101 is over 100.
      zip_int64_t n = zip_fread(zf, buf, std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size()));
      if (n < 0) {
        // The text belongs to the open entry, so it is copied before the entry is closed.
        std::string why = zip_file_strerror(zf);
        zip_fclose(zf);
        return fail("nie mogę rozpakować " + path + ": " + why);
      }
      if (n == 0) break;
      out.append(buf, std::size_t(n));
    }
    zip_fclose(zf);
    return out;
  });
}

// Takes over `src`: an archive that opens owns it from then on, while a failed open leaves it with
// us to free. `error` stays the caller's to finish.
Result<SkinFiles> open_and_collect(zip_source_t* src, zip_error_t& error) {
  Zip zip;
  zip.za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!zip.za) {
    zip_source_free(src);
    return fail("to nie jest poprawna paczka ZIP: " + std::string(zip_error_strerror(&error)));
  }
  return collect_zip(zip.za);
}

}  // namespace

// Picks the skin.json with the fewest slashes in its path, the first listed on a tie: of
// "a/b/skin.json", "x/skin.json" and "y/skin.json" it takes the one in "x". Only that file's
// direct neighbours are read, and of those only skin.json and images; other files are passed over
// without counting towards the limits.
Result<SkinFiles> gather(const std::vector<Listed>& listing, const ReadEntry& read) {
  const Listed* chosen = nullptr;
  std::size_t fewest = 0;
  for (auto& e : listing) {
    if (last_component(e.path) != "skin.json") continue;
    std::size_t depth = std::size_t(std::count(e.path.begin(), e.path.end(), '/'));
    if (!chosen || depth < fewest) chosen = &e, fewest = depth;
  }
  if (!chosen) return fail("w paczce nie ma pliku skin.json");
  const std::string dir = directory_part(chosen->path);
  SkinFiles files;
  std::uint64_t declared_total = 0, read_total = 0;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& e = listing[i];
    if (directory_part(e.path) != dir) continue;
    auto name = last_component(e.path);
    std::uint64_t limit;
    if (name == "skin.json") limit = MAX_SKIN_JSON;
    else if (is_image(name)) limit = MAX_SKIN_IMAGE;
    else continue;
    // Declared sizes are checked before `read` is called, so an entry that admits to being too
    // large costs no unpacking. It also keeps a huge declared value out of the sum below.
    if (e.size > limit) return fail("plik " + name + " jest za duży");
    if (files.size() >= MAX_SKIN_FILES) return fail("paczka ze skórką jest za duża");
    declared_total += e.size;
    if (declared_total > MAX_SKIN_TOTAL) return fail("paczka ze skórką jest za duża");
    auto bytes = read(i, limit);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() > limit) return fail("plik " + name + " jest za duży");
    // An entry may deliver more than it declares: what was read counts too.
    read_total += bytes->size();
    if (read_total > MAX_SKIN_TOTAL) return fail("paczka ze skórką jest za duża");
    files.emplace_back(std::move(name), std::move(*bytes));
  }
  return files;
}

// Lists the folder itself and not its subfolders, so the paths have no slash and skin.json must
// lie directly in it.
Result<SkinFiles> from_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("nie mogę odczytać katalogu: " + ec.message());
  std::vector<Listed> listing;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    auto name = it->path().filename().string();
    // A name that is not valid UTF-8 would be changed by the conversion, so a difference means the
    // file is left out.
    if (names::lossy_utf8(name) != name) continue;
    auto size = it->file_size(e2);
    if (e2) continue;
    listing.push_back({name, size});
  }
  return gather(listing, [&](std::size_t at, std::uint64_t limit) -> Result<std::string> {
    const auto& name = listing[at].path;
    // The listing took no links; one put there since is refused, and a FIFO never waited on.
    auto bytes = files::read_small_file_or_error(folder / name, limit, {.follow_links = false});
    if (bytes) return std::move(*bytes);
    if (bytes.error().kind == files::FileError::Kind::TooLarge) return fail("plik " + name + " jest za duży");
    return fail("nie mogę odczytać " + name + ": " + bytes.error().message);
  });
}

Result<SkinFiles> from_zip(const fs::path& file) {
  // A FIFO would block the open until a writer comes, and opening a device may
  // act on it: only a regular file is opened at all.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fail("nie mogę otworzyć paczki: " + sys_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(NOT_A_PACKAGE));
  // Non-blocking, in case the path was swapped for a FIFO since.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("nie mogę otworzyć paczki: " + sys_error(errno));
  // If `fstat` itself fails, `st` still holds the regular file seen by `stat`, so `regular` is
  // true and the system's error is reported. `errno` is saved first because `close` may change it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    bool regular = S_ISREG(st.st_mode);
    ::close(fd);
    return fail(regular ? "nie mogę otworzyć paczki: " + sys_error(err) : std::string(NOT_A_PACKAGE));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Ownership moves along from here: the stream takes the descriptor, the zip source takes the
  // stream, and the archive takes the source. Each failure branch closes just what has not yet
  // been handed on.
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    int err = errno;
    ::close(fd);
    return fail("nie mogę otworzyć paczki: " + sys_error(err));
  }
  zip_error_t error;
  zip_error_init(&error);
  // Start 0 and length -1 mean the whole file.
  zip_source_t* src = zip_source_filep_create(f, 0, -1, &error);
  if (!src) {
    std::fclose(f);
    // The message may live inside `error`, so it is copied before `zip_error_fini` frees it.
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("nie mogę otworzyć paczki: " + why);
  }
  auto r = open_and_collect(src, error);
  zip_error_fini(&error);
  return r;
}

// The 0 passed to libzip leaves the buffer with the caller, uncopied. `bytes` must stay valid
// until this returns; by then the files have been copied out and the archive is gone.
Result<SkinFiles> from_zip_reader(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("to nie jest poprawna paczka ZIP: " + why);
  }
  auto r = open_and_collect(src, error);
  zip_error_fini(&error);
  return r;
}

// Lower-cases the name and turns each run of other characters into one dash: " Mój Skin!! 2 "
// becomes "mój-skin-2". The result has at most 40 characters, dashes included, but may be longer
// in bytes, since "ó" takes two. A name without a letter or digit, such as "!!!", gives "skorka".
std::string folder_name(std::string_view name) {
  std::string valid = names::lossy_utf8(name);
  gchar* lower = g_utf8_strdown(valid.c_str(), gssize(valid.size()));
  std::string out;
  std::size_t chars = 0;
  bool pending_dash = false;
  for (const gchar* p = lower; *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (!g_unichar_isalnum(c)) {
      // The dash only waits here and is written once another letter or digit follows, so
      // punctuation at the end adds none. At the start `out` is empty and no dash is noted.
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) {
      if (chars == 40) break;
      out.push_back('-');
      ++chars;
      pending_dash = false;
    }
    if (chars == 40) break;
    char buf[6];
    out.append(buf, std::size_t(g_unichar_to_utf8(c, buf)));
    ++chars;
  }
  g_free(lower);
  return out.empty() ? "skorka" : out;
}

}  // namespace quelp::skins
