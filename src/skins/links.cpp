// Skins installed from the maker's web page: a link names a package on the
// catalogue server and its SHA-256; the package is downloaded into memory,
// checked, collected like a ZIP file and installed as the active skin.
#include <curl/curl.h>

#include <thread>

#include "net/download.hpp"
#include "plugins/plugins.hpp"
#include "skins/skins.hpp"
#include "util/log.hpp"

namespace quelp::skins {

namespace {

constexpr std::string_view kUntrusted = "paczka nie pochodzi z zaufanego katalogu skórek";
constexpr std::string_view kPrefix = "/files/quelp/skins/";

std::shared_ptr<CURLU> new_url() { return std::shared_ptr<CURLU>(curl_url(), &curl_url_cleanup); }

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool parse_into(CURLU* u, std::string_view text, unsigned flags) {
  std::string t(text);
  if (t.find('\0') != std::string::npos) return false;
  return curl_url_set(u, CURLUPART_URL, t.c_str(), flags) == CURLUE_OK;
}

// The host to compare, or nothing for one that cannot be trusted at all.
std::optional<std::string> plain_host(CURLU* u) {
  auto host = part(u, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  // An encoded or international host would be read differently by different parsers.
  for (unsigned char c : *host)
    if (c >= 0x80 || c == '%') return std::nullopt;
  return ascii_lower(*host);
}

// The port a request goes to: none means 443.
std::optional<std::string> effective_port(CURLU* u) {
  auto port = part(u, CURLUPART_PORT);
  if (!port) return std::string("443");
  return port;
}

// libcurl decodes an encoded host before anyone sees it; the text still shows it.
bool raw_host_plain(std::string_view raw) {
  auto start = raw.find("://");
  if (start == std::string_view::npos) return false;
  auto authority = raw.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  for (unsigned char c : authority)
    if (c >= 0x80 || c == '%') return false;
  return true;
}

bool trusted(CURLU* u, std::string_view raw, const net::Catalogue& settings) {
  if (settings.origin.empty() || !raw_host_plain(raw)) return false;
  auto origin = new_url();
  if (!origin || !parse_into(origin.get(), settings.origin, 0)) return false;
  auto origin_host = plain_host(origin.get());
  if (part(u, CURLUPART_SCHEME) != "https") return false;
  auto host = plain_host(u);
  if (!host || !origin_host || *host != *origin_host) return false;
  if (effective_port(u) != effective_port(origin.get())) return false;
  auto path = part(u, CURLUPART_PATH);
  if (!path || path->size() < 19 || !path->starts_with(kPrefix) || !path->ends_with(".zip")) return false;
  // Dot segments written encoded are resolved by browsers but not by libcurl.
  if (ascii_lower(*path).find("%2e") != std::string::npos) return false;
  if (auto user = part(u, CURLUPART_USER); user && !user->empty()) return false;
  if (auto pass = part(u, CURLUPART_PASSWORD); pass && !pass->empty()) return false;
  // A bare '?' or '#' counts as present; libcurl drops them, so look at the text.
  if (part(u, CURLUPART_QUERY) || raw.find('?') != std::string_view::npos) return false;
  if (part(u, CURLUPART_FRAGMENT) || raw.find('#') != std::string_view::npos) return false;
  // The transfer uses exactly this, with the host as compared and no default port.
  curl_url_set(u, CURLUPART_HOST, host->c_str(), 0);
  curl_url_set(u, CURLUPART_PORT, effective_port(u) == "443" ? nullptr : effective_port(u)->c_str(), 0);
  return true;
}

}  // namespace

Result<InstallRequest> web_install_request(std::string_view link) {
  return web_install_request_with(link, net::catalogue());
}

Result<InstallRequest> web_install_request_with(std::string_view link, const net::Catalogue& settings) {
  auto u = new_url();
  if (!u || !parse_into(u.get(), link, CURLU_NON_SUPPORT_SCHEME)) return fail("nieprawidłowy link Quelp");
  if (part(u.get(), CURLUPART_SCHEME) != "quelp" || part(u.get(), CURLUPART_HOST) != "skin" ||
      part(u.get(), CURLUPART_PATH) != "/install")
    return fail("nieznane polecenie w linku Quelp");
  std::optional<std::string> url, sha;
  if (auto query = part(u.get(), CURLUPART_QUERY)) {
    std::string_view q = *query;
    for (;;) {
      auto amp = q.find('&');
      auto pair = q.substr(0, amp);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        auto key = plugins::form_decode(pair.substr(0, eq));
        auto value = [&] { return eq == std::string_view::npos ? std::string() : plugins::form_decode(pair.substr(eq + 1)); };
        if (key == "url" && !url) url = value();
        else if (key == "sha256" && !sha) sha = value();
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  if (!url) return fail("link nie zawiera adresu paczki");
  auto package = new_url();
  if (!package || !parse_into(package.get(), *url, CURLU_NON_SUPPORT_SCHEME)) return fail("nieprawidłowy adres paczki");
  if (!trusted(package.get(), *url, settings)) return fail(std::string(kUntrusted));
  if (!sha) return fail("link nie zawiera sumy kontrolnej");
  std::string digest = ascii_lower(*sha);
  if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
    return fail("nieprawidłowa suma kontrolna paczki");
  InstallRequest r;
  r.address = part(package.get(), CURLUPART_URL).value_or("");
  r.url = std::move(package);
  r.sha256 = std::move(digest);
  return r;
}

Result<SkinFiles> download_files(const InstallRequest& request, const net::Catalogue& catalogue) {
  net::Catalogue settings = catalogue;
  settings.timeout_s = 20;
  settings.connect_timeout_s = std::min(settings.connect_timeout_s, 20L);
  auto body = net::download(request.url.get(), MAX_SKIN_TOTAL, settings);
  if (!body) {
    if (body.error().kind == net::DownloadError::TooLarge) return fail("paczka ze skórką jest za duża");
    return fail("nie mogę pobrać skórki: " + body.error().detail);
  }
  if (plugins::sha256_hex(*body) != request.sha256) return fail("suma kontrolna pobranej skórki się nie zgadza");
  return from_zip_reader(*body);
}

void install_from_links(shell::App& app, std::vector<std::string> links) {
  std::thread([&app, links = std::move(links)] {
    for (auto& link : links) {
      auto request = web_install_request(link);
      auto files = request ? download_files(*request, net::catalogue()) : Result<SkinFiles>(fail(request.error()));
      auto info = files ? install_files(app, *files, true) : Result<SkinInfo>(fail(files.error()));
      if (!info) {
        QLOG_WARN(kLog, "odrzucono instalację skórki ze strony: {}", info.error());
        continue;
      }
      QLOG_INFO(kLog, "zainstalowano skórkę ze strony: {} ({})", info->name, info->id);
    }
  }).detach();
}

}  // namespace quelp::skins
