// Packages, keys and add-on folders made by the tests themselves.
#pragma once

#include <sodium.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"

namespace quelp::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  // Holds the file type bits as well as the permissions, for example 0120777 for a symbolic link.
  // When it is not set, libzip's default attributes stay.
  std::optional<std::uint32_t> unix_mode;  // stored as the Unix external attributes
};

// A ZIP archive of the entries, in order (names ending in '/' become directories).
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  auto dir = make_temp_dir("zip");
  auto file = dir / "p.zip";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the buffer until zip_close: hand it a copy it frees itself.
      void* copy = std::malloc(e.content.size() ? e.content.size() : 1);
      std::memcpy(copy, e.content.data(), e.content.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.content.size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
    // The Unix mode lives in the upper 16 bits of the external attributes, hence the shift.
    if (e.unix_mode) zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  // libzip writes the archive out only on close, so the file must not be read before this
  // succeeds.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  auto bytes = read_text(file);
  std::filesystem::remove_all(dir);
  return bytes;
}

// A fresh Ed25519 pair per object; two objects never share a key in practice, which lets a test
// sign with the wrong one.
struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Keys() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure. It has to run before the keys are made.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(pk, sk);
  }
  std::string public_b64() const { return b64(pk, sizeof pk); }
  std::string sign_raw(std::string_view bytes) const {
    std::string sig(crypto_sign_BYTES, '\0');
    // The length pointer may be null, because a detached signature has the fixed size that sig was
    // given.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    return sig;
  }
  std::string sign(std::string_view bytes) const {
    auto s = sign_raw(bytes);
    return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  static std::string b64(const unsigned char* p, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the terminating NUL, which is cut off here: a 32-byte public key
    // needs 45 bytes and yields 44 characters.
    out.resize(out.size() - 1);
    return out;
  }
};

// Leaves out the "executable" key when none is given, and builds the name from the id, so "waves"
// becomes "Pack waves".
inline std::string manifest_json(const std::string& id, const std::string& kind, const std::string& platform,
                                 const std::string& executable = "", const std::string& version = "1.0",
                                 const std::string& name = "") {
  Json m = Json::object();
  m["id"] = id;
  m["name"] = name.empty() ? "Pack " + id : name;
  m["version"] = version;
  m["api"] = 1;
  m["platform"] = platform;
  m["kind"] = kind;
  if (!executable.empty()) m["executable"] = executable;
  return m.dump();
}

// The "version" of "9" differs from the manifest versions in the tests, which shows whether a
// reader replaces it. The id is pasted in without escaping, so it must not contain quotes or
// backslashes.
inline std::string visuals_json(const std::string& id) {
  return R"({"id":")" + id + R"(","presets":[{"key":")" + id + R"(-ring","paint":"ring"}],"version":"9"})";
}

// A visual pack folder's files.
inline std::vector<ZipEntry> visual_pack(const std::string& id, const std::string& version = "1.0") {
  return {{"plugin.json", manifest_json(id, "visuals", "any", "", version)}, {"visuals.json", visuals_json(id)}};
}

}  // namespace quelp::testing
