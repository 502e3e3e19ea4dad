/*
 * Exposes the watch and hole operations as IPC commands that answer an empty Json on success and
 * the error text on failure. The watch closure copies the video id but only references the app,
 * which must outlive it.
 */
#include "commands.hpp"
#include "youtube_web/youtube_web.hpp"

namespace quelp::youtube_web {

void register_commands(ipc::Registry& r) {
  r.async("youtube_watch", [](ipc::Call& c) {
    auto video = c.arg<std::string>("video");
    auto& app = c.app;
    c.blocking([&app, video]() -> ipc::Answer {
      if (auto st = watch(app, video); !st) return fail(st.error());
      return ipc::Json();
    });
  });
  r.sync("youtube_web_hole", [](ipc::Call& c) -> ipc::Answer {
    auto x = c.arg<double>("x"), y = c.arg<double>("y");
    auto width = c.arg<double>("width"), height = c.arg<double>("height");
    if (auto st = hole(c.app, x, y, width, height); !st) return fail(st.error());
    return ipc::Json();
  });
}

}  // namespace quelp::youtube_web
