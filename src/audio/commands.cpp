// The audio_* and eq_* commands: thin bodies over the engine.
#include "commands.hpp"

#include <vector>

#include "audio/engine.hpp"
#include "startup_seams.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"

namespace quelp::audio {
namespace {

using ipc::Answer;
using ipc::Call;
using ipc::Json;

Engine& engine(Call& c) { return c.app.state<Engine>(); }

// Carries a failed Status over as the command's error; success has no value to report and answers
// a default Json.
Answer done(const Status& s) {
  if (!s) return fail(s.error());
  return Json();
}

template <std::size_t N>
Answer floats(const std::array<float, N>& values) {
  Json a = Json::array();
  for (float v : values) a.push_back(json::f32(v));
  return a;
}

}  // namespace

// Registering touches no engine: each handler looks it up when it is called. Only audio_load is
// registered as async.
void register_commands(ipc::Registry& r) {
  r.async("audio_load", [](Call& c) {
    auto path = c.path("path");
    shell::App& app = c.app;
    // The path is read from the call beforehand and copied into the work, which does not capture
    // the call itself. The app is captured by reference and must outlive the work.
    c.blocking([&app, path]() -> Answer {
      auto info = app.state<Engine>().load(path);
      if (!info) return fail(info.error());
      // Reached only after a successful load, so a file the engine refused never gets this far.
      seams::stems_on_load(app, path);
      return Json(to_json(*info));
    });
  });
  r.sync("audio_play", [](Call& c) -> Answer { return done(engine(c).play()); });
  r.sync("audio_pause", [](Call& c) -> Answer { return done(engine(c).pause()); });
  r.sync("audio_stop", [](Call& c) -> Answer { return done(engine(c).stop()); });
  r.sync("audio_seek", [](Call& c) -> Answer {
    auto seconds = c.arg<double>("seconds");
    return done(engine(c).seek(seconds));
  });
  r.sync("audio_set_volume", [](Call& c) -> Answer {
    auto value = c.arg<float>("value");
    engine(c).set_volume(value);
    return Json();
  });
  r.sync("audio_set_balance", [](Call& c) -> Answer {
    auto value = c.arg<float>("value");
    engine(c).set_balance(value);
    return Json();
  });
  r.sync("audio_state", [](Call& c) -> Answer { return Json(to_json(engine(c).snapshot())); });
  r.sync("audio_listen", [](Call& c) -> Answer { return done(engine(c).listen()); });
  r.sync("audio_unlisten", [](Call& c) -> Answer {
    engine(c).unlisten();
    return Json();
  });
  r.sync("audio_spectrum", [](Call& c) -> Answer { return floats(engine(c).spectrum()); });
  r.sync("audio_waveform", [](Call& c) -> Answer { return floats(engine(c).waveform()); });

  r.sync("eq_set", [](Call& c) -> Answer {
    auto preamp = c.arg<float>("preamp");
    auto gains = c.arg<std::vector<float>>("bands");
    auto frequencies = c.arg<std::vector<float>>("frequencies");
    auto qualities = c.arg<std::vector<float>>("qualities");
    // The first three arguments have the same type, so swapping them would still compile; preamp
    // is read first but passed last.
    engine(c).set_eq(gains, frequencies, qualities, preamp);
    return Json();
  });
  r.sync("eq_on_set", [](Call& c) -> Answer {
    auto value = c.arg<bool>("value");
    engine(c).set_eq_on(value);
    // The save is requested after the engine has been given the new value.
    state::save_soon(c.app);
    return Json(value);
  });
  r.sync("eq_state", [](Call& c) -> Answer {
    // Without Settings, or before its restored flag is on, the answer is a default Json instead of
    // the engine's equaliser values. The null test must come first, since the second test
    // dereferences the pointer.
    if (auto* s = c.app.try_state<state::Settings>(); !s || !state::on(s->restored)) return Json();
    return Json(to_json(engine(c).eq()));
  });
}

}  // namespace quelp::audio
