/*
 * Turns a link name or a file path into a URI and hands it to the desktop's default program. Links
 * are looked up in a fixed table, while a path is cut down to its folder as text and checked on
 * disk before anything starts. Both routes end in the same launcher, whose error text is wrapped
 * in a message for the user.
 */
#include "about/about.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include "util/file_names.hpp"

#ifndef QUELP_SITE_URL
#error "the maker's addresses come from the build (see CMakeLists.txt)"
#endif

namespace quelp::about {
namespace {

struct Link {
  std::string_view target, pl, en;
};

// The first two rows repeat one address because it does not depend on the language. The views
// point at string literals, so they stay valid for the whole run.
constexpr Link kLinks[] = {
    {"site", QUELP_SITE_URL, QUELP_SITE_URL},
    {"email", "mailto:" QUELP_CONTACT_EMAIL, "mailto:" QUELP_CONTACT_EMAIL},
    {"terms", QUELP_TERMS_URL_PL, QUELP_TERMS_URL_EN},
    {"privacy", QUELP_PRIVACY_URL_PL, QUELP_PRIVACY_URL_EN},
    {"skins", QUELP_SKINS_URL_PL, QUELP_SKINS_URL_EN},
    {"visuals", QUELP_VISUALS_URL_PL, QUELP_VISUALS_URL_EN},
    {"addons", QUELP_ADDONS_URL_PL, QUELP_ADDONS_URL_EN},
};

// Hands `uri` to the default program; the error is GIO's text.
Status launch(const std::string& uri) {
  GAppLaunchContext* ctx = nullptr;
  // With a display, the desktop can show that the program is starting.
  if (GdkDisplay* d = gdk_display_get_default()) ctx = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(d));
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), ctx, &err);
  if (ctx) g_object_unref(ctx);
  if (ok) return {};
  // The message is copied before the GError that owns it is freed.
  std::string text = err ? err->message : "nieznany błąd";
  g_clear_error(&err);
  return fail(text);
}

}  // namespace

// No language, or one other than exactly "en", gives the Polish address; "EN" does too.
std::optional<std::string> address(std::string_view target, std::optional<std::string_view> lang) {
  bool english = lang && *lang == "en";
  for (const auto& l : kLinks)
    if (l.target == target) return std::string(english ? l.en : l.pl);
  return std::nullopt;
}

std::optional<std::string> parent_of(std::string_view path) {
  // Trailing separators name the same entry ("/music/" is "/music").
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto cut = path.rfind('/');
  // A bare name gives an empty string, which callers can tell from the root's nullopt.
  if (cut == std::string_view::npos) return std::string();
  // Doubled separators go too: "/music//a.mp3" is cut to "/music/" and then to "/music". For
  // "/a.mp3" the cut leaves nothing, which stands for the root.
  std::string_view parent = path.substr(0, cut);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

Status open_link(std::string_view target, std::optional<std::string_view> lang) {
  auto uri = address(target, lang);
  if (!uri) return fail("nieznany odnośnik");
  if (auto st = launch(*uri); !st) return fail(fmt::format("nie mogę otworzyć odnośnika: {}", st.error()));
  return {};
}

Status reveal(std::string_view path) {
  auto parent = parent_of(path);
  if (!parent) return fail("plik nie ma katalogu nadrzędnego");
  auto cannot = [](std::string_view why) { return fail(fmt::format("nie mogę otworzyć katalogu: {}", why)); };
  if (parent->empty()) return cannot("ścieżka nie ma części katalogu");
  GFile* dir = g_file_new_for_path(parent->c_str());
  // Links are followed here, so a link to a folder counts as a folder.
  GFileType type = g_file_query_file_type(dir, G_FILE_QUERY_INFO_NONE, nullptr);
  gchar* uri = g_file_get_uri(dir);
  std::string text = uri ? uri : "";
  g_free(uri);
  g_object_unref(dir);
  // Used only in messages; the URI was built from the unchanged path.
  const std::string shown = names::shown_path(*parent);
  if (type == G_FILE_TYPE_UNKNOWN) return cannot(fmt::format("{} nie istnieje", shown));
  if (type != G_FILE_TYPE_DIRECTORY) return cannot(fmt::format("{} nie jest katalogiem", shown));
  if (auto st = launch(text); !st) return cannot(st.error());
  return {};
}

}  // namespace quelp::about
