/*
 * Feeds short lyric texts to the parsers and compares what comes back with literals written beside
 * them. Timed-line texts go through lrc(), which fills in a fixed track, and dump() flattens the
 * resulting lines into one string, so order, time and text are checked in a single comparison. The
 * tables cover the grammar a row at a time, while separate tests cover the line and block limits,
 * the growth of parse time with input size, and the exact JSON text of a document.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "lyrics/lyrics.hpp"

using namespace quelp::lyrics;

namespace {

// The fixed source, key, artist and title come back in the document, and the checks on source,
// track_key and the JSON text depend on these very values. An empty optional means the text held
// no lyrics.
std::optional<Document> lrc(std::string_view text) { return parsed(text, "file", "/t.flac", "A", "T"); }

// Writes one "time|text" row per line in the order given, so a wrong sort shows up as a different
// string. An untimed line has "-" for its time.
std::string dump(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) {
    // std::to_string writes six decimals and the substr keeps the point and two digits after it:
    // 12.5 becomes "12.500000" and then "12.50". Later digits are cut, not rounded.
    out += l.at ? std::to_string(*l.at).substr(0, std::to_string(*l.at).find('.') + 3) : std::string("-");
    out += "|" + l.text + "\n";
  }
  return out;
}

// One row for parse_time; a want of nullopt means the text must be refused, which is different
// from a time of 0.
struct TimeCase {
  const char* text;
  std::optional<double> want;
};

TEST(ParseTime, Grammar) {
  // The accepted rows give seconds: "1:02:03" is 3600 + 120 + 3 = 3723, and "1:5e1" is 60 + 50 =
  // 110. The leading field may pass 59, as in "75:00", but seconds may not, so "00:60" is refused.
  // The field must also be the whole text, without a space on either side.
  const TimeCase cases[] = {
      {"00:12.50", 12.5},
      {"00:12,50", 12.5},
      {"75:00", 4500},
      {"1:02:03", 3723},
      {"00:00:01,000", 1},
      {"-1:00:00", -3600},  // hours have no range test
      {"+1:05", 65},
      {"1:5e1", 110},
      {"1:.5", 60.5},
      {"1:5.", 65},
      {"00:75.00", std::nullopt},
      {"00:60", std::nullopt},
      {"-1:00", std::nullopt},
      {" 00:12.00", std::nullopt},
      {"00:12.00 ", std::nullopt},
      {"00: 12", std::nullopt},
      {"0x1:00", std::nullopt},
      {"inf:00", std::nullopt},
      {"nan:00", std::nullopt},
      {"1:nan", std::nullopt},
      {"1:infinity", std::nullopt},
      {"12", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {"1:", std::nullopt},
      {"1:e5", std::nullopt},
      {"1:5e", std::nullopt},
      {"1,5:00", std::nullopt},  // a comma only in the seconds
      {"1:00:00,5,5", std::nullopt},
      {"1e400:00", std::nullopt},
      {"1:1e-400", 60},
      {"1e305:00:00", std::nullopt},  // no infinite times
  };
  for (const auto& c : cases) {
    auto got = parse_time(c.text);
    if (!c.want) {
      // The message is built only when the check fails, which is when got holds a value, so
      // reading *got here is sound.
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << *got;
    } else {
      // ASSERT leaves the test on failure, which keeps the next line from reading an empty
      // optional.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
    }
  }
}

// One row for parsed(). The synced flag is stated apart from want, because it tells whether the
// times in the lines came from tags; it is not looked at when want is null.
struct LrcCase {
  const char* name;
  std::string text;
  const char* want;  // dump() of the lines; nullptr: no document
  bool synced;
};

TEST(Parsed, Table) {
  // Offsets are milliseconds added to each time: 12.50 with offset 500 gives 13.00. With -20000,
  // 5.00 would become -15 and is held at 0.00, while 30.00 becomes 10.00. One timed line is enough
  // to make the document synced, and the untimed lines are then dropped; without any, they are
  // kept in file order.
  const LrcCase cases[] = {
      {"offset", "[offset:500]\n[00:12.50]Hello", "13.00|Hello\n", true},
      {"negative offset clamps", "[offset:-20000]\n[00:05.00]a\n[00:30.00]b", "0.00|a\n10.00|b\n", true},
      {"offset with spaces inside", "[offset: 250 ]\n[00:01.00]x", "1.25|x\n", true},
      {"bad offset passed over, next one used", "[offset:abc]\n[offset:1000]\n[00:01.00]x", "2.00|x\n", true},
      {"OFFSET needs exact case but is dropped", "[OFFSET:500]\n[00:01.00]x", "1.00|x\n", true},
      {"OFFSET alone is metadata", "[OFFSET:500]\nplain", "-|plain\n", false},
      {"offset after the lines still counts", "[00:01.00]x\n[offset:1000]", "2.00|x\n", true},
      {"two tags interleave", "[00:10.00][00:40.00]Refrain\n[00:20.00]Verse",
       "10.00|Refrain\n20.00|Verse\n40.00|Refrain\n", true},
      {"tag alone gives empty text", "[00:05.00]", "5.00|\n", true},
      {"space after tag dropped", "[00:05.00]   \t text  ", "5.00|text\n", true},
      {"word stamps removed", "[00:05.00]<00:05.10>Hel<00:05.40>lo", "5.00|Hello\n", true},
      {"other angle pair kept", "[00:05.00]a <b> c", "5.00|a <b> c\n", true},
      {"lone < keeps the rest", "[00:05.00]a < b <00:01", "5.00|a < b <00:01\n", true},
      {"non-time pair kept, scan goes on after >", "[00:01.00]x<a<00:01.00>y<00:02.00>z",
       "1.00|x<a<00:01.00>yz\n", true},
      {"inner spaces kept", "[00:01.00]a   b", "1.00|a   b\n", true},
      {"chorus and metadata dropped with timed lines", "[ar:Artist]\n[Chorus]\n[00:01.00]x", "1.00|x\n", true},
      {"chorus kept without timed lines", "[ar:Artist]\n[AR:Artist]\n[Chorus]\nla la", "-|[Chorus]\n-|la la\n", false},
      {"metadata prefixes", "[al:x]\n[ti:x]\n[au:x]\n[by:x]\n[re:x]\n[ve:x]\n[length:x]\n[Length: 3:00]\nkeep",
       "-|keep\n", false},
      {"space inside tag is text", "[ 00:12.00]text", "-|[ 00:12.00]text\n", false},
      {"space inside tag dropped beside timed", "[ 00:12.00]text\n[00:01.00]x", "1.00|x\n", true},
      {"bad seconds stop the tags", "[00:01.00][00:75.00]x", "1.00|[00:75.00]x\n", true},
      {"negative minutes not a tag", "[-1:00]x", "-|[-1:00]x\n", false},
      {"long minutes and hours", "[75:00]a\n[1:02:03]b\n[00:12,50]c", "12.50|c\n3723.00|b\n4500.00|a\n", true},
      {"unclosed bracket is text", "[00:01.00", "-|[00:01.00\n", false},
      {"equal times keep their order", "[00:01.00]first\n[00:01.00]second\n[00:00.50]zero",
       "0.50|zero\n1.00|first\n1.00|second\n", true},
      {"BOM before offset and tag", "\xEF\xBB\xBF\xEF\xBB\xBF[offset:1000]\n[00:01.00]x", "2.00|x\n", true},
      {"BOM before a time tag", "\xEF\xBB\xBF[00:01.00]x", "1.00|x\n", true},
      {"CRLF", "[00:01.00]a\r\n[00:02.00]b\r\n", "1.00|a\n2.00|b\n", true},
      {"Unicode white space trimmed", "\u3000[00:01.00]\u00A0a\u2003\n\u2028", "1.00|a\n", true},
      {"plain text in order", "one\n\n  two  \nthree", "-|one\n-|two\n-|three\n", false},
      {"only blanks", "\n  \n\t\n", nullptr, false},
      {"only metadata", "[ar:a]\n[ti:b]\n[offset:5]", nullptr, false},
      {"empty", "", nullptr, false},
      {"invalid UTF-8 does not crash", "\xff\xfe[00:01.00]\xc3", "-|\xff\xfe[00:01.00]\xc3\n", false},
  };
  for (const auto& c : cases) {
    auto doc = lrc(c.text);
    // A null want cannot be compared with dump(), and there is no document to look into, so the
    // row ends here.
    if (!c.want) {
      EXPECT_FALSE(doc.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(dump(doc->lines), c.want) << c.name;
    EXPECT_EQ(doc->synced, c.synced) << c.name;
    // These three hold for every accepted row: the status is "ok" whether or not the lines are
    // timed, and the source and key are those lrc() passed in.
    EXPECT_EQ(doc->status, "ok");
    EXPECT_EQ(doc->source, "file");
    EXPECT_EQ(doc->track_key, "/t.flac");
  }
}

// Checks both limits at their edge: how many lines of the text are read, and how many timed lines
// are kept once tags have multiplied them.
TEST(Parsed, LineLimits) {
  // Line 10001 is never looked at.
  std::string text;
  // Blank lines count towards the limit, so ten thousand of them push the stamped line to place
  // 10001.
  for (int i = 0; i < 10000; ++i) text += "\n";
  text += "[00:01.00]late";
  EXPECT_FALSE(lrc(text).has_value());
  // The first line still counts among the 10000.
  EXPECT_TRUE(lrc("[00:01.00]x" + std::string(9999, '\n') + "[00:02.00]y").has_value());

  // 6000 lines of two tags: 12000 timed lines, the earliest 10000 kept.
  text.clear();
  // The first tag runs through 0 to 59 seconds a hundred times and the second is always 600 s.
  // After sorting, the 6000 first tags fill indices 0 to 5999, and the remaining 4000 places go to
  // the 600 s copies.
  for (int i = 0; i < 6000; ++i) text += "[00:" + std::to_string(i % 60) + ".00][10:00.00]l" + std::to_string(i) + "\n";
  auto doc = lrc(text);
  ASSERT_TRUE(doc);
  // The indexing below, up to lines[6000], needs this size, so the test stops here if it is wrong.
  ASSERT_EQ(doc->lines.size(), 10000u);
  EXPECT_EQ(*doc->lines.front().at, 0.0);
  EXPECT_EQ(doc->lines.front().text, "l0");
  EXPECT_EQ(doc->lines[6000].text, "l0");  // first of the 600 s tags, in file order
  EXPECT_EQ(*doc->lines.back().at, 600.0);
}

// This thread's CPU time for one run of `f`, the least of several: another process
// can delay a run but adds little to the thread's own time.
template <class F>
double cpu_seconds(F&& f) {
  // Larger than any real run, so the first measurement always replaces it.
  double best = 1e9;
  for (int run = 0; run < 7; ++run) {
    timespec a{}, b{};
    // This clock counts the calling thread alone, so f must do its work on this thread to be
    // measured.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    // The nanosecond part can be negative when a second boundary is crossed: from 1.9 s to 2.1 s
    // it is 1 + (-0.8) = 0.2. Adding the parts as doubles makes that come out right.
    best = std::min(best, double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9);
  }
  return best;
}

// Each shape is parsed once at the large size to check its result, then timed at both sizes. The
// result check comes first, so a parse that is fast because it gave up early does not pass.
TEST(Parsed, HostileLinesStayLinear) {
  struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;  // about n bytes of it
    // Gets the input as well as the document, because some shapes must come back whole: the first
    // loses just the ten bytes of its time tag.
    std::function<void(const std::string&, const Document&)> check;
    bool linear = true;  // its time is measured against its size
  };
  const Shape shapes[] = {
      {"'<' with one '>' at the end",
       [](std::size_t n) { return "[00:01.00]" + std::string(n, '<') + ">"; },
       [](const std::string& text, const Document& d) { EXPECT_EQ(d.lines[0].text.size(), text.size() - 10); }},
      {"'[' with one ']' at the end", [](std::size_t n) { return std::string(n, '[') + "]"; },
       [](const std::string& text, const Document& d) { EXPECT_EQ(d.lines[0].text, text); }},
      // Thousands of tags on one long line share a bounded amount of text (what is
      // copied grows with tags times text up to that bound, so its time is not linear).
      {"thousands of tags on one line",
       [](std::size_t n) {
         std::string many;
         // Tags take ten bytes each, so they fill about a twentieth of n, and the text half of it.
         // At 2 MiB that is 10485 tags over 1 MiB of text, about 11 GB if each tag got a full
         // copy.
         for (std::size_t i = 0; i < n / 200; ++i) many += "[00:01.00]";
         return many + std::string(n / 2, 'x');
       },
       [](const std::string&, const Document& d) {
         std::size_t bytes = 0;
         for (auto& l : d.lines) bytes += l.text.size();
         // Some lines must survive the bound as well, hence the check for a non-empty document
         // after it.
         EXPECT_LE(bytes, kMaxTimedText);
         EXPECT_FALSE(d.lines.empty());
       },
       false},
  };
  // 32 times the input may take at most 8 times longer per byte (caches, a busy
  // machine); a parse that went back over the line for each character would take
  // about 32 times longer per byte.
  constexpr std::size_t kSmall = 64 << 10, kLarge = 2 << 20;
  // The sizes divide exactly to 32, so the limit is 256: if the small input takes 1 ms, the large
  // one must stay under 256 ms.
  constexpr double kLimit = double(kLarge / kSmall) * 8;
  // Freed blocks stay with the process: otherwise every run of the large input pays
  // the kernel for fresh pages, which dwarfs the parse and tells nothing about it.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // These settings belong to the whole process, and a failed ASSERT returns from the middle of the
  // test. A destructor puts them back on that path too, before later tests run.
  struct Restore {
    ~Restore() {
      // glibc's starting values, and the memory kept back handed to the system.
      mallopt(M_MMAP_THRESHOLD, 128 << 10);
      mallopt(M_TRIM_THRESHOLD, 128 << 10);
      malloc_trim(0);
    }
  } restore;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Both inputs are built outside the timed calls, so making the strings does not count as
    // parsing.
    const std::string small = shape.make(kSmall), large = shape.make(kLarge);
    auto doc = lrc(large);
    ASSERT_TRUE(doc);
    shape.check(large, *doc);
    if (!shape.linear) continue;
    // The ASSERT inside the lambda returns from the lambda alone: a failure is recorded, but the
    // timing goes on.
    const double t_small = cpu_seconds([&] { ASSERT_TRUE(lrc(small)); });
    const double t_large = cpu_seconds([&] { ASSERT_TRUE(lrc(large)); });
    // The floor of one microsecond keeps a tiny measurement from making the quotient huge or
    // dividing by zero.
    EXPECT_LT(t_large / std::max(t_small, 1e-6), kLimit)
        << t_small * 1e3 << " ms for " << small.size() << " bytes, " << t_large * 1e3 << " ms for " << large.size();
  }
}

// parse_srt returns the lines directly, without an optional around them, so a text with nothing
// valid is expected as a dump with no rows, not as a null pointer.
struct SrtCase {
  const char* name;
  std::string text;
  const char* want;
};

TEST(ParseSrt, Table) {
  // Blocks are separated by truly empty lines, and the timing is on a block's first or second
  // line. Text lines are joined with one space, so "Hello" and "world" become "Hello world". What
  // follows the arrow does not decide anything: "--> x" is accepted.
  const SrtCase cases[] = {
      {"four-line block", "1\n00:00:01,000 --> 00:00:02,000\nHello\nworld\n", "1.00|Hello world\n"},
      {"timing on the first line", "00:00:01,000 --> 00:00:02,000\nHello\n", "1.00|Hello\n"},
      {"no text lines dropped", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nx",
       "3.00|x\n"},
      {"out of order sorted", "1\n00:00:05,000 --> 00:00:06,000\nb\n\n2\n00:00:01,000 --> 00:00:02,000\na\n",
       "1.00|a\n5.00|b\n"},
      {"equal starts keep file order", "00:00:01,000 --> x\nfirst\n\n00:00:01,000 --> x\nsecond",
       "1.00|first\n1.00|second\n"},
      {"CRLF splits the same",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\na\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nb\r\n",
       "1.00|a\n3.00|b\n"},
      {"a line of spaces does not split", "1\n00:00:01,000 --> 00:00:02,000\na\n   \n2\n00:00:03,000 --> x\nb",
       "1.00|a 2 00:00:03,000 --> x b\n"},
      {"bad timing passed over", "1\nsoon --> later\na\n\n2\n00:00:03,000 --> x\nb", "3.00|b\n"},
      {"second line is the timing whatever it holds", "1\nhello\nworld", ""},
      {"italics kept", "1\n00:00:01,000 --> 00:00:02,000\n<i>Hi</i>", "1.00|<i>Hi</i>\n"},
      {"timing without arrow on line two", "7\n00:00:02,500\ntext", "2.50|text\n"},
      {"nothing valid", "garbage\n\n\n\xff\xfe", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse_srt(c.text)), c.want) << c.name;
}

TEST(ParseSrt, BlockLimit) {
  std::string text;
  // Each "x" and its blank line form one block of three bytes. They hold no timing but still
  // count, so the timed block comes at place 10001.
  for (int i = 0; i < 10000; ++i) text += "x\n\n";
  text += "00:00:01,000 --> 00:00:02,000\nlate";
  EXPECT_TRUE(parse_srt(text).empty());
  // Cutting three bytes removes exactly one block; the timed one moves to place 10000 and is read.
  EXPECT_EQ(parse_srt(text.substr(3)).size(), 1u);
}

TEST(Document, JsonKeysInOrder) {
  // The untimed "plain" is dropped beside the timed line, which is why the JSON below lists one
  // line. The text is known to give a document, so the optional is read without a check.
  Document d = *lrc("[00:01.00]x\nplain");
  // Comparing the written text, not the parsed values, makes the order of the keys part of the
  // check.
  EXPECT_EQ(to_json(d).dump(),
            R"({"track_key":"/t.flac","artist":"A","title":"T","lines":[{"at":1.0,"text":"x"}],"synced":true,"source":"file","status":"ok"})");
  // An untimed line keeps its "at" key with null, so a reader of the JSON can rely on the key
  // being there.
  EXPECT_EQ(to_json(*lrc("plain")).dump().find(R"("lines":[{"at":null,"text":"plain"}])") != std::string::npos, true);
  // The first argument of empty() ends up as the status, and a document without lines is not
  // synced.
  EXPECT_EQ(to_json(Document::empty("empty", "", "", "")).dump(),
            R"({"track_key":"","artist":"","title":"","lines":[],"synced":false,"source":"","status":"empty"})");
}

}  // namespace
