#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "net/download.hpp"
#include "plugins/plugins.hpp"
#include "startup_seams.hpp"
#include "util/enclosed_name.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::plugins {
namespace fs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> download_as_addon(const std::string& url, std::uint64_t limit, const net::Catalogue& settings) {
  auto body = net::download(url, limit, settings);
  if (body) return std::move(*body);
  if (body.error().kind == net::DownloadError::TooLarge) return fail("plik dodatku jest za duży");
  return fail("nie mogę pobrać dodatku: " + body.error().detail);
}

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

std::string random_suffix() {
  ensure_sodium();
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", randombytes_random());
  return buf;
}

struct Zip {
  zip_t* za = nullptr;
  ~Zip() {
    if (za) zip_discard(za);
  }
};

std::string zip_text(zip_error_t* e) { return zip_error_strerror(e); }

Status write_entry(zip_t* za, zip_uint64_t index, const fs::path& target, std::uint64_t& total) {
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
  if (::close(fd) != 0 && result) result = fail("nie mogę rozpakować dodatku: " + sys_error(errno));
  if (!result) return result;
  total += copied;
  if (total > kMaxUnpacked) return fail("dodatek po rozpakowaniu jest za duży");
  return {};
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> web_install_request(std::string_view link) {
  CurlUrl u;
  std::string text(link);
  if (!u.h || text.find('\0') != std::string::npos ||
      curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("nieprawidłowy link Quelp");
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  auto path = u.get(CURLUPART_PATH);
  if (scheme != "quelp" || host != "plugin" || path != "/install") return fail("nieznane polecenie w linku Quelp");
  std::optional<std::string> id;
  if (auto query = u.get(CURLUPART_QUERY)) {
    std::string_view q = *query;
    while (!id) {
      auto amp = q.find('&');
      auto pair = q.substr(0, amp);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        if (key == "id") id = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  if (!id) return fail("link nie zawiera nazwy dodatku");
  if (!valid_id(*id)) return fail("nieprawidłowa nazwa dodatku");
  return *id;
}

std::expected<Index, std::string> parse_index(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("invalid type: " + json::kind_of(*doc) + ", expected struct Index");
  Index index;
  auto id = doc->find("id");
  if (id == doc->end()) return std::unexpected("missing field `id`");
  auto idv = json::as_string(*id);
  if (!idv) return std::unexpected(idv.error() + " for `id`");
  index.id = *idv;
  auto packages = doc->find("packages");
  if (packages == doc->end()) return std::unexpected("missing field `packages`");
  if (!packages->is_object())
    return std::unexpected("invalid type: " + json::kind_of(*packages) + ", expected a map for `packages`");
  for (auto& [platform, value] : packages->items()) {
    if (!value.is_object())
      return std::unexpected("invalid type: " + json::kind_of(value) + ", expected struct Package for `" + platform + "`");
    Package p;
    for (auto [key, out] : {std::pair{"file", &p.file}, {"sha256", &p.sha256}, {"signature", &p.signature}}) {
      auto it = value.find(key);
      if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "` in `" + platform + "`");
      auto v = json::as_string(*it);
      if (!v) return std::unexpected(v.error() + " for `" + key + "` in `" + platform + "`");
      *out = std::move(*v);
    }
    index.packages.emplace_back(platform, std::move(p));
  }
  return index;
}

const Package* choose(const Index& index) {
  for (std::string_view key : {kPlatform, std::string_view("any")})
    for (auto& [platform, package] : index.packages)
      if (platform == key) return &package;
  return nullptr;
}

bool valid_file_name(std::string_view file) {
  if (file.size() < 4 || file.front() == '.' || !file.ends_with(".zip")) return false;
  for (char c : file)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::optional<std::string> base64_exact(std::string_view text, std::size_t size) {
  // One byte of room beyond the wanted size tells a longer text from an exact one.
  std::string out(size + 1, '\0');
  std::size_t len = 0;
  // No ignored characters and no end pointer: the whole text must decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (len != size) return std::nullopt;
  out.resize(len);
  return out;
}

Status verify(std::string_view bytes, std::string_view sha256_lower, std::string_view signature,
              std::string_view key) {
  ensure_sodium();
  if (sha256_hex(bytes) != sha256_lower) return fail("suma kontrolna pobranego dodatku się nie zgadza");
  auto k = base64_exact(key, crypto_sign_PUBLICKEYBYTES);
  // A valid point of the main subgroup: small-order keys are refused here already.
  if (!k || crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(k->data())) != 1)
    return fail("uszkodzony klucz podpisu w programie");
  auto s = base64_exact(names::trim(signature), crypto_sign_BYTES);
  if (!s) return fail("dodatek nie ma prawidłowego podpisu");
  // libsodium refuses a non-canonical S and small-order R points and keys.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s->data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                  reinterpret_cast<const unsigned char*>(k->data())) != 0)
    return fail("podpis dodatku się nie zgadza — instalacja odrzucona");
  return {};
}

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
    zip_source_free(src);
    auto why = zip_text(&error);
    zip_error_fini(&error);
    return fail("uszkodzona paczka dodatku: " + why);
  }
  zip_error_fini(&error);
  zip_int64_t count = zip_get_num_entries(zip.za, 0);
  if (count < 0) return fail("uszkodzona paczka dodatku: " + std::string(zip_strerror(zip.za)));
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
    if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kLinkBits) == kLinkBits)
      return fail("paczka dodatku zawiera dowiązanie");
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    if (auto w = write_entry(zip.za, i, target, total); !w) return w;
  }
  return {};
}

Result<Manifest> install(shell::App& app, std::string_view id) { return install_with(app, id, net::catalogue()); }

Result<Manifest> install_with(shell::App& app, std::string_view id_view, const net::Catalogue& settings) {
  std::string id(id_view);
  if (settings.origin.empty() || settings.plugin_key.empty())
    return fail(
        "instalacja dodatków jest wyłączona w tej kompilacji (brak adresu katalogu lub klucza podpisu)");
  const auto base = net::plugins_base(settings);

  auto index_text = download_as_addon(base + id + ".json", kMaxIndex, settings);
  if (!index_text) return fail(index_text.error());
  auto index = parse_index(*index_text);
  if (!index) return fail("nieprawidłowy katalog dodatku: " + index.error());
  if (index->id != id) return fail("katalog na stronie opisuje inny dodatek");
  const Package* package = choose(*index);
  if (!package) return fail("dodatek nie jest jeszcze dostępny dla " + std::string(kPlatform));
  if (!valid_file_name(package->file)) return fail("nieprawidłowa nazwa paczki w katalogu");
  std::string sha = package->sha256;
  for (auto& c : sha)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
    return fail("nieprawidłowa suma kontrolna w katalogu");

  auto bytes = download_as_addon(base + package->file, kMaxPackage, settings);
  if (!bytes) return fail(bytes.error());
  if (auto v = verify(*bytes, sha, package->signature, settings.plugin_key); !v) return fail(v.error());

  auto r = root(app);
  if (!r) return fail("nie mogę przygotować katalogu dodatków");
  std::error_code ec;
  fs::create_directories(*r, ec);
  if (ec) return fail("nie mogę przygotować katalogu dodatków: " + ec.message());

  const fs::path staging = *r / (".new-" + id + "-" + random_suffix());
  auto discard = [&](std::string why) -> Result<Manifest> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail(std::move(why));
  };
  if (auto u = unpack(*bytes, staging); !u) return discard(u.error());
  bytes->clear();
  bytes->shrink_to_fit();
  auto checked = check(staging, id);
  if (!checked) return discard(checked.error());
  if (auto* program = std::get_if<Installed>(&*checked)) {
    fs::permissions(program->program, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return discard("nie mogę przygotować dodatku do uruchomienia: " + ec.message());
  }

  const fs::path target = *r / id;
  const fs::path backup = *r / (".old-" + id + "-" + random_suffix());
  bool had_previous = fs::exists(fs::symlink_status(target, ec));
  if (had_previous) {
    fs::rename(target, backup, ec);
    if (ec) return discard("nie mogę podmienić dodatku (może właśnie pracuje?): " + ec.message());
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    if (had_previous) fs::rename(backup, target, ignored);
    return discard("nie mogę zapisać dodatku: " + ec.message());
  }
  if (had_previous) fs::remove_all(backup, ec);

  auto again = check(target, id);
  if (!again) return fail(again.error());
  app.emit("plugins:changed", Json());
  return std::visit([](auto& c) { return c.manifest; }, *again);
}

void install_from_links(shell::App& app, std::vector<std::string> links) {
  std::thread([&app, links = std::move(links)] {
    for (auto& link : links) {
      auto id = web_install_request(link);
      auto manifest = id ? install(app, *id) : Result<Manifest>(fail(id.error()));
      if (!manifest) {
        QLOG_WARN(kLog, "odrzucono instalację dodatku ze strony: {}", manifest.error());
        continue;
      }
      QLOG_INFO(kLog, "zainstalowano dodatek ze strony: {} {} ({})", manifest->name, manifest->version,
                manifest->id);
      Json payload = Json::object();
      payload["id"] = manifest->id;
      payload["name"] = manifest->name;
      app.emit("plugins:installed", payload);
      if (manifest->id == "deconstruct") seams::deconstruct_plugin_installed(app);
    }
  }).detach();
}

}  // namespace quelp::plugins
