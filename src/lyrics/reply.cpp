#include "lyrics/reply.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace quelp::lyrics {
namespace {

using Json = nlohmann::json;

// Past this the reply is refused while it is read: an LRCLIB answer is flat.
constexpr std::size_t kMaxDepth = 64;

// What a top-level member held: its kind for error texts and, for the members
// the lookup reads, a boolean or a text.
struct Member {
  std::string kind;
  std::optional<bool> flag;
  std::optional<std::string> text;
  bool null = false;
};

// Reads the reply from parser events without building a document: only the
// top-level members the lookup needs are kept, and a top level that is not an
// object stops the reading at its first token.
class Reader : public nlohmann::json_sax<Json> {
 public:
  std::string error;      // a parse error, or the wrong kind of top level
  std::string duplicate;  // the first top-level key given twice
  Member instrumental, plain, synced;
  bool has_instrumental = false;

  bool null() override { return scalar("null", [](Member& m) { m.null = true; }); }
  bool boolean(bool v) override {
    return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", [&](Member& m) { m.flag = v; });
  }
  bool number_integer(number_integer_t v) override { return scalar("integer `" + std::to_string(v) + "`", none); }
  bool number_unsigned(number_unsigned_t v) override { return scalar("integer `" + std::to_string(v) + "`", none); }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar("floating point `" + Json(v).dump() + "`", none);
  }
  bool string(string_t& v) override { return scalar("string", [&](Member& m) { m.text = std::move(v); }); }
  bool binary(binary_t&) override { return scalar("value", none); }
  bool start_object(std::size_t) override { return open("map"); }
  bool start_array(std::size_t) override { return open("sequence"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (!seen_.insert(k).second && duplicate.empty()) duplicate = k;
      target_ = k == "instrumental" ? &instrumental : k == "plainLyrics" ? &plain : k == "syncedLyrics" ? &synced : nullptr;
      if (target_ == &instrumental) has_instrumental = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  static void none(Member&) {}

  template <class F>
  bool scalar(const std::string& kind, F&& store) {
    if (depth_ == 0) return wrong_top(kind);
    if (depth_ == 1 && target_) {
      *target_ = Member{kind, {}, {}, false};
      store(*target_);
      target_ = nullptr;
    }
    return true;
  }

  bool open(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) != "map") return wrong_top(kind);
    if (depth_ == 1 && target_) {
      *target_ = Member{kind, {}, {}, false};
      target_ = nullptr;
    }
    if (++depth_ > kMaxDepth) {
      error = "nesting too deep";
      return false;
    }
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool wrong_top(const std::string& kind) {
    error = "invalid type: " + kind + ", expected struct LrclibResponse";
    return false;
  }

  std::size_t depth_ = 0;
  Member* target_ = nullptr;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

Result<LrclibResponse> read_reply(std::string_view body) {
  Reader reader;
  try {
    Json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const Json::exception& e) {
    if (reader.error.empty()) reader.error = e.what();
  }
  if (!reader.error.empty()) return fail(reader.error);
  if (!reader.duplicate.empty()) return fail("duplicate field `" + reader.duplicate + "` in struct LrclibResponse");
  LrclibResponse r;
  if (!reader.has_instrumental) return fail("missing field `instrumental` in struct LrclibResponse");
  if (!reader.instrumental.flag)
    return fail("invalid type: " + reader.instrumental.kind + ", expected a boolean (instrumental)");
  r.instrumental = *reader.instrumental.flag;
  auto text = [&](const char* key, const Member& m, std::optional<std::string>& out) -> Status {
    if (m.kind.empty() || m.null) return {};
    if (!m.text) return fail("invalid type: " + m.kind + ", expected a string (" + key + ")");
    out = m.text;
    return {};
  };
  if (auto s = text("plainLyrics", reader.plain, r.plain); !s) return fail(s.error());
  if (auto s = text("syncedLyrics", reader.synced, r.synced); !s) return fail(s.error());
  return r;
}

}  // namespace quelp::lyrics
