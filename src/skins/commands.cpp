/*
 * Registers the commands by which a page lists, reads, sets, installs and removes skins or opens
 * their folder. Those that load or change skins read their arguments first and then work inside
 * `blocking`, capturing the app's address and copies of the arguments rather than the call.
 * Failures come back as the command's error text.
 */
#include <gio/gio.h>

#include "skins/skins.hpp"
#include "state/save.hpp"
#include "util/log.hpp"

namespace quelp::skins {

namespace {

// Only ids starting with "disk:" can be removed; "disk:neon" stands for the folder "neon" in the
// user's skin directory.
Status remove_skin(shell::App& app, const std::string& id) {
  if (!id.starts_with("disk:")) return fail("tej skórki nie można usunąć");
  std::string folder = id.substr(5);
  // The name must be a direct child of the skin directory: a separator or ".." could lead the
  // deletion elsewhere, and an empty name would make the target the directory itself.
  if (folder.empty() || folder[0] == '.' || folder.find_first_of("/\\") != std::string::npos ||
      folder.find("..") != std::string::npos)
    return fail("nieprawidłowa skórka");
  auto dir = user_dir(app);
  if (!dir) return fail("nie mogę przygotować katalogu skórek");
  fs::path target = *dir / folder;
  std::error_code ec;
  // remove_all would delete a plain file such as README.txt, or nothing at all
  // for a missing name, and call it success.
  auto st = fs::symlink_status(target, ec);
  if (ec) return fail("nie mogę usunąć skórki: " + ec.message());
  // A skin listed through a link to a folder goes with the link; what it points
  // at may be anything of the user's and stays.
  const bool link = fs::is_symlink(st);
  // `st` describes the link itself, so for a link the target is asked again, this time following
  // it. A link to a file or to nothing is refused.
  if (!(link ? fs::is_directory(target, ec) : fs::is_directory(st)))
    return fail("nie mogę usunąć skórki: " + std::make_error_code(std::errc::not_a_directory).message());
  if (link)
    fs::remove(target, ec);
  else
    fs::remove_all(target, ec);
  if (ec) return fail("nie mogę usunąć skórki: " + ec.message());
  // The classic id is set before `active` is called, because `active` loads whatever id is stored
  // and would otherwise look for the deleted skin.
  if (auto* s = app.try_state<Skins>(); s && s->active_id() == id) {
    s->set_active(kClassic);
    broadcast(app, active(app));
    state::save_soon(app);
  }
  app.emit("skin:listed", Json());
  return {};
}

}  // namespace

void register_commands(ipc::Registry& r) {
  r.async("skin_list", [](ipc::Call& c) {
    auto* app = &c.app;
    c.blocking([app]() -> ipc::Answer {
      Json out = Json::array();
      for (auto& [info, path] : all(*app)) out.push_back(to_json(info));
      return out;
    });
  });
  r.async("skin_active", [](ipc::Call& c) {
    auto* app = &c.app;
    c.blocking([app]() -> ipc::Answer { return to_json(active(*app)); });
  });
  r.async("skin_set", [](ipc::Call& c) {
    auto id = c.arg<std::string>("id");
    auto* app = &c.app;
    c.blocking([app, id]() -> ipc::Answer {
      // The skin is loaded before anything changes, so an unknown id leaves the current one in
      // use.
      auto skin = load(*app, id);
      if (!skin) return fail("nie ma takiej skórki");
      activate(*app, *skin);
      return to_json(*skin);
    });
  });
  r.async("skin_install", [](ipc::Call& c) {
    auto path = c.path("path");
    auto* app = &c.app;
    c.blocking([app, path]() -> ipc::Answer {
      std::error_code ec;
      // A path that cannot be examined counts as no folder and goes to `from_zip`, whose own
      // `stat` then supplies the error.
      auto files = fs::is_directory(path, ec) ? from_folder(path) : from_zip(path);
      if (!files) return fail(files.error());
      auto info = install_files(*app, *files, false);
      if (!info) return fail(info.error());
      QLOG_INFO(kLog, "zainstalowano skórkę {} ({})", info->name, info->id);
      return to_json(*info);
    });
  });
  r.async("skin_remove", [](ipc::Call& c) {
    // The id names the skin's folder, so it is read as a path.
    auto id = c.path("id");
    auto* app = &c.app;
    c.blocking([app, id]() -> ipc::Answer {
      auto done = remove_skin(*app, id);
      if (!done) return fail(done.error());
      return Json();
    });
  });
  r.sync("skin_folder", [](ipc::Call& c) -> ipc::Answer {
    auto dir = user_dir(c.app);
    if (!dir) return fail("nie mogę przygotować katalogu skórek");
    // Both GLib calls share `err`. The second runs only when the first gave a URI, and so left
    // `err` null as GLib requires.
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(dir->c_str(), nullptr, &err);
    if (uri) {
      g_app_info_launch_default_for_uri(uri, nullptr, &err);
      g_free(uri);
    }
    if (err) {
      std::string why = err->message;
      g_error_free(err);
      return fail("nie mogę otworzyć katalogu skórek: " + why);
    }
    return Json();
  });
}

}  // namespace quelp::skins
