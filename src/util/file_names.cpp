/*
 * Cuts names out of paths and prepares text for display, taking input as bytes that may not be
 * UTF-8. utf8_sequence is the base: its sign tells good from bad and its size how far to step, and
 * lossy_utf8, valid_utf8 and trim walk the text by it. file_stem and extension cut at the last dot
 * of the last path component without checking the encoding. Nothing here touches the file system
 * or keeps state.
 */
#include "util/file_names.hpp"

#include <glib.h>

#include <cstdint>

namespace quelp::names {

// `s` must not be empty, as byte 0 is read unchecked. The result is the length 1 to 4 of a
// well-formed sequence, or minus the count of bytes to skip. For E2 82 41 the third byte fails at
// k = 2, giving -2, so the 41 is read afresh by the next call.
int utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    // A lower second byte would be an overlong form of a shorter sequence.
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    // Above 9F lie the surrogates U+D800 to U+DFFF, which UTF-8 excludes.
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    std::uint8_t x = b(k);
    if (x < lo || x > hi) return -k;
    lo = 0x80, hi = 0xBF;  // only the second byte has a narrowed range
  }
  return need + 1;
}

namespace {

// Decodes the code point of a well-formed sequence of `len` bytes.
char32_t decode(std::string_view s, int len) {
  // Through uint8_t first: a signed char would spread its top bit over the code point.
  auto b = [&](int i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The last component of `path`, with trailing slashes ignored.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> file_stem(std::string_view path) {
  auto name = last_component(path);
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // ".profile" is all stem, "a.tar.gz" gives "a.tar".
  if (dot == 0 || dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::string> extension(std::string_view path) {
  auto name = last_component(path);
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string lower(std::string_view text) {
  // g_utf8_strdown needs valid UTF-8, so bad bytes are replaced first.
  std::string valid = lossy_utf8(text);
  gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(low ? low : "");
  g_free(low);
  return out;
}

std::string_view trim(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    int n = utf8_sequence(text);
    if (n <= 0 || !white(decode(text, n))) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Trailing: step back to the start of the last sequence.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto tail = text.substr(start);
    int n = utf8_sequence(tail);
    // Stray continuation bytes end the trimming: in 61 20 80 the tail is 20 80 but n is 1, so the
    // space stays.
    if (n <= 0 || static_cast<std::size_t>(n) != tail.size() || !white(decode(tail, n))) break;
    text.remove_suffix(tail.size());
  }
  return text;
}

std::string shown_path(std::string_view path, std::size_t limit) {
  if (path.size() <= limit) return std::string(path);
  static constexpr std::string_view kGap = "…";
  const std::size_t room = limit > kGap.size() ? limit - kGap.size() : 0;
  auto continuation = [&](std::size_t i) { return (static_cast<std::uint8_t>(path[i]) & 0xC0) == 0x80; };
  // A third for the start, the rest for the end with the file's name.
  std::size_t head = room / 3;
  // With limit 33 and a path of 100 bytes, room is 30, head 10 and tail 80, so 10 + 3 + 20 bytes
  // remain. The loops below only shorten the two ends, so a character at a cut is dropped whole
  // and the result grows no longer.
  std::size_t tail = path.size() - (room - head);
  while (head > 0 && continuation(head)) --head;
  while (tail < path.size() && continuation(tail)) ++tail;
  std::string out;
  out.reserve(head + kGap.size() + (path.size() - tail));
  out.append(path.substr(0, head));
  out.append(kGap);
  out.append(path.substr(tail));
  return out;
}

}  // namespace quelp::names
