/*
 * Fixes the line protocol and the stored analysis format from both directions: which event lines
 * are accepted, and which exact bytes requests and analyses are written as. Requests and analyses
 * are also read back after writing, so reader and writer cannot drift apart unnoticed. The last
 * test covers the UTF-8 repair that the cache tests rely on for file names.
 */
#include <gtest/gtest.h>

#include "quelp_shared/cache.hpp"
#include "quelp_shared/protocol.hpp"

using namespace quelp_shared;
using namespace quelp_shared::protocol;

namespace {
// It has no "generation", which readers must accept.
const char* kAnalysis =
    R"({"engine":"e","path":"/a.wav","sample_rate":48000,"frames":10,"stems":[{"id":"bass","kind":"bass","hz":110}],"created":1,"bytes":2})";
}

TEST(Protocol, EventLinesAcceptedAndRefused) {
  // Member order, blanks, unknown members and a trailing carriage return do not matter. Counts
  // must be plain unsigned integers: 18446744073709551615 is the largest 64-bit value and passes,
  // one more fails, and so do 1.0 and 1e2 although they are whole. Repeated keys are refused even
  // inside a stem. "missing_bytes" of 4294967296 shows that it is wider than 32 bits.
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"event":"phase","phase":"decode","done":1,"total":2})", true},
      {R"({ "total" : 2 , "done":1, "extra":{"x":[1]}, "phase":"decode", "event":"phase" })", true},
      {"{\"event\":\"phase\",\"phase\":\"x\",\"done\":1,\"total\":2}\r", true},
      {R"({"event":"phase","phase":"x","done":18446744073709551615,"total":0})", true},
      {R"({"event":"phase","phase":"x","done":18446744073709551616,"total":0})", false},
      {R"({"event":"phase","phase":"x","done":-1,"total":0})", false},
      {R"({"event":"phase","phase":"x","done":1.0,"total":0})", false},
      {R"({"event":"phase","phase":"x","done":1e2,"total":0})", false},
      {R"({"event":"phase","phase":"x","done":1})", false},
      {R"({"event":"phase","phase":"x","done":1,"total":2,"done":3})", false},
      {R"({"event":"Done"})", false},
      {R"({"event":7})", false},
      {R"({"phase":"x"})", false},
      {"", false},
      {"[1]", false},
      {R"({"event":"done"})", true},
      {R"({"event":"done","analysis":null})", true},
      {std::string(R"({"event":"done","analysis":)") + kAnalysis + "}", true},
      {R"({"event":"done","analysis":{"engine":"e"}})", false},
      {R"({"event":"done","analysis":{"engine":"e","path":"p","sample_rate":1,"frames":1,"stems":[{"id":"a","kind":"k","kind":"k"}],"created":1,"bytes":1}})",
       false},
      {R"({"event":"error","message":"Zły plik"})", true},
      {R"({"event":"error"})", false},
      {R"({"event":"info","engine":"x","supported":true,"missing_bytes":0})", true},
      {R"({"event":"info","engine":"x","supported":1,"missing_bytes":0})", false},
      {R"({"event":"info","engine":"x","supported":true,"missing_bytes":4294967296})", true},
  };
  for (auto& c : cases) EXPECT_EQ(read_event(c.line).has_value(), c.ok) << c.line;
}

TEST(Protocol, DoneWithoutAnalysisMeansCancelled) {
  auto e = read_event(R"({"event":"done"})");
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<DoneEvent>(*e));
  // A missing analysis is a valid result, so whoever handles the event must test for it before
  // use.
  EXPECT_FALSE(std::get<DoneEvent>(*e).analysis);
}

TEST(Protocol, RequestsAreByteExact) {
  struct Case {
    Request request;
    std::string line;
  } cases[] = {
      {InfoRequest{"/d/deconstruct"}, "{\"op\":\"info\",\"data_dir\":\"/d/deconstruct\"}\n"},
      {AnalyzeRequest{"/d", "/c", "0123456789abcdef01234567", "/m/Zażółć.flac", "/c/.input-1.f32", 44100},
       "{\"op\":\"analyze\",\"data_dir\":\"/d\",\"cache_dir\":\"/c\",\"key\":\"0123456789abcdef01234567\","
       "\"source\":\"/m/Zażółć.flac\",\"input\":\"/c/.input-1.f32\",\"sample_rate\":44100}\n"},
      {SplitRequest{"/c", "k", "bass"}, "{\"op\":\"split\",\"cache_dir\":\"/c\",\"key\":\"k\",\"id\":\"bass\"}\n"},
      {MergeRequest{"/c", "k", "bass"}, "{\"op\":\"merge\",\"cache_dir\":\"/c\",\"key\":\"k\",\"id\":\"bass\"}\n"},
  };
  for (auto& c : cases) {
    auto line = write_request(c.request);
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(*line, c.line);
    // The reader gets the line without its newline. Only the kind of request is compared after the
    // round trip, not its fields.
    auto back = read_request(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->index(), c.request.index());
  }
}

TEST(Protocol, PathThatIsNotUtf8CannotBeWritten) {
  // The writer refuses instead of putting in a replacement character, which would name a different
  // file.
  auto r = write_request(InfoRequest{std::string("/d/\xFF")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

TEST(Protocol, StemDefLeavesOutNullMembersAndGenerationIsAlwaysWritten) {
  // The stem has no parent, so "parent" is missing from the text, while the empty generation is
  // still written as "".
  cache::Analysis a{"e", "/a", 48000, 10, {{"bass", "bass", std::nullopt, 440}}, 1, 2, ""};
  EXPECT_EQ(cache::write_analysis(a),
            R"({"engine":"e","path":"/a","sample_rate":48000,"frames":10,"stems":[{"id":"bass","kind":"bass","hz":440}],"created":1,"bytes":2,"generation":""})");
  auto back = cache::read_analysis(cache::write_analysis(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
}

TEST(Protocol, AnalysisRules) {
  // "sample_rate" has to fit 32 bits, so 4294967296 is one too many. A null "parent" or "hz" is
  // allowed, but a fractional "hz" is not, and an empty stem list is fine. "generation" may be
  // missing but must be text when present.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {kAnalysis, true},
      {R"(  {"engine":"e","path":"p","sample_rate":1,"frames":1,"stems":[],"created":1,"bytes":1}  )", true},
      {R"({"engine":"e","path":"p","sample_rate":1,"frames":1,"stems":[],"created":1})", false},  // no bytes
      {R"({"engine":"e","path":"p","sample_rate":4294967296,"frames":1,"stems":[],"created":1,"bytes":1})", false},
      {R"({"engine":"e","path":"p","sample_rate":1,"frames":1,"stems":[{"id":"a","kind":"b","parent":null,"hz":null}],"created":1,"bytes":1})",
       true},
      {R"({"engine":"e","path":"p","sample_rate":1,"frames":1,"stems":[{"id":"a","kind":"b","hz":1.5}],"created":1,"bytes":1})",
       false},
      {R"({"engine":"e","path":"p","sample_rate":1,"frames":1,"stems":[],"created":1,"bytes":1,"generation":3})", false},
      {R"({"engine":"e","path":"p","sample_rate":1,"frames":1,"stems":[],"created":1,"bytes":1} x)", false},
  };
  for (auto& c : cases) EXPECT_EQ(cache::read_analysis(c.text).has_value(), c.ok) << c.text;
}

TEST(Utf8, MaximalSubpartsBecomeOneReplacementEach) {
  // Bytes that begin a valid sequence and then break off become one replacement together: E2 82
  // before "x" gives one. Bytes that cannot start or continue a sequence are replaced singly: A0
  // may not follow ED, so ED A0 80 gives three.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xE2\x82\x78", "\xEF\xBF\xBDx"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: no valid prefix
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Text is valid exactly when the repair leaves it unchanged, which ties the two functions
    // together.
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
  }
}
