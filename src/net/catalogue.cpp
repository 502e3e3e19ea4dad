/*
 * Builds the server settings once from compile-time constants, lays environment values over them
 * in test builds, and hands each caller the same constant object.
 */
#include "net/catalogue.hpp"

#include <cstdlib>

#include "net/catalogue_config.hpp"

namespace quelp::net {
namespace {

std::string without_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Catalogue load() {
  Catalogue c;
  c.origin = QUELP_BUILD_CATALOGUE_ORIGIN;
  c.plugin_key = QUELP_BUILD_PLUGIN_PUBKEY;
#if QUELP_TEST_CATALOGUE_ENV
  if (const char* v = std::getenv("QUELP_TEST_CATALOGUE_ORIGIN")) c.origin = v;
  if (const char* v = std::getenv("QUELP_TEST_PLUGIN_PUBKEY")) c.plugin_key = v;
  if (const char* v = std::getenv("QUELP_TEST_CA_FILE")) c.ca_file = v;
#endif
  c.origin = without_slash(c.origin);
  return c;
}

}  // namespace

const Catalogue& catalogue() {
  static const Catalogue c = load();
  return c;
}

std::string plugins_base(const Catalogue& c) { return c.origin + "/files/quelp/plugins/"; }

}  // namespace quelp::net
