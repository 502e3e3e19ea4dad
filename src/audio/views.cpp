/*
 * Turns the audio records into JSON objects for the pages, one `to_json` overload per record.
 * Single-precision values go through `json::f32`, while doubles and integers are assigned
 * directly, and an empty optional becomes an explicit null, so the set of keys does not depend on
 * what the record holds.
 */
#include "audio/views.hpp"

namespace quelp::audio {
namespace {

json::Json floats(const std::array<float, 10>& v) {
  json::Json a = json::Json::array();
  for (float x : v) a.push_back(json::f32(x));
  return a;
}

}  // namespace

json::Json to_json(const TrackInfo& t) {
  json::Json j;
  j["codec"] = t.codec;
  j["sample_rate"] = t.sample_rate;
  j["channels"] = t.channels;
  // Presence is tested, not the value: a stated depth of 0 would be written as 0. Both branches
  // are wrapped because the conditional operator needs one common type.
  j["bits_per_sample"] = t.bits_per_sample ? json::Json(*t.bits_per_sample) : json::Json(nullptr);
  j["duration_seconds"] = t.duration_seconds;
  j["total_frames"] = t.total_frames;
  return j;
}

json::Json to_json(const Snapshot& s) {
  json::Json j;
  j["position"] = s.position;
  j["duration"] = s.duration;
  j["playing"] = s.playing;
  j["finished"] = s.finished;
  j["volume"] = json::f32(s.volume);
  j["balance"] = json::f32(s.balance);
  j["sample_rate"] = s.sample_rate;
  j["source_rate"] = s.source_rate;
  j["channels"] = s.channels;
  j["underruns"] = s.underruns;
  j["transparent"] = s.transparent;
  j["error"] = s.error ? json::Json(*s.error) : json::Json(nullptr);
  return j;
}

json::Json to_json(const EqView& v) {
  json::Json j;
  j["on"] = v.on;
  j["preamp"] = json::f32(v.preamp);
  j["gains"] = floats(v.gains);
  j["bands"] = floats(v.bands);
  j["qualities"] = floats(v.qualities);
  j["default_bands"] = floats(v.default_bands);
  j["default_qualities"] = floats(v.default_qualities);
  j["range"] = json::f32(v.range);
  j["min_hz"] = json::f32(v.min_hz);
  j["max_hz"] = json::f32(v.max_hz);
  j["min_q"] = json::f32(v.min_q);
  j["max_q"] = json::f32(v.max_q);
  return j;
}

}  // namespace quelp::audio
