/*
 * Appends JSON text to one buffer as the caller walks its data. Opening a bracket pushes a level
 * and closing pops it; a level remembers whether it is still empty, which decides the commas and
 * line breaks. A key sets a flag that makes the next value follow its colon instead of starting a
 * new line. The caller must pair its brackets and give keys only inside an open object.
 */
#include "state/text_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/file_names.hpp"

namespace quelp::state {
namespace {

// Fixed notation for decimal points from 10^-4 up to 10^15, else d.ddde+XX:
// the format of the shell's JSON writer, so both print the same numbers.
template <class F>
void append_float(std::string& out, F value) {
  // JSON has no spelling for NaN or the infinities, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char sci[64];
  // Without a precision to_chars gives the shortest digits that read back as the same F, so 0.1f
  // yields 1e-01 and not the longer digits of its double value.
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars rejects a leading plus, so it is stepped over; a minus is parsed as part of the
  // exponent.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point
  constexpr int kMinExp = -4, kMaxExp = 15;
  // Whole numbers are padded with zeros: 1500 has the digits 15 and n = 4, giving 1500.0. At 1e15
  // n is 16, past the limit, so it prints as 1e+15.
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    // 0.00012 has n = -3, so three zeros go before 12; 0.00001 has n = -4 and takes the exponent
    // form, 1e-05.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    int x = n - 1;
    out += x < 0 ? '-' : '+';
    x = std::abs(x);
    if (x < 10) out += '0';
    out += std::to_string(x);
  }
}


}  // namespace

std::string float_text(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

std::string float_text(float v) {
  std::string s;
  append_float(s, v);
  return s;
}

// Without a sink the text stays in the buffer for `take`. With one, the buffer is emptied even
// after a failure, so a refused document does not pile up in memory.
void TextWriter::flush() {
  if (!sink_) return;
  if (!failed_ && !out_.empty() && !sink_(out_)) failed_ = true;
  out_.clear();
}

void TextWriter::newline() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  auto& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  newline();
}

void TextWriter::key(std::string_view name) {
  auto& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  newline();
  quoted(name);
  out_ += ": ";
  after_key_ = true;
}

void TextWriter::open(char c) {
  before_value();
  out_ += c;
  levels_.push_back({});
}

void TextWriter::close(char c) {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  // The level is already popped, so the closing bracket lines up with the line that opened it; an
  // empty one closes on the same line.
  if (!empty) newline();
  out_ += c;
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void TextWriter::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::f32(float v) {
  before_value();
  append_float(out_, v);
}

void TextWriter::f64(double v) {
  before_value();
  append_float(out_, v);
}

void TextWriter::string(std::string_view v) {
  before_value();
  quoted(v);
}

std::size_t TextWriter::quoted_size(std::string_view v) {
  // The rules of `quoted` below, counted instead of written.
  const auto* s = reinterpret_cast<const unsigned char*>(v.data());
  // The count starts at 2 for the quotes: a"b gives 2 + 1 + 2 + 1 = 6. A change to the escapes in
  // `quoted` must be made here too.
  std::size_t n = 2, i = 0;
  while (i < v.size()) {
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++n;
      ++i;
    } else if (c >= 0x80) {
      const auto len = static_cast<std::size_t>(std::max(0, names::utf8_sequence(v.substr(i))));
      n += len ? len : 3;
      i += len ? len : 1;
    } else {
      const bool named = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
      n += named ? 2 : 6;
      ++i;
    }
  }
  return n;
}

void TextWriter::quoted(std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(v.data());
  // `plain` marks the start of the run not yet copied. Ordinary bytes and valid UTF-8 only move
  // `i`, so a whole run is appended at once.
  std::size_t i = 0, plain = 0;
  auto flush = [&] {
    out_.append(v.data() + plain, i - plain);
  };
  while (i < v.size()) {
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto len = static_cast<std::size_t>(std::max(0, names::utf8_sequence(v.substr(i))));
      if (len) {
        i += len;
        continue;
      }
      flush();
      out_ += "\xEF\xBF\xBD";
      // Only one byte is consumed, so a valid character right after a broken byte survives.
      plain = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 15];
    }
    plain = ++i;
  }
  flush();
  out_ += '"';
}

}  // namespace quelp::state
