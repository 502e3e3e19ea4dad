/*
 * Makes the program the desktop's handler for its own URL scheme and passes such links from a
 * command line to the installers. Registration writes a desktop entry naming the executable, then
 * has GIO make that entry the default. On a start, links_in picks the links out of the arguments
 * and normalises them; open_links then splits them by prefix and hands over each group that is not
 * empty. No state is kept between calls.
 */
#include "deeplinks.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "startup_seams.hpp"
#include "state/save.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"

namespace quelp::deeplinks {
namespace {

// Far more than our own entry ever holds.
constexpr std::uint64_t kEntryLimit = 64 * 1024;

// Quotes the program path for the Exec key, so that a path with a space stays one argument.
// Characters that keep a meaning inside double quotes get a backslash: a$b becomes "a\$b".
std::string desktop_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<std::string> parse_url(const std::string& text) {
  GError* err = nullptr;
  // ENCODED keeps percent-escapes as they came, so a %2F in a path does not turn into a separator.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &err);
  if (!uri) {
    g_clear_error(&err);
    return std::nullopt;
  }
  gchar* s = g_uri_to_string(uri);
  std::string out = s ? s : text;
  g_free(s);
  g_uri_unref(uri);
  return out;
}

}  // namespace

Status register_scheme(const shell::Dirs& dirs, const std::string& exe) {
  namespace fs = std::filesystem;
  const std::string id = std::string(shell::kIdentifier) + ".desktop";
  fs::path apps = fs::path(g_get_user_data_dir()) / "applications";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return fail("nie mogę utworzyć " + apps.string() + ": " + ec.message());
  fs::path file = apps / id;
  std::string text = "[Desktop Entry]\nType=Application\nName=Quelp\nExec=" + desktop_quote(exe) +
                     " %u\nTerminal=false\nNoDisplay=false\nCategories=AudioVideo;Audio;Player;\n"
                     "MimeType=x-scheme-handler/" + shell::kScheme + ";\n";
  // Written whole or not at all: a full disk must not leave a cut entry behind,
  // and its error is the write's, not a later read's.
  if (files::read_small_file(file, kEntryLimit) != text)
    if (auto st = state::write_atomically(file, text, false); !st)
      return fail("nie mogę zapisać " + file.string() + ": " + st.error());
  // Reached even when the entry was already up to date, since another program may have become the
  // default meanwhile.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return fail("nie mogę odczytać " + file.string());
  GError* err = nullptr;
  std::string type = std::string("x-scheme-handler/") + shell::kScheme;
  gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &err);
  g_object_unref(info);
  if (!ok) {
    std::string e = err ? err->message : "?";
    g_clear_error(&err);
    return fail("nie mogę zarejestrować schematu " + std::string(shell::kScheme) + ": " + e);
  }
  (void)dirs;
  return {};
}

std::vector<std::string> links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const std::string prefix = std::string(shell::kScheme) + "://";
  // Starts at 1 because the first argument is by convention the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with(prefix)) continue;
    if (auto url = parse_url(args[i])) out.push_back(*url);
  }
  return out;
}

Split split_links(const std::vector<std::string>& links) {
  Split out;
  for (auto& l : links) (l.starts_with("quelp://plugin/") ? out.plugins : out.skins).push_back(l);
  return out;
}

void open_links(shell::App& app, const std::vector<std::string>& links) {
  auto split = split_links(links);
  if (!split.plugins.empty()) seams::install_plugins_from_links(app, split.plugins);
  if (!split.skins.empty()) seams::install_skins_from_links(app, split.skins);
}

}  // namespace quelp::deeplinks
