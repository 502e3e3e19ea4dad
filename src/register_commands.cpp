// Every module that is part of this build fills its commands here.
#include "commands.hpp"
#include "audio/engine.hpp"
#include "state/dock.hpp"
#include "youtube_player/player_url.hpp"

namespace quelp::ipc {

void register_all(Registry& r) {
  audio::register_commands(r);
  r.sync("window_ready", [](Call& c) -> Answer {
    auto label = c.arg<std::string>("label");
    state::window_ready(c.app, label);
    return Json();
  });
  r.sync("youtube_player_url",
         [](Call& c) -> Answer { return Json(c.app.state<youtube_player::PlayerUrl>().address); });
}

}  // namespace quelp::ipc
