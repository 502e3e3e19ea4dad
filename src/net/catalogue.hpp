// The maker's catalogue server and the add-on signing key, fixed when the program
// is built (shared by the add-on and skin installers).
//
// Both are empty unless the build sets them; an installer then refuses before any
// request. Only a build configured for the test suite lets the environment
// replace them (QUELP_TEST_CATALOGUE_ORIGIN, QUELP_TEST_PLUGIN_PUBKEY,
// QUELP_TEST_CA_FILE), so that tests can point at a local server with keys made
// per run. Any thread; read once.
#pragma once

#include <string>

namespace quelp::net {

struct Catalogue {
  std::string origin;      // "https://host[:port]", no trailing '/'
  std::string plugin_key;  // Ed25519 public key, 44 characters of standard base64
  std::string ca_file;     // extra trust anchor (test builds only); empty: the system's
  long timeout_s = 60;     // whole request
  long connect_timeout_s = 15;
};

const Catalogue& catalogue();

// origin + "/files/quelp/plugins/"
std::string plugins_base(const Catalogue& c);

}  // namespace quelp::net
