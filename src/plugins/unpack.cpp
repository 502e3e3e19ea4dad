// Unpacking a verified package from memory into its staging folder. Depends on
// nothing but libzip and the name rule, so it can be fuzzed on its own.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <system_error>

#include "plugins/plugins.hpp"
#include "util/enclosed_name.hpp"

namespace quelp::plugins {
namespace fs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes the archive on every way out of unpack; discarding suits an archive that was only read.
struct Zip {
  zip_t* za = nullptr;
  ~Zip() {
    if (za) zip_discard(za);
  }
};

std::string zip_text(zip_error_t* e) { return zip_error_strerror(e); }

// `total` carries the bytes written so far from entry to entry. It must not exceed kMaxUnpacked on
// entry, or the budget below would wrap; unpack keeps this by stopping at the first failure.
Status write_entry(zip_t* za, zip_uint64_t index, const fs::path& target, std::uint64_t& total) {
  // A link standing at the target name is refused, not followed. A repeated name truncates the
  // file the earlier entry wrote.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail("nie mogę zapisać dodatku: " + sys_error(errno));
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) {
    ::close(fd);
    return fail("nie mogę rozpakować dodatku: " + std::string(zip_strerror(za)));
  }
  // Never more than one byte past the archive's budget, whatever the entry declares.
  std::uint64_t budget = kMaxUnpacked - total + 1;
  std::uint64_t copied = 0;
  char buf[65536];
  Status result;
  // With `total` already at the limit the budget is 1: an empty entry still passes, while a single
  // byte takes the total over and fails below.
  while (copied < budget) {
    zip_uint64_t want = std::min<std::uint64_t>(sizeof buf, budget - copied);
    zip_int64_t n = zip_fread(zf, buf, want);
    if (n < 0) {
      result = fail("nie mogę rozpakować dodatku: " + std::string(zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    std::size_t left = std::size_t(n);
    // write may take fewer bytes than offered, so the rest is offered again; an interrupted call
    // is repeated.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail("nie mogę rozpakować dodatku: " + sys_error(errno));
        break;
      }
      p += w;
      left -= std::size_t(w);
    }
    if (!result) break;
    copied += std::uint64_t(n);
  }
  zip_fclose(zf);
  // Closing can report a late write error. It counts only if nothing failed earlier, so the first
  // message is kept.
  if (::close(fd) != 0 && result) result = fail("nie mogę rozpakować dodatku: " + sys_error(errno));
  if (!result) return result;
  total += copied;
  if (total > kMaxUnpacked) return fail("dodatek po rozpakowaniu jest za duży");
  return {};
}

}  // namespace

// libzip neither copies nor frees the buffer, so `bytes` must stay unchanged until this function
// returns.
Status unpack(std::string_view bytes, const fs::path& staging) {
  zip_error_t error;
  zip_error_init(&error);
  // The very buffer that was hashed and verified is the one unpacked.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    auto why = zip_text(&error);
    zip_error_fini(&error);
    return fail("uszkodzona paczka dodatku: " + why);
  }
  Zip zip;
  zip.za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!zip.za) {
    // The source belongs to the caller until the open succeeds; after that the archive frees it.
    zip_source_free(src);
    auto why = zip_text(&error);
    zip_error_fini(&error);
    return fail("uszkodzona paczka dodatku: " + why);
  }
  zip_error_fini(&error);
  zip_int64_t count = zip_get_num_entries(zip.za, 0);
  if (count < 0) return fail("uszkodzona paczka dodatku: " + std::string(zip_strerror(zip.za)));
  // Folder entries count towards the limit of 64 as well.
  if (std::uint64_t(count) > kMaxEntries) return fail("paczka dodatku ma za dużo plików");
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return fail("uszkodzona paczka dodatku: " + std::string(zip_strerror(zip.za)));
    std::string_view stored = st.name;
    auto rel = names::enclosed_name(stored);
    if (!rel) return fail("paczka dodatku zawiera niebezpieczną ścieżkę");
    auto target = staging / *rel;
    std::error_code ec;
    if (names::is_directory_entry(stored)) {
      fs::create_directories(target, ec);
      if (ec) return fail(ec.message());
      continue;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.za, i, 0, &opsys, &attributes) != 0)
      return fail("uszkodzona paczka dodatku: " + std::string(zip_strerror(zip.za)));
    constexpr zip_uint32_t kLinkBits = 0120000;
    // The upper 16 bits hold the Unix mode. A link such as 0120777 keeps both link bits and is
    // refused; a regular file, 0100644, keeps only 0100000 and passes.
    if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kLinkBits) == kLinkBits)
      return fail("paczka dodatku zawiera dowiązanie");
    // An archive need not list its folders, so the parents are made here; the first such call also
    // creates staging.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    if (auto w = write_entry(zip.za, i, target, total); !w) return w;
  }
  // An archive without entries succeeds and creates no folder; the caller's check then fails for
  // want of plugin.json.
  return {};
}

}  // namespace quelp::plugins
