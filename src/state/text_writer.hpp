// The indented JSON text of state.json, written straight into one string: two
// spaces per level, one key per line, `[]` for an empty array, floats in their
// shortest form with ".0" on integral values, invalid UTF-8 replaced by U+FFFD.
// Building a generic JSON tree first costs several times more for a large queue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::state {

class TextWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next value belongs to `name` (objects only).
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void f32(float v);   // shortest form that reads back as the same float
  void f64(double v);  // shortest form that reads back as the same double
  void string(std::string_view v);

  std::string take() { return std::move(out_); }
  // The bytes `string(v)` writes: the quotes, the escapes, U+FFFD for invalid UTF-8.
  static std::size_t quoted_size(std::string_view v);
  void reserve(std::size_t n) { out_.reserve(n); }

  // With a sink, `spill` hands the text written so far to it once some is
  // gathered, so a large document never exists whole; `flush` hands the rest.
  // After the sink answers false nothing more reaches it and `failed` is set.
  using Sink = std::function<bool(std::string_view)>;
  void set_sink(Sink sink) { sink_ = std::move(sink); }
  void spill() {
    if (sink_ && out_.size() >= kSpillAt) flush();
  }
  void flush();
  bool failed() const { return failed_; }

 private:
  struct Level {
    bool empty = true;
  };
  void open(char c);
  void close(char c);
  void before_value();
  void newline();
  void quoted(std::string_view v);

  static constexpr std::size_t kSpillAt = std::size_t(1) << 20;

  std::string out_;
  Sink sink_;
  bool failed_ = false;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// JSON number text in the writer's float format, exposed for tests.
std::string float_text(double v);
std::string float_text(float v);

}  // namespace quelp::state
