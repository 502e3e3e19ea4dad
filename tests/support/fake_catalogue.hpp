// The fake catalogue of tools/ for one test suite: real HTTPS on 127.0.0.1 with a
// certificate made for this run, serving the files of a temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/app_fixture.hpp"
#include "support/fake_server.hpp"

namespace quelp::testing {

struct FakeCatalogue {
  // The catalogue's folder of packages this suite publishes into ("plugins", "skins").
  explicit FakeCatalogue(std::string kind) : kind(std::move(kind)) {}

  FakeServer process;
  std::string kind;
  std::filesystem::path dir;
  int port = 0;
  std::string ca;

  void start() {
    dir = make_temp_dir(("catalogue-" + kind).c_str());
    process.start("fake_catalogue.py", {"serve", "--root", dir.string()});
    port = process.port();
    ca = process.info.value("ca", "");
  }
  void stop() {
    process.stop();
    std::filesystem::remove_all(dir);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::filesystem::path files_dir() const { return dir / "www/files/quelp" / kind; }
  void put(const std::string& name, std::string_view bytes) const { write_text(files_dir() / name, bytes); }
  // Rules for the next requests (status, redirect, truncate, stall… by path).
  void script(const Json& rules) const { write_text(dir / "script.json", rules.dump()); }
  std::string log() const { return read_text(dir / "requests.log"); }
  void clear_log() const { std::filesystem::remove(dir / "requests.log"); }
};

}  // namespace quelp::testing
