/*
 * Binds two command names to the registry functions and moves their disk work into blocking calls,
 * whose lambdas copy the id and the application pointer.
 */
#include "plugins/plugins.hpp"

namespace quelp::plugins {

void register_commands(ipc::Registry& r) {
  r.async("visual_packs", [](ipc::Call& c) {
    auto* app = &c.app;
    c.blocking([app]() -> ipc::Answer { return visual_packs(*app); });
  });
  r.async("plugin_remove", [](ipc::Call& c) {
    auto id = c.arg<std::string>("id");
    auto* app = &c.app;
    c.blocking([app, id]() -> ipc::Answer {
      auto done = remove(*app, id);
      if (!done) return fail(done.error());
      return ipc::Json();
    });
  });
}

}  // namespace quelp::plugins
