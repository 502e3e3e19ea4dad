/*
 * Fetches an add-on's catalogue file, picks a package, proves its bytes by digest and signature
 * and swaps the unpacked folder into place. A link is first reduced to an id and then takes the
 * same path as a direct install. The order matters: nothing is unpacked before verify succeeds,
 * and the folder in use is not touched until the staged copy has passed check. Links are worked
 * through on a detached thread, which reports by log and events.
 */
#include <curl/curl.h>
#include <sodium.h>

#include <memory>
#include <thread>

#include "net/download.hpp"
#include "plugins/plugins.hpp"
#include "startup_seams.hpp"
#include "state/dock.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::plugins {
namespace fs = std::filesystem;

namespace {

// How long a notice waits for the main page: far more than a start takes on a busy machine.
constexpr std::chrono::seconds kPageWait{180};

// Owns one libcurl URL handle. The handle is null when its allocation fails, so
// web_install_request tests it before use; the cleanup call accepts null.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    // A part the URL lacks is an error code here and becomes nullopt, which compares unequal to
    // any text.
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
  // A static local is initialised once even when several threads arrive together, so later calls
  // cost nothing.
  static const int ready = sodium_init();
  (void)ready;
}

std::string random_suffix() {
  ensure_sodium();
  // Eight hex digits and the closing zero fill the nine bytes exactly.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", randombytes_random());
  return buf;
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
      // In "a%20b" the digits give 2 * 16 + 0 = 32, a space. "%4" ends too early for the bounds
      // test and stays as it is. Decoded bytes are not read again, so "%2541" becomes "%41" and
      // not "A".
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
  // c_str() would end at an inner zero byte and hide the rest of the link, so such a link is
  // refused. The flag is needed because libcurl does not know the "quelp" scheme.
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
    // The first pair whose decoded key is "id" wins. For "x=1&id=abc" the first round drops "x=1&"
    // and the second yields "abc". A bare "id" without '=' gives an empty id, which also ends the
    // search and then fails valid_id.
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
  // The test runs on the decoded text, so an escaped slash or dot cannot reach the URL or folder
  // names built from the id.
  if (!valid_id(*id)) return fail("nieprawidłowa nazwa dodatku");
  return *id;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits a byte and a closing zero: 32 * 2 + 1 = 65.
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
  // For a wanted size of 32, a text of 33 bytes fills the buffer and is refused here, as is a
  // shorter one. Anything longer already failed in the decoder for lack of room.
  if (len != size) return std::nullopt;
  out.resize(len);
  return out;
}

Status verify(std::string_view bytes, std::string_view sha256_lower, std::string_view signature,
              std::string_view key) {
  // The digest is compared as text, so the caller must pass it in lower case. The signature covers
  // the package bytes and not the catalogue file, which is why the unpacked manifest is still
  // checked against the wanted id.
  ensure_sodium();
  if (sha256_hex(bytes) != sha256_lower) return fail("suma kontrolna pobranego dodatku się nie zgadza");
  auto k = base64_exact(key, crypto_sign_PUBLICKEYBYTES);
  // A valid point of the main subgroup: small-order keys are refused here already.
  if (!k || crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(k->data())) != 1)
    return fail("uszkodzony klucz podpisu w programie");
  // White space around the signature is tolerated, but the build's key above must match exactly.
  auto s = base64_exact(names::trim(signature), crypto_sign_BYTES);
  if (!s) return fail("dodatek nie ma prawidłowego podpisu");
  // libsodium refuses a non-canonical S and small-order R points and keys.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s->data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                  reinterpret_cast<const unsigned char*>(k->data())) != 0)
    return fail("podpis dodatku się nie zgadza — instalacja odrzucona");
  return {};
}

Result<Manifest> install(shell::App& app, std::string_view id) { return install_with(app, id, net::catalogue()); }

// The id enters the URL and the folder names as given, so callers must pass one that valid_id
// accepts.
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
  // The catalogue may write the digest in either case; verify compares it with lower-case output.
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

  // Staging lies beside the target, so the later rename stays within one folder and need not copy.
  // Its leading dot fails valid_id, which keeps visual_packs from listing a half-written or
  // left-over folder.
  const fs::path staging = *r / (".new-" + id + "-" + random_suffix());
  auto discard = [&](std::string why) -> Result<Manifest> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail(std::move(why));
  };
  if (auto u = unpack(*bytes, staging); !u) return discard(u.error());
  // unpack read straight from this buffer and has closed the archive by now, so up to 64 MiB can
  // be released before the remaining steps.
  bytes->clear();
  bytes->shrink_to_fit();
  auto checked = check(staging, id);
  if (!checked) return discard(checked.error());
  // Unpacked files are created with mode 0666 and so have no execute bit. Visual packs have
  // nothing to run and skip this step.
  if (auto* program = std::get_if<Installed>(&*checked)) {
    fs::permissions(program->program, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return discard("nie mogę przygotować dodatku do uruchomienia: " + ec.message());
  }

  const fs::path target = *r / id;
  const fs::path backup = *r / (".old-" + id + "-" + random_suffix());
  // symlink_status does not follow links, so even a dangling link at the target counts as present
  // and is moved aside.
  bool had_previous = fs::exists(fs::symlink_status(target, ec));
  if (had_previous) {
    fs::rename(target, backup, ec);
    if (ec) return discard("nie mogę podmienić dodatku (może właśnie pracuje?): " + ec.message());
  }
  // If this rename fails, the earlier folder is moved back from its backup name before the staging
  // folder is discarded.
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    if (had_previous) fs::rename(backup, target, ignored);
    return discard("nie mogę zapisać dodatku: " + ec.message());
  }
  // The new folder is already in place, so a failure to delete the backup does not fail the
  // installation.
  if (had_previous) fs::remove_all(backup, ec);

  // The returned manifest is read from the final folder; the path found by the first check pointed
  // into staging, which has been renamed.
  auto again = check(target, id);
  if (!again) return fail(again.error());
  app.emit("plugins:changed", Json());
  return std::visit([](auto& c) { return c.manifest; }, *again);
}

// The detached thread owns the links but only refers to `app`, which must outlive it.
void install_from_links(shell::App& app, std::vector<std::string> links) {
  std::thread([&app, links = std::move(links)] {
    // A link the program was started with is often installed before the main page
    // listens, and an event no page hears is lost: the notice waits for the page.
    // A page that never reports ready is waited for once and costs only the notices.
    bool wait_for_page = app.try_state<state::Dock>() != nullptr;
    // A refused link is logged and the loop goes on, so one bad link does not stop those after it.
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
      // Clearing the flag after one timeout keeps three links from costing 3 * 180 seconds. The
      // event is emitted even then.
      if (wait_for_page && !state::wait_page_loaded(app, "main", kPageWait)) {
        QLOG_WARN(kLog, "okno główne nie zgłosiło gotowości: powiadomienie o dodatku może przepaść");
        wait_for_page = false;
      }
      app.emit("plugins:installed", payload);
      if (manifest->id == "deconstruct") seams::deconstruct_plugin_installed(app);
    }
  }).detach();
}

}  // namespace quelp::plugins
