/*
 * Sorts addresses by parsing them with GLib, not by comparing prefixes, and passes one to the
 * desktop. Text that does not parse belongs to neither kind.
 */
#include "shell/links.hpp"

#include <gio/gio.h>

namespace quelp::shell {

bool is_web_address(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_uri_unref(uri);
  return web;
}

bool is_own_address(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool own = scheme && host && g_ascii_strcasecmp(scheme, "app") == 0 && g_ascii_strcasecmp(host, "localhost") == 0 &&
             g_uri_get_port(uri) == -1 && !g_uri_get_userinfo(uri);
  g_uri_unref(uri);
  return own;
}

Status open_in_browser(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "nieznany błąd";
    g_clear_error(&err);
    return fail(text);
  }
  return {};
}

}  // namespace quelp::shell
