// Skins: the skins folder in the configuration directory (one folder per skin with
// its skin.json and images), the built-in classic look, the active skin and its
// window glass, installation from folders, ZIP packages and install links.
//
// The store keeps nothing in memory: every list or load reads the disk again, so
// all of it is blocking file work (blocking pool, the link-install thread or the
// start-up restore), never the GUI thread. The only state is `Skins`: the active
// id and the glass of the last broadcast skin, each behind its own mutex, held
// only for a copy. Log target "quelp_lib::skins".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "net/catalogue.hpp"
#include "quelp_shared/json.hpp"
#include "shell/app.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

typedef struct Curl_URL CURLU;

namespace quelp::skins {

using Json = json::Json;
namespace fs = std::filesystem;

inline constexpr const char* kLog = "quelp_lib::skins";
inline constexpr const char* kClassic = "builtin:classic";

struct BuiltinSkin {
  const char* name;
  const char* text;  // skin.json
};
extern const std::array<BuiltinSkin, 1> BUILTIN_SKINS;

extern const std::array<const char*, 12> IMAGE_SLOTS;

inline constexpr std::uint64_t MAX_SKIN_IMAGE = 4194304;
inline constexpr std::uint64_t MAX_SKIN_JSON = 262144;
inline constexpr std::size_t MAX_SKIN_FILES = 32;
inline constexpr std::uint64_t MAX_SKIN_TOTAL = 20971520;

using TokenMap = std::map<std::string, std::string>;

struct GlassFile {
  std::optional<std::string> effect, tint;
  bool dark = true;
  TokenMap tokens;
};

// skin.json
struct SkinFile {
  std::string name, author;
  TokenMap tokens;
  std::map<std::string, std::string> images;  // slot -> file name
  std::optional<GlassFile> glass;
};

// What the window shell receives for a skin with a glass block.
struct WindowGlass {
  std::array<std::string, 2> effects;  // hudWindow|popover, micaDark|micaLight|blur
  std::string state = "active";
  double radius = 0;
  std::optional<std::array<std::uint8_t, 4>> colour;  // r, g, b, a
  bool operator==(const WindowGlass&) const = default;
};

struct SkinInfo {
  std::string id, name, author;
  bool builtin = false;
};
Json to_json(const SkinInfo& info);

// A resolved skin as the pages receive it.
struct Skin {
  std::string id, name;
  TokenMap tokens;
  std::map<std::string, std::string> images;  // slot -> data URL
  std::optional<TokenMap> glass;
  std::optional<WindowGlass> window_glass;  // present exactly when `glass` is
};
Json to_json(const Skin& skin);

// ---- the store ----

// The skins folder (created, README.txt ensured); nothing when unavailable.
std::optional<fs::path> user_dir(shell::App& app);
std::optional<fs::path> user_dir_in(const std::optional<fs::path>& config_dir);
// The guide written into the skins folder, built once from the pages' token table.
const std::string& readme_text();

std::optional<SkinFile> parse(std::string_view text);
// The same with the reader's error, for callers that show it.
Result<SkinFile> parse_detailed(std::string_view text);
// Keeps the pairs a page may receive: names of [a-z0-9-]{1,40}, values of at most
// 600 bytes without ; { } < > \ @ and without url( or image-set( in any case.
TokenMap clean(const TokenMap& tokens);
bool is_image(std::string_view file_name);
// "image/png" and so on; nothing for other extensions.
std::optional<std::string> media_type(std::string_view file_name);
WindowGlass window_glass(const GlassFile& glass);
double glass_radius(const TokenMap& raw_glass_tokens);
std::optional<std::array<std::uint8_t, 4>> glass_colour(std::string_view tint);

std::vector<std::pair<SkinInfo, std::optional<fs::path>>> all(shell::App& app);
std::optional<Skin> load(shell::App& app, std::string_view id);

// ---- active skin and glass ----

class Skins {
 public:
  void set_active(std::string id);
  std::string active_id();
  void store_glass(std::optional<WindowGlass> glass);
  std::optional<WindowGlass> stored_glass();
  // For tests of the poisoned paths.
  Guarded<std::string>& active_guard() { return active_; }
  Guarded<std::optional<WindowGlass>>& glass_guard() { return glass_; }

 private:
  Guarded<std::string> active_{kClassic};
  Guarded<std::optional<WindowGlass>> glass_;
};

// The windows and their effects as the skins see them; the real one is the shell,
// tests put a recorder in its place.
struct GlassShell {
  virtual ~GlassShell() = default;
  virtual std::vector<std::shared_ptr<shell::Window>> windows(shell::App& app);
  // Nothing clears the effects.
  virtual Status set_effects(shell::Window& window, const std::optional<WindowGlass>& glass);
};
void set_glass_shell(std::shared_ptr<GlassShell> shell);  // nullptr: the real one

Skin active(shell::App& app);
void broadcast(shell::App& app, const Skin& skin);
void glass_window(shell::App& app, shell::Window& window);
// Makes a loaded skin active the way `skin_set` does: set, broadcast, save soon.
void activate(shell::App& app, const Skin& skin);

// ---- installation ----

// (file name, bytes); exactly one `skin.json`, the rest images.
using SkinFiles = std::vector<std::pair<std::string, std::string>>;

struct Listed {
  std::string path;  // '/'-separated
  std::uint64_t size = 0;
};
// Reads one listed entry (by its position in the listing) at most `limit` bytes.
using ReadEntry = std::function<Result<std::string>(std::size_t index, std::uint64_t limit)>;
// Chooses skin.json and the images beside it and applies the package limits.
Result<SkinFiles> gather(const std::vector<Listed>& listing, const ReadEntry& read);

Result<SkinFiles> from_folder(const fs::path& folder);
Result<SkinFiles> from_zip(const fs::path& file);
// The same reading over a package in memory (the bytes must outlive the call).
Result<SkinFiles> from_zip_reader(std::string_view bytes);

std::string folder_name(std::string_view name);
Result<SkinInfo> install_files(shell::App& app, const SkinFiles& files, bool activate);

// ---- links ----

struct InstallRequest {
  std::shared_ptr<CURLU> url;  // the parsed package address, handed to the transfer
  std::string address;         // its text
  std::string sha256;          // lower case
};
Result<InstallRequest> web_install_request(std::string_view link);
Result<InstallRequest> web_install_request_with(std::string_view link, const net::Catalogue& settings);
Result<SkinFiles> download_files(const InstallRequest& request, const net::Catalogue& settings);
// One thread per call; installs the links one after the other, activating each.
void install_from_links(shell::App& app, std::vector<std::string> links);

void register_commands(ipc::Registry& registry);

}  // namespace quelp::skins
