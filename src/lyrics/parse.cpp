// The LRC and SRT readers. Pure; every pass over the text is linear.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "lyrics/lyrics.hpp"

namespace quelp::lyrics {
namespace {

// One code point at `s[i]`; `len` is how many bytes it took (1 for a bad byte,
// which then reads as U+FFFD and is never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // Set before any check, so each early return for a bad byte moves the caller on by exactly one
  // byte.
  len = 1;
  if (b < 0x80) return b;
  std::size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. C2 A0 gives 2, then 2 << 6 | 0x20 = 0xA0, the no-break space.
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

// The byte order mark U+FEFF is not in this set, which is why `parsed` removes it separately.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    if (!is_space(decode_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The start of the last code point: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    // If the decoded character does not end exactly at `end`, the tail is malformed and is kept as
    // text.
    if (start + len != end || !is_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

// A decimal number: optional sign, digits with an optional fraction (at least
// one digit in all), an optional exponent. Nothing else, no spaces, no "inf".
std::optional<double> parse_number(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is taken off here because from_chars does not accept a leading '+'; a minus is
  // applied at the return.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Lets "5." and ".5" through and refuses a lone ".".
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto body = s.substr(start);
  // The form has been checked by hand first, since from_chars on its own would also take "inf" and
  // "nan" or stop early at trailing text.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as zero (as any decimal reader rounds it); too large has no
    // use as a time or offset.
    auto e = body.find_first_of("eE");
    auto first = body.find_first_of("123456789");
    auto dot = body.find('.');
    // "1e-999" ends as 0, while "1e999" gives nothing.
    bool tiny = (e != std::string_view::npos && body.substr(e + 1).starts_with('-')) ||
                (dot != std::string_view::npos && dot < first);
    if (!tiny) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Lines split at line feeds, a carriage return before each dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // The callback returns false to stop early. Text that ends in a line feed yields one more, empty
  // line, and empty text yields a single empty line.
  std::size_t pos = 0;
  for (;;) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// The first offset line with a readable number wins; an unreadable one is passed over. The value
// is in milliseconds, so "[offset:500]" gives 0.5, which `parsed` adds to each time.
std::optional<double> find_offset(std::string_view text) {
  std::optional<double> offset;
  for_each_line(text, [&](std::string_view raw) {
    auto line = trim(raw);
    constexpr std::string_view kPrefix = "[offset:";
    if (line.size() > kPrefix.size() && line.starts_with(kPrefix) && line.ends_with(']')) {
      auto inner = trim(line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1));
      if (auto v = parse_number(inner)) {
        offset = *v / 1000.0;
        return false;
      }
    }
    return true;
  });
  return offset;
}

// The table is in lower case and just ASCII letters of the line are folded, so "[Ar:" matches
// "[ar:". Only the start of the line counts, not the closing bracket.
bool is_metadata(std::string_view line) {
  constexpr std::array<std::string_view, 9> kTags = {"[ar:", "[al:", "[ti:", "[au:",    "[by:",
                                                     "[re:", "[ve:", "[length:", "[offset:"};
  for (auto tag : kTags) {
    if (line.size() < tag.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == tag[i];
    }
    if (same) return true;
  }
  return false;
}

// Removes the word stamps "<m:s>"; any other pair stays with what it encloses,
// and the scan goes on after its '>'.
std::string without_word_stamps(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    auto gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(text.substr(pos, lt - pos));
    // "<00:12.50>Hel <b>lo" becomes "Hel <b>lo": the first pair reads as a time and is dropped,
    // the second does not and is copied back with its brackets.
    if (!parse_time(text.substr(lt + 1, gt - lt - 1))) out.append(text.substr(lt, gt - lt + 1));
    pos = gt + 1;
  }
  // Copies what follows the last pair, including a '<' that is never closed.
  out.append(text.substr(std::min(pos, text.size())));
  return std::string(trim(out));
}

// No time sorts before any time.
bool earlier(const Line& a, const Line& b) {
  // Two lines without a time compare as equal, which std::stable_sort needs for a consistent
  // order.
  if (!a.at) return b.at.has_value();
  if (!b.at) return false;
  return *a.at < *b.at;
}

}  // namespace

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Lines, source and the synced flag keep their defaults, so the status alone tells the page what
// happened.
Document Document::empty(std::string status, std::string track_key, std::string artist, std::string title) {
  Document d;
  d.status = std::move(status);
  d.track_key = std::move(track_key);
  d.artist = std::move(artist);
  d.title = std::move(title);
  return d;
}

ipc::Json to_json(const Document& doc) {
  ipc::Json lines = ipc::Json::array();
  for (const auto& l : doc.lines) {
    ipc::Json line = ipc::Json::object();
    // A plain line carries an explicit null, so the key is present either way.
    line["at"] = l.at ? ipc::Json(*l.at) : ipc::Json();
    line["text"] = l.text;
    lines.push_back(std::move(line));
  }
  ipc::Json j = ipc::Json::object();
  j["track_key"] = doc.track_key;
  j["artist"] = doc.artist;
  j["title"] = doc.title;
  j["lines"] = std::move(lines);
  j["synced"] = doc.synced;
  j["source"] = doc.source;
  j["status"] = doc.status;
  return j;
}

// Splits at colons and reads the parts from the right, so seconds and minutes are found with or
// without hours. "1:02:03,5" gives 3600 + 120 + 3.5 = 3723.5. Minutes may pass 59: "75:10" is
// 4510.
std::optional<double> parse_time(std::string_view text) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0, pos = 0;
  for (;;) {
    auto colon = text.find(':', pos);
    // Reached with a fourth part, so "1:2:3:4" is refused before anything is written past the
    // array.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // A bare number is not a time, so a line starting with "[12]" keeps it as text.
  if (count < 2) return std::nullopt;
  std::string seconds_text(parts[count - 1]);
  std::replace(seconds_text.begin(), seconds_text.end(), ',', '.');
  std::optional<double> hours = count == 3 ? parse_number(parts[0]) : std::optional<double>(0.0);
  auto minutes = parse_number(parts[count - 2]);
  auto seconds = parse_number(seconds_text);
  if (!hours || !minutes || !seconds) return std::nullopt;
  if (!(*minutes >= 0) || !(*seconds >= 0 && *seconds < 60)) return std::nullopt;
  double total = *hours * 3600 + *minutes * 60 + *seconds;
  // Huge but readable parts can still add up to infinity.
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

// Reads timed and plain lines side by side in one pass and decides at the end. A single timed line
// makes the document synced, and the plain lines are then left out.
std::optional<Document> parsed(std::string_view text, std::string_view source, std::string_view track_key,
                               std::string_view artist, std::string_view title) {
  // A mark left in place would hide a tag on the first line, since trim does not treat it as white
  // space.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // Found in a pass of its own, because the offset line may come after lines it applies to.
  const double offset = find_offset(text).value_or(0.0);

  // Timed lines point at their text, so a line with many tags keeps one copy.
  struct Timed {
    double at;
    std::size_t text;
  };
  std::vector<Timed> timed;
  std::vector<std::string> texts;
  std::vector<std::string> plain;
  std::size_t examined = 0;
  for_each_line(text, [&](std::string_view raw) {
    if (examined++ >= kMaxLines) return false;
    std::string_view rest = trim(raw);
    const std::string_view line = rest;
    std::vector<double> times;
    // Collects the leading time tags: "[00:12.00][00:45.50]La" gives two times for one text. The
    // first bracket that is not a time, such as "[Chorus]", ends the loop and stays in the text.
    while (rest.starts_with('[')) {
      auto close = rest.find(']', 1);
      if (close == std::string_view::npos) break;
      auto t = parse_time(rest.substr(1, close - 1));
      if (!t) break;
      // A negative offset must not move a line before the start: 0.2 s with -500 ms becomes 0.
      times.push_back(std::max(*t + offset, 0.0));
      rest = trim_start(rest.substr(close + 1));
    }
    std::string body = without_word_stamps(rest);
    // A timed line with no words is kept, as it marks where the previous line ends; an empty plain
    // line is dropped.
    if (!times.empty()) {
      texts.push_back(std::move(body));
      for (double t : times) timed.push_back({t, texts.size() - 1});
    } else if (!body.empty() && !is_metadata(line)) {
      plain.push_back(std::move(body));
    }
    return true;
  });

  Document doc;
  doc.status = "ok";
  doc.source = std::string(source);
  doc.track_key = std::string(track_key);
  doc.artist = std::string(artist);
  doc.title = std::string(title);
  if (!timed.empty()) {
    // Stable, so lines with the same time keep the order of the file.
    std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.at < b.at; });
    std::size_t bytes = 0;
    for (const auto& t : timed) {
      // Needed besides the limit on examined lines, because one line can carry many tags. The cut
      // comes after sorting, so the latest times are the ones lost.
      if (doc.lines.size() == kMaxLines) break;
      bytes += texts[t.text].size();
      if (bytes > kMaxTimedText) break;
      doc.lines.push_back({t.at, texts[t.text]});
    }
    doc.synced = true;
    return doc;
  }
  // With nothing returned, the lookup goes on to its next source.
  if (plain.empty()) return std::nullopt;
  for (auto& p : plain) doc.lines.push_back({std::nullopt, std::move(p)});
  return doc;
}

std::vector<Line> parse_srt(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Line ends are made uniform first, because blocks are split at two line feeds in a row. A
    // carriage return on its own is kept.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  std::vector<Line> out;
  std::string_view all = text;
  std::size_t pos = 0, blocks = 0;
  for (;;) {
    if (blocks++ >= kMaxBlocks) break;
    auto sep = all.find("\n\n", pos);
    auto block = all.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    std::vector<std::string_view> lines;
    std::size_t lp = 0;
    for (;;) {
      auto nl = block.find('\n', lp);
      auto l = trim(block.substr(lp, nl == std::string_view::npos ? std::string_view::npos : nl - lp));
      // Dropping empty lines also takes care of extra blank lines between cues, which end up at
      // the start of the next block.
      if (!l.empty()) lines.push_back(l);
      if (nl == std::string_view::npos) break;
      lp = nl + 1;
    }
    // The cue number is optional: the timing is on the first line if that holds an arrow,
    // otherwise on the second.
    std::size_t timing = lines.empty() ? 0 : lines[0].find("-->") != std::string_view::npos ? 0 : 1;
    // False for an empty block and for one that holds nothing but a number.
    if (timing < lines.size()) {
      auto tl = lines[timing];
      auto arrow = tl.find("-->");
      // Only the start is used: "00:00:01,500 --> 00:00:04,000" gives 1.5.
      auto start = parse_time(trim(tl.substr(0, arrow)));
      std::string joined;
      for (std::size_t k = timing + 1; k < lines.size(); ++k) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(lines[k]);
      }
      // A cue with an unreadable start or no text is skipped, and the following blocks are still
      // read.
      if (start && !joined.empty()) out.push_back({*start, std::move(joined)});
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 2;
  }
  // Cues may be out of order in the file; those with equal starts keep their order.
  std::stable_sort(out.begin(), out.end(), earlier);
  return out;
}

}  // namespace quelp::lyrics
