// Skin folders, packages and a recording window shell made by the tests themselves.
#pragma once

#include <mutex>

#include "plugins/plugin_fixtures.hpp"
#include "shell/window.hpp"
#include "skins/skins.hpp"
#include "support/app_fixture.hpp"

namespace quelp::testing {

namespace fs = std::filesystem;

// The shared application with a skins state object and an empty skins folder.
inline TestApp& skins_app() {
  auto& t = test_app();
  if (!t.app->try_state<skins::Skins>()) t.app->manage(std::make_shared<skins::Skins>());
  return t;
}

inline fs::path skins_dir(TestApp& t) { return t.app->dirs().config / "skins"; }

inline void reset_skins(TestApp& t) {
  fs::remove_all(skins_dir(t));
  t.app->state<skins::Skins>().set_active(skins::kClassic);
  t.app->state<skins::Skins>().store_glass(std::nullopt);
}

inline void put_skin(TestApp& t, const std::string& folder, const std::string& json,
                     const std::vector<std::pair<std::string, std::string>>& files = {}) {
  write_text(skins_dir(t) / folder / "skin.json", json);
  for (auto& [name, bytes] : files) write_text(skins_dir(t) / folder / name, bytes);
}

// Windows with no widgets and a log of every effects call.
struct RecordingShell : skins::GlassShell {
  explicit RecordingShell(shell::App& app, std::vector<std::string> labels) {
    for (auto& l : labels) {
      shell::WindowConfig c;
      c.label = l;
      list.push_back(std::make_shared<shell::Window>(app, c));
    }
  }
  std::vector<std::shared_ptr<shell::Window>> windows(shell::App&) override { return list; }
  Status set_effects(shell::Window& w, const std::optional<skins::WindowGlass>& glass) override {
    std::lock_guard l(m);
    calls.emplace_back(w.label(), glass);
    return {};
  }
  std::vector<std::pair<std::string, std::optional<skins::WindowGlass>>> take() {
    std::lock_guard l(m);
    return std::exchange(calls, {});
  }
  std::vector<std::shared_ptr<shell::Window>> list;
  std::mutex m;
  std::vector<std::pair<std::string, std::optional<skins::WindowGlass>>> calls;
};

// Rewrites the uncompressed size of every entry (local and central headers) of a
// ZIP made by make_zip, so that the archive lies about what it holds.
inline std::string with_declared_sizes(std::string zip, std::uint32_t size) {
  auto u16 = [&](std::size_t at) { return std::uint32_t((unsigned char)zip[at]) | (unsigned char)zip[at + 1] << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = char((v >> (8 * i)) & 0xff);
  };
  std::size_t eocd = zip.size() - 22;
  if (u32(eocd) != 0x06054b50) throw std::runtime_error("unexpected ZIP layout");
  std::size_t count = u16(eocd + 10), at = u32(eocd + 16);
  for (std::size_t i = 0; i < count; ++i) {
    if (u32(at) != 0x02014b50) throw std::runtime_error("bad central header");
    std::size_t local = u32(at + 42);
    put32(at + 24, size);
    put32(local + 22, size);
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return zip;
}

inline std::string skin_json(const std::string& name, const std::string& extra = "") {
  return "{\"name\": \"" + name + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
}

}  // namespace quelp::testing
