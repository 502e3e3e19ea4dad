/*
 * Answers questions about the add-on folders on disk and deletes them. An id must pass valid_id
 * before it becomes a folder name; the folder's manifest then goes through check, which decides
 * between a program with its full path and a visual pack. Installation uses the same check on the
 * staged folder and again after the swap. Lookups turn an incompatible add-on into a log line and
 * leave it out, while removal returns its error to the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "plugins/plugins.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"

namespace quelp::plugins {
namespace fs = std::filesystem;

namespace {

// Judges the text alone, without touching the disk. A leading '/' must be refused because joining
// an absolute path to the folder would replace the folder. "bin/../x" fails on its second part;
// "./run" fails, yet "bin/./run" passes, since '.' is refused only as the first part.
bool plain_executable(std::string_view exe) {
  if (exe.empty() || exe.front() == '/') return false;
  std::size_t start = 0;
  bool first = true;
  // In "bin/run" the parts start at 0 and 4, then start becomes 8 and exceeds the size 7. Equality
  // is let in so that a trailing '/' yields one last empty part, which is accepted.
  while (start <= exe.size()) {
    std::size_t end = exe.find('/', start);
    if (end == std::string_view::npos) end = exe.size();
    auto part = exe.substr(start, end - start);
    if (part == "..") return false;
    if (first && part == ".") return false;
    first = false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// An empty id must fail: joined to the root it would name the root itself, and remove would delete
// every add-on. With no '.' or '/' allowed, an id is always a single folder name below the root.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::optional<fs::path> root(shell::App& app) {
  const auto& data = app.dirs().data;
  if (data.empty()) return std::nullopt;
  return data / "plugins";
}

Result<Manifest> read_manifest(const fs::path& folder) {
  // plugin.json has no size limit of its own; 8 MiB is far beyond any real one.
  auto text = files::read_small_file(folder / "plugin.json", kMaxVisuals);
  // A failed read and invalid UTF-8 share one message, so callers cannot tell them apart.
  if (!text || !names::valid_utf8(*text)) return fail("paczka nie zawiera plugin.json");
  auto m = parse_manifest(*text);
  if (!m) return fail("nieprawidłowy plugin.json: " + m.error());
  return m;
}

Result<Json> read_visuals(const fs::path& folder, const Manifest& manifest) {
  auto text = files::read_small_file_or_error(folder / "visuals.json", kMaxVisuals);
  if (!text) {
    switch (text.error().kind) {
      case files::FileError::Kind::Missing: return fail("pakiet nie zawiera visuals.json");
      case files::FileError::Kind::TooLarge: return fail("visuals.json jest za duży");
      default: return fail("nie mogę odczytać pakietu: " + text.error().message);
    }
  }
  if (!names::valid_utf8(*text)) return fail("nie mogę odczytać pakietu: stream did not contain valid UTF-8");
  auto doc = json::parse_strict(*text);
  if (!doc) return fail("nieprawidłowy visuals.json: " + doc.error());
  if (!doc->is_object()) return fail("visuals.json opisuje inny pakiet");
  auto id = doc->find("id");
  // The type test must stand before get_ref, which throws when the value is not a string.
  if (id == doc->end() || !id->is_string() || id->get_ref<const std::string&>() != manifest.id)
    return fail("visuals.json opisuje inny pakiet");
  auto presets = doc->find("presets");
  if (presets == doc->end() || !presets->is_array()) return fail("visuals.json nie zawiera presetów");
  (*doc)["version"] = manifest.version;
  return std::move(*doc);
}

// The id and api are tested before anything that depends on the kind, so an add-on for another api
// gets the message about updating and not a less helpful one about its files.
Result<Checked> check(const fs::path& folder, std::string_view expected_id) {
  auto m = read_manifest(folder);
  if (!m) return fail(m.error());
  if (m->id != expected_id) return fail("paczka zawiera inny dodatek, niż zamówiono");
  if (m->api != 1)
    return fail("dodatek „" + m->name + "” " + m->version + " wymaga innej wersji Quelp — zaktualizuj program albo dodatek");
  if (m->kind == Kind::Visuals) {
    if (m->platform != "any") return fail("pakiet wizualizacji musi pasować do każdego systemu");
    // The document is read only to prove it valid and is then dropped; visual_packs reads it again
    // for its content.
    auto doc = read_visuals(folder, *m);
    if (!doc) return fail(doc.error());
    return Checked{VisualsChecked{std::move(*m)}};
  }
  if (m->platform != kPlatform)
    return fail("dodatek zbudowano dla " + m->platform + ", a ten komputer to " + std::string(kPlatform));
  if (!plain_executable(m->executable)) return fail("nieprawidłowa ścieżka pliku wykonywalnego dodatku");
  auto program = folder / m->executable;
  std::error_code ec;
  // The error-code overload gives false when the file cannot be examined. The execute bit is not
  // tested, because install_with sets it only after its first check.
  if (!fs::is_regular_file(program, ec)) return fail("w paczce brakuje pliku wykonywalnego dodatku");
  return Checked{Installed{std::move(*m), std::move(program)}};
}

// A folder without plugin.json gives nothing silently, and so does a valid visual pack; only a
// failed check is logged.
std::optional<Installed> installed(shell::App& app, std::string_view id) {
  if (!valid_id(id)) return std::nullopt;
  auto r = root(app);
  if (!r) return std::nullopt;
  auto folder = *r / std::string(id);
  std::error_code ec;
  if (!fs::exists(folder / "plugin.json", ec)) return std::nullopt;
  auto c = check(folder, id);
  if (!c) {
    QLOG_WARN(kLog, "dodatek {} jest niezgodny: {}", id, c.error());
    return std::nullopt;
  }
  if (auto* p = std::get_if<Installed>(&*c)) return std::move(*p);
  return std::nullopt;
}

Status remove(shell::App& app, std::string_view id) {
  if (!valid_id(id)) return fail("nieprawidłowy dodatek");
  auto r = root(app);
  if (!r) return fail("nie mogę przygotować katalogu dodatków");
  std::error_code ec;
  // remove_all does not treat a missing folder as an error, so the event below is emitted even
  // when nothing was deleted.
  fs::remove_all(*r / std::string(id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("nie mogę usunąć dodatku: " + ec.message());
  app.emit("plugins:changed", Json());
  return {};
}

Json visual_packs(shell::App& app) {
  Json out = Json::array();
  auto r = root(app);
  if (!r) return out;
  std::error_code ec;
  // Before the first installation the root may not exist; the error then leads to an empty array.
  fs::directory_iterator it(*r, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = names::lossy_utf8(it->path().filename().native());
    // This also passes over the ".new-" and ".old-" folders of an installation, whose names
    // contain a dot.
    if (!valid_id(name)) continue;
    auto folder = it->path();
    auto m = read_manifest(folder);
    // Programs are dropped before check, so an incompatible one causes no warning here. An
    // unreadable manifest is skipped silently too.
    if (!m || m->kind == Kind::Program) continue;
    auto c = check(folder, name);
    // check has already read visuals.json once, but the file may change in between, so the second
    // read is tested as well.
    Result<Json> doc = c ? read_visuals(folder, *m) : Result<Json>(fail(c.error()));
    if (!doc) {
      QLOG_WARN(kLog, "pakiet wizualizacji {} jest niezgodny: {}", name, doc.error());
      continue;
    }
    out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace quelp::plugins
