// Every module that is part of this build fills its commands here.
#include "commands.hpp"
#include "about/about.hpp"
#include "audio/engine.hpp"
#include "deconstruct/deconstruct.hpp"
#include "playlist/playlist.hpp"
#include "plugins/plugins.hpp"
#include "skins/skins.hpp"
#include "state/screen.hpp"
#include "state/settings.hpp"
#include "cover/cover.hpp"
#include "library/library.hpp"
#include "lyrics/lyrics.hpp"
#include "state/windows.hpp"
#include "tags/tags.hpp"
#include "youtube/youtube.hpp"
#include "youtube_player/player_url.hpp"
#include "youtube_web/youtube_web.hpp"

namespace quelp::ipc {

// Passes the same registry to one module after another, so a module whose function is left out
// here adds no commands through this path.
void register_all(Registry& r) {
  audio::register_commands(r);
  playlist::register_commands(r);
  state::register_commands(r);
  state::register_screen_commands(r);
  state::register_window_commands(r);
  // Registered inline rather than by a module function. The state object is looked up when the
  // command is called, not here, so `PlayerUrl` has to be managed by the first call; `state<T>()`
  // throws `std::logic_error` if it is not.
  r.sync("youtube_player_url",
         [](Call& c) -> Answer { return Json(c.app.state<youtube_player::PlayerUrl>().address); });
  tags::register_commands(r);
  cover::register_commands(r);
  library::register_commands(r);
  lyrics::register_commands(r);
  about::register_commands(r);
  plugins::register_commands(r);
  deconstruct::register_commands(r);
  skins::register_commands(r);
  youtube::register_commands(r);
  youtube_web::register_commands(r);
}

}  // namespace quelp::ipc
