/*
 * Checks how read_cover picks the picture that belongs to a track from the track's folder and
 * returns it as a data URL, or returns nothing. The tests fill a folder with small images, pass
 * the track's path to read_cover, and either compare the URL itself or decode it to learn which
 * file was chosen. They also try oversized, growing and odd files, paths that lead nowhere, and
 * the command that wraps the call.
 */
#include "cover/cover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tags/fixtures.hpp"

using namespace fixtures;
using quelp::cover::kMaxBytes;
using quelp::cover::read_cover;

namespace {

// A file of `size` bytes whose first bytes name it, without writing the rest.
void sized(const fs::path& file, std::uint64_t size) {
  // The name goes in first; truncate then extends the file with zero bytes, which also end the
  // name for picked.
  put(file, file.filename().string());
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
}

// Decodes what follows the comma as padded standard base64. The buffer is as long as the text,
// which is enough because four characters give at most three bytes, and it is then cut to the
// decoded length.
std::string decoded(const std::string& url) {
  auto comma = url.find(',');
  std::string b64 = url.substr(comma + 1);
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                              &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// Which file an answer holds: every fixture image starts with its own name.
std::string picked(const std::optional<std::string>& url) {
  if (!url) return "(none)";
  auto bytes = decoded(*url);
  return bytes.substr(0, bytes.find('\0'));
}

// Names of `dir` in the order the folder lists them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  ::closedir(d);
  return out;
}

}  // namespace

TEST(Cover, ChoiceAmongTheImagesOfTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size (0: its name only)
    std::string want;
  } cases[] = {
      {"same stem first", {{"track.png", 0}, {"cover.jpg", 0}}, "track.png"},
      {"case of the stem", {{"Track.JPG", 0}, {"folder.jpg", 0}}, "Track.JPG"},
      {"better name", {{"front.jpg", 0}, {"Folder.png", 0}}, "Folder.png"},
      {"album over art", {{"art.gif", 0}, {"albumart.bmp", 0}, {"album.webp", 0}}, "album.webp"},
      {"the only image", {{"scan01.jpg", 0}, {"notes.txt", 0}}, "scan01.jpg"},
      {"two unnamed images", {{"scan01.jpg", 0}, {"scan02.jpg", 0}}, "(none)"},
      {"too large is no candidate", {{"cover.jpg", 13u << 20}, {"front.png", 1u << 20}}, "front.png"},
      {"exactly the limit", {{"cover.avif", kMaxBytes}}, "cover.avif"},
      {"one byte over", {{"cover.avif", kMaxBytes + 1}}, "(none)"},
      {"a gigabyte beside the track", {{"cover.jpg", 1u << 30}, {"booklet.png", 0}}, "booklet.png"},
      {"the Polish letter is not the name", {{"okładka.jpg", 0}, {"scan.jpg", 0}}, "(none)"},
      {"without it it is", {{"okladka.jpg", 0}, {"scan.jpg", 0}}, "okladka.jpg"},
      {"other extensions are not images", {{"cover.tiff", 0}, {"cover.jpg.txt", 0}, {".jpg", 0}}, "(none)"},
      {"no images", {}, "(none)"},
  };
  // The track's own stem, in any letter case, comes before a known name; known names rank among
  // themselves, and an unknown name counts only as the single image. Files over the limit drop out
  // before that choice, so booklet.png next to a gigabyte cover.jpg is the only one left and wins.
  for (auto& c : cases) {
    auto dir = folder(c.name);
    put(dir / "track.mp3", "audio");
    for (auto& [name, size] : c.files) {
      if (size)
        sized(dir / name, size);
      else
        put(dir / name, name);
    }
    EXPECT_EQ(picked(read_cover(dir / "track.mp3")), c.want) << c.name;
  }
}

TEST(Cover, ListingOrderDecidesTies) {
  auto dir = folder("ties");
  put(dir / "track.flac", "audio");
  for (auto* n : {"cover.jpg", "cover.png", "cover.webp"}) put(dir / n, n);
  // Listing order depends on the file system, so the expected file is computed from the listing
  // and not written down.
  std::string first_named;
  for (auto& n : listing(dir))
    if (n.starts_with("cover.") && first_named.empty()) first_named = n;
  EXPECT_EQ(picked(read_cover(dir / "track.flac")), first_named);  // equal names: the first listed stays

  // The cover files stay, so the shared stem must beat them too. The folder is listed again
  // because new entries may change the order.
  for (auto* n : {"TRACK.jpg", "track.PNG"}) put(dir / n, n);
  std::string last_same;
  for (auto& n : listing(dir))
    if (n == "TRACK.jpg" || n == "track.PNG") last_same = n;
  EXPECT_EQ(picked(read_cover(dir / "track.flac")), last_same);  // the same stem: the last listed wins
}

TEST(Cover, DataUrlWithTheTypeOfTheExtension) {
  auto dir = folder("url");
  put(dir / "a.mp3", "");
  struct Case {
    const char* name;
    std::string bytes, want;
  } cases[] = {
      {"a.png", "abc", "data:image/png;base64,YWJj"},      {"a.JPEG", "ab", "data:image/jpeg;base64,YWI="},
      {"a.jpg", "a", "data:image/jpeg;base64,YQ=="},       {"a.webp", "", "data:image/webp;base64,"},
      {"a.GIF", "\xff\xfe", "data:image/gif;base64,//4="}, {"a.bmp", "x", "data:image/bmp;base64,eA=="},
      {"a.Avif", "x", "data:image/avif;base64,eA=="},
  };
  // One byte gives two padding signs and two bytes give one, so both endings occur. An empty image
  // still gets a URL, with nothing after the comma.
  for (auto& c : cases) {
    put(dir / c.name, c.bytes);
    EXPECT_EQ(read_cover(dir / "a.mp3"), c.want) << c.name;
    // Every image here shares the track's stem, so one left behind would compete with the next.
    fs::remove(dir / c.name);
  }
}

// Whatever sits under an image name, the read neither blocks nor grows past the
// limit.
TEST(Cover, BadFilesUnderCoverNamesAnswerNothing) {
  auto dir = folder("bad");
  put(dir / "t.mp3", "audio");
  auto other = folder("elsewhere");
  sized(other / "huge.png", 13u << 20);
  put(other / "real.png", "real.png");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string want;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }, "(none)"},
      {"zero device behind a link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "(none)"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "(none)"},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere.png", p); }, "(none)"},
      {"a link to a picture too large", [&](const fs::path& p) { fs::create_symlink(other / "huge.png", p); },
       "(none)"},
      {"a link to a picture", [&](const fs::path& p) { fs::create_symlink(other / "real.png", p); }, "real.png"},
  };
  for (auto& c : cases) {
    auto p = dir / "cover.png";
    // remove_all deletes a link and not its target, so the pictures in the other folder last
    // through the cases.
    fs::remove_all(p);
    c.make(p);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(picked(read_cover(dir / "t.mp3")), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.name;
  }
}

TEST(Cover, UnlistableFolderAnswersNothing) {
  auto dir = folder("locked");
  put(dir / "cover.jpg", "cover.jpg");
  ::chmod(dir.c_str(), 0311);  // may be entered but not listed
  // Permission bits do not stop root, so the folder is locked only for a process without root's
  // rights.
  as_unprivileged("none", [&] {
    auto url = read_cover(dir / "t.mp3");
    std::fprintf(stderr, "%s\n", url ? "found" : "none");
    std::_Exit(url ? 1 : 0);
  });
  ::chmod(dir.c_str(), 0755);
}

TEST(Cover, AGrowingFileIsReadNoFurtherThanTheLimit) {
  auto dir = folder("grow");
  put(dir / "t.mp3", "audio");
  auto pic = dir / "cover.jpg";
  sized(pic, kMaxBytes - 4096);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = ::open(pic.c_str(), O_WRONLY | O_APPEND);
    std::string chunk(1 << 16, 'g');
    // The file starts 4096 bytes under the limit, so one chunk of 65536 bytes takes it over.
    // Without stop the loop would still end, after 256 MiB.
    for (int i = 0; i < 4096 && !stop; ++i) ASSERT_GT(::write(fd, chunk.data(), chunk.size()), 0);
    ::close(fd);
  });
  for (int i = 0; i < 5; ++i) {
    auto url = read_cover(dir / "t.mp3");
    if (url) {
      EXPECT_LE(decoded(*url).size(), kMaxBytes);
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(read_cover(dir / "t.mp3"), std::nullopt);  // now past the limit for good
}

TEST(Cover, PathsWithoutAFolderOrAFileName) {
  auto dir = folder("paths");
  put(dir / "cover.jpg", "cover.jpg");
  // None of these holds both a folder and a file name: the third ends in two dots, and the last
  // has no folder in front.
  for (auto p : {std::string("/"), std::string(""), (dir / "..").string(), std::string("track.mp3")})
    EXPECT_EQ(read_cover(p), std::nullopt) << p;
  // A missing track still finds the folder's cover: the track itself is never read.
  EXPECT_EQ(picked(read_cover(dir / "gone.mp3")), "cover.jpg");
  EXPECT_EQ(read_cover(dir / "no-such-folder" / "t.mp3"), std::nullopt);
}

TEST(Cover, CommandAnswersTheUrlOrNull) {
  auto dir = folder("command");
  put(dir / "t.mp3", "audio");
  Commands c;
  // Having no picture is not an error: the command answers JSON null, which is what a default-made
  // value holds.
  EXPECT_EQ(c.call("cover", {{"path", (dir / "t.mp3").string()}}), nlohmann::ordered_json());
  put(dir / "front.png", "abc");
  EXPECT_EQ(c.call("cover", {{"path", (dir / "t.mp3").string()}}), "data:image/png;base64,YWJj");
  EXPECT_EQ(c.call("cover", {{"path", nullptr}}).error(),
            "invalid args `path` for command `cover`: invalid type: null, expected a string");
}
