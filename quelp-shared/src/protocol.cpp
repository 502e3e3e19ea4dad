/*
 * Translates requests and events to and from single lines of JSON, for both ends of the
 * connection. Each writer fills one object according to the variant's type and adds the line feed.
 * Each reader parses the line through object_line, picks the type by the "op" or "event" member,
 * and fetches the fields with small helpers that give nullopt for anything absent or mistyped. The
 * readers answer nullopt for an unknown tag or a bad field, so a caller never gets a half-filled
 * message.
 */
#include "quelp_shared/protocol.hpp"

#include "quelp_shared/json.hpp"

namespace quelp_shared::protocol {

using quelp::json::Json;

namespace cache_detail {
// Defined in cache.cpp and declared again here, with no header between them. The two places must
// be changed together: differing parameters would show up only at link time.
std::optional<cache::Analysis> analysis_from(const Json& v);
Json analysis_to(const cache::Analysis& a);
}  // namespace cache_detail

namespace {

// Leaves the visitor from any depth when a path cannot be sent. write_request catches it, so it
// never reaches a caller.
struct PathError {};

// Refused rather than repaired: dump would put U+FFFD in place of the bad bytes, and the other
// side would then look for a file of another name.
std::string path_text(const std::filesystem::path& p) {
  if (!valid_utf8(p.native())) throw PathError{};
  return p.native();
}

std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Valid JSON that is no object, such as [1] or "x", is refused as well, so the helpers below can
// look up members.
std::optional<Json> object_line(std::string_view line) {
  auto parsed = quelp::json::parse_strict(trim_cr(line));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Absent, null and mistyped all give nullopt, whereas an empty string counts as present.
std::optional<std::string> str(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::uint64_t> u64(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return std::nullopt;
  auto v = quelp::json::as_u64(*it);
  return v ? std::optional(*v) : std::nullopt;
}
std::optional<std::uint32_t> u32(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return std::nullopt;
  auto v = quelp::json::as_u32(*it);
  return v ? std::optional(*v) : std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> write_request(const Request& request) {
  Json j = Json::object();
  try {
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, InfoRequest>) {
            j["op"] = "info";
            j["data_dir"] = path_text(r.data_dir);
          } else if constexpr (std::is_same_v<T, AnalyzeRequest>) {
            j["op"] = "analyze";
            j["data_dir"] = path_text(r.data_dir);
            j["cache_dir"] = path_text(r.cache_dir);
            j["key"] = r.key;
            j["source"] = r.source;
            j["input"] = path_text(r.input);
            j["sample_rate"] = r.sample_rate;
          } else {
            // Split and merge carry the same fields and differ only in "op". This last branch
            // takes every type not named above, so a new request type needs a branch of its own
            // before it.
            j["op"] = std::is_same_v<T, SplitRequest> ? "split" : "merge";
            j["cache_dir"] = path_text(r.cache_dir);
            j["key"] = r.key;
            j["id"] = r.id;
          }
        },
        request);
  } catch (const PathError&) {
    // The members already put in `j` are dropped with it; no partial line is returned.
    return std::unexpected("path contains invalid UTF-8 characters");
  }
  return quelp::json::dump(j) + "\n";
}

// The plain line "cancel" is not JSON and gives nullopt here, so the caller has to compare against
// it separately. Members that an operation does not use are ignored.
std::optional<Request> read_request(std::string_view line) {
  auto o = object_line(line);
  if (!o) return std::nullopt;
  auto op = str(*o, "op");
  if (!op) return std::nullopt;
  if (*op == "info") {
    auto d = str(*o, "data_dir");
    if (!d) return std::nullopt;
    return InfoRequest{*d};
  }
  if (*op == "analyze") {
    auto d = str(*o, "data_dir"), c = str(*o, "cache_dir"), k = str(*o, "key"), s = str(*o, "source"),
         in = str(*o, "input");
    auto rate = u32(*o, "sample_rate");
    if (!d || !c || !k || !s || !in || !rate) return std::nullopt;
    return AnalyzeRequest{*d, *c, *k, *s, *in, *rate};
  }
  if (*op == "split" || *op == "merge") {
    auto c = str(*o, "cache_dir"), k = str(*o, "key"), id = str(*o, "id");
    if (!c || !k || !id) return std::nullopt;
    if (*op == "split") return SplitRequest{*c, *k, *id};
    return MergeRequest{*c, *k, *id};
  }
  return std::nullopt;
}

std::optional<Event> read_event(std::string_view line) {
  auto o = object_line(line);
  if (!o) return std::nullopt;
  auto tag = str(*o, "event");
  if (!tag) return std::nullopt;
  if (*tag == "info") {
    auto engine = str(*o, "engine");
    auto sup = o->find("supported");
    auto missing = u64(*o, "missing_bytes");
    // `supported` must be a real boolean; 0 or 1 makes the whole event unreadable.
    if (!engine || sup == o->end() || !sup->is_boolean() || !missing) return std::nullopt;
    return InfoEvent{{*engine, sup->get<bool>(), *missing}};
  }
  if (*tag == "phase") {
    auto phase = str(*o, "phase");
    auto done = u64(*o, "done"), total = u64(*o, "total");
    if (!phase || !done || !total) return std::nullopt;
    // The two counts are passed on as they came: `done` is not compared with `total`, and a total
    // of 0 is possible.
    return PhaseEvent{*phase, *done, *total};
  }
  if (*tag == "done") {
    auto it = o->find("analysis");
    // A missing analysis and a null one both mean a stop by cancel. A malformed one refuses the
    // event instead, so that it is not mistaken for a cancel.
    if (it == o->end() || it->is_null()) return DoneEvent{};
    auto a = cache_detail::analysis_from(*it);
    if (!a) return std::nullopt;
    return DoneEvent{std::move(*a)};
  }
  if (*tag == "error") {
    auto m = str(*o, "message");
    if (!m) return std::nullopt;
    return ErrorEvent{*m};
  }
  return std::nullopt;
}

std::string write_event(const Event& event) {
  Json j = Json::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InfoEvent>) {
          j["event"] = "info";
          j["engine"] = e.info.engine;
          j["supported"] = e.info.supported;
          j["missing_bytes"] = e.info.missing_bytes;
        } else if constexpr (std::is_same_v<T, PhaseEvent>) {
          j["event"] = "phase";
          j["phase"] = e.phase;
          j["done"] = e.done;
          j["total"] = e.total;
        } else if constexpr (std::is_same_v<T, DoneEvent>) {
          j["event"] = "done";
          // An absent analysis is written as null, which read_event turns back into an empty
          // DoneEvent.
          j["analysis"] = e.analysis ? cache_detail::analysis_to(*e.analysis) : Json();
        } else {
          j["event"] = "error";
          j["message"] = e.message;
        }
      },
      event);
  // dump without an indent stays on one line and escapes line feeds inside strings, so the one
  // added here is the only one and ends the message.
  return quelp::json::dump(j) + "\n";
}

}  // namespace quelp_shared::protocol
