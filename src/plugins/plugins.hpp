// Add-ons: the registry of installed add-ons (one folder per add-on under the data
// directory's "plugins" folder, each with its plugin.json) and their installation
// from the maker's catalogue, signed with the build's key.
//
// The registry keeps nothing in memory: every question reads the disk again. All
// of it is blocking file-system or network work: run it on the blocking pool, the
// link-install thread or a worker of stem separation, never on the GUI thread. No
// locks are taken; installation swaps folders by two renames, so a reader sees the
// old folder, the new one or briefly none. Log target "quelp_lib::plugins".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "net/catalogue.hpp"
#include "quelp_shared/json.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace quelp::plugins {

using Json = json::Json;

inline constexpr const char* kLog = "quelp_lib::plugins";
// The platform key of this build.
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::uint64_t kMaxVisuals = 8u << 20;  // visuals.json, exactly this is accepted

enum class Kind { Program, Visuals };

// plugin.json
struct Manifest {
  std::string id, name, version;
  std::uint32_t api = 0;
  std::string platform;
  Kind kind = Kind::Program;
  std::string executable;
};

// A compatible program add-on and the full path of its program.
struct Installed {
  Manifest manifest;
  std::filesystem::path program;
};

struct VisualsChecked {
  Manifest manifest;
};
using Checked = std::variant<Installed, VisualsChecked>;

// 1 to 64 bytes of a-z, 0-9 and '-'.
bool valid_id(std::string_view id);

// The data directory's "plugins" folder; nothing when the data directory is
// unknown. Creates nothing.
std::optional<std::filesystem::path> root(shell::App& app);

// plugin.json of the JSON text (the whole text must be one object).
Result<Manifest> parse_manifest(std::string_view text);
Result<Manifest> read_manifest(const std::filesystem::path& folder);
// visuals.json with `version` set to the manifest's.
Result<Json> read_visuals(const std::filesystem::path& folder, const Manifest& manifest);
// The compatibility check every add-on passes before use or swap-in.
Result<Checked> check(const std::filesystem::path& folder, std::string_view expected_id);

// The compatible program add-on of `id`, or nothing (an incompatible one is logged).
std::optional<Installed> installed(shell::App& app, std::string_view id);
// Uninstalls `id` (a missing add-on counts as removed) and emits "plugins:changed".
Status remove(shell::App& app, std::string_view id);
// The documents of the compatible visual packs, in listing order.
Json visual_packs(shell::App& app);

// ---- installation from the catalogue ----

inline constexpr std::uint64_t kMaxIndex = 65536;
inline constexpr std::uint64_t kMaxPackage = 64u << 20;
inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::uint64_t kMaxUnpacked = 160u << 20;

// The add-on id of an install link "quelp://plugin/install?id=...".
Result<std::string> web_install_request(std::string_view link);

// The form decoding of one query key or value: '+' is a space, %XX a byte
// (a '%' without two hex digits stays as it is).
std::string form_decode(std::string_view text);

struct Package {
  std::string file, sha256, signature;
};
struct Index {
  std::string id;
  std::vector<std::pair<std::string, Package>> packages;  // platform key -> package
};
// The catalogue file (the whole body one JSON object); error: the reader's description.
std::expected<Index, std::string> parse_index(std::string_view text);
// The package for this build: "linux-x86_64", else "any".
const Package* choose(const Index& index);
// Package file names: [A-Za-z0-9._-], not starting with '.', at least 4 bytes, ending ".zip".
bool valid_file_name(std::string_view file);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);
// Standard padded base64, strictly: no ignored characters, canonical padding and
// trailing bits. Nothing unless the text decodes whole to exactly `size` bytes.
std::optional<std::string> base64_exact(std::string_view text, std::size_t size);
// Digest, build key, signature and the strict Ed25519 check, with their messages.
Status verify(std::string_view bytes, std::string_view sha256_lower, std::string_view signature,
              std::string_view key);

// Unpacks the ZIP in `bytes` into `staging` (created by its first entry) under the
// entry, size, name and link rules; files get mode 0666 before the umask.
// On failure the caller removes the staging folder.
Status unpack(std::string_view bytes, const std::filesystem::path& staging);

// Downloads, verifies, unpacks, checks and swaps in the add-on `id`; emits
// "plugins:changed". `install_with` takes the catalogue settings explicitly.
Result<Manifest> install(shell::App& app, std::string_view id);
Result<Manifest> install_with(shell::App& app, std::string_view id, const net::Catalogue& settings);

// Installs the add-ons of the links, one after the other, on one new thread, and
// returns at once; each success emits "plugins:installed" {id, name}, once the
// main page has reported ready (where the application keeps a `state::Dock`).
void install_from_links(shell::App& app, std::vector<std::string> links);

// Fills `visual_packs` and `plugin_remove`.
void register_commands(ipc::Registry& registry);

}  // namespace quelp::plugins
