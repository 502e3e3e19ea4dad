// The pure text functions of the account module.
#include <gtest/gtest.h>

#include <cstdio>

#include "youtube/youtube.hpp"

namespace yt = quelp::youtube;

// Escaping works on bytes: letters, digits and "-", ".", "_", "~" stay, everything else becomes
// %XX in capitals, so the two-byte "ą" gives two escapes.
TEST(YoutubeText, EscapeAndUnescape) {
  EXPECT_EQ(yt::escape("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(yt::escape("A-z.0_9~\n"), "A-z.0_9~%0A");
  EXPECT_EQ(yt::escape("ą"), "%C4%85");
  // Decoding turns "+" into a space and accepts hex digits in either case. A "%" without two hex
  // digits after it is kept as it stands, also at the very end of the text.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%2Fc%zz%4", "a b/c%zz%4"}, {"%41%6a", "Aj"}, {"%", "%"}, {"%4", "%4"}, {"%C4%85", "ą"},
      {"%FF", "\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
  };
  for (auto& c : cases) EXPECT_EQ(yt::unescape(c.in), c.out) << c.in;
}

// Durations add up days, hours, minutes and seconds: PT4M13S is 4 * 60 + 13 = 253 and P1DT1H is
// 86400 + 3600 = 90000. Months and weeks, a number without a unit and a text without the leading
// "P" give 0. Numbers are read as floating point, so a very long one does not overflow.
TEST(YoutubeText, Seconds) {
  struct Case {
    const char* in;
    double out;
  } cases[] = {{"PT4M13S", 253}, {"P1DT1H", 90000}, {"P1M", 0},      {"PT1H2M3S", 3723},
               {"P2W", 0},       {"", 0},           {"T5S", 0},      {"PT5", 0},
               {"PT1D", 86400},  {"PTS", 0},        {"P1DT", 86400}, {"PT99999999999999999999999S", 1e23}};
  for (auto& c : cases) EXPECT_DOUBLE_EQ(yt::seconds(c.in), c.out) << c.in;
}

// A list in a watch link wins over the video, except one starting with "RD", where the video is
// taken. A bare text is a playlist if it starts with a prefix such as PL or UU, otherwise a video,
// provided it passes as an id.
TEST(YoutubeText, ParseLink) {
  using L = yt::Link;
  struct Case {
    const char* in;
    std::optional<L> out;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", L{L::Video, "dQw4w9WgXcQ"}},
      {"https://www.youtube.com/watch?v=abc", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PLabcdef123", L{L::Playlist, "PLabcdef123"}},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=RDdQw4w9WgXcQ", L{L::Video, "dQw4w9WgXcQ"}},
      {"https://youtu.be/dQw4w9WgXcQ?t=3", L{L::Video, "dQw4w9WgXcQ"}},
      {"https://www.youtube.com/shorts/abcdef", L{L::Video, "abcdef"}},
      {"https://www.youtube.com/embed/abcdefg", L{L::Video, "abcdefg"}},
      {"PLabcdefghi", L{L::Playlist, "PLabcdefghi"}},
      {"UUabcdefghi", L{L::Playlist, "UUabcdefghi"}},
      {"dQw4w9WgXcQ", L{L::Video, "dQw4w9WgXcQ"}},
      {"dQw4w9.gXcQ", std::nullopt},
      {"short", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(yt::parse_link(c.in), c.out) << c.in;
  // Ids past the bound are no ids, whichever way they come.
  const std::string longest(yt::kMaxId, 'a'), past(yt::kMaxId + 1, 'a');
  EXPECT_EQ(yt::parse_link(longest), (L{L::Video, longest}));
  // Two characters are taken off before "PL" is added, so this id is exactly as long as the bound
  // allows, prefix included.
  EXPECT_EQ(yt::parse_link("PL" + longest.substr(2)), (L{L::Playlist, "PL" + longest.substr(2)}));
  for (const std::string& bad : {past, "PL" + past, "https://www.youtube.com/watch?v=" + past,
                                 "https://www.youtube.com/playlist?list=PL" + past, "https://youtu.be/" + past})
    EXPECT_EQ(yt::parse_link(bad), std::nullopt) << bad.substr(0, 40);
}

// An id consists of letters, digits, "-" and "_", so it can stand in an address without escaping.
// Six characters are enough, three are not, and kMaxId is itself still allowed.
TEST(YoutubeText, SafeIds) {
  for (const char* ok : {"abcdef", "dQw4w9WgXcQ", "a-_9Zz"}) EXPECT_TRUE(yt::safe_id(ok)) << ok;
  for (const char* bad : {"abc", "", "abc/def", "abcdef&x=1", "abc def", "a\"bcdef"})
    EXPECT_FALSE(yt::safe_id(bad)) << bad;
  EXPECT_TRUE(yt::safe_id(std::string(yt::kMaxId, 'a')));
  EXPECT_FALSE(yt::safe_id(std::string(yt::kMaxId + 1, 'a')));
}

// The reason prefers error_description, then an error that is a text. If the description has the
// wrong type or the error is an object, only the status number is shown.
TEST(YoutubeText, ReasonAndExpired) {
  struct Case {
    long status;
    const char* body;
    const char* text;
    bool expired;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       "Google odmówił (400): Token has been expired or revoked.", true},
      {400, R"({"error":"invalid_grant"})", "Google odmówił (400): invalid_grant", true},
      {403, R"({"error":{"code":403,"message":"quota"}})", "Google odmówił (403)", false},
      {500, "<html>oops</html>", "Google odmówił (500)", false},
      {401, R"({"error_description":7,"error":"x"})", "Google odmówił (401)", false},
  };
  for (auto& c : cases) {
    auto text = yt::reason(c.status, c.body);
    EXPECT_EQ(text, c.text) << c.body;
    std::optional<std::string> code;
    // Derives the code from the body by its literal text. In the first case the message alone does
    // not contain "invalid_grant", so only the code marks the grant as expired.
    if (std::string_view(c.body).find("\"error\":\"invalid_grant\"") != std::string_view::npos) code = "invalid_grant";
    EXPECT_EQ(yt::expired(yt::Failure{text, code}), c.expired) << c.body;
  }
  // The code alone, or the text alone, is enough.
  EXPECT_TRUE(yt::expired({"Google odmówił (400): Bad Request", "invalid_grant"}));
  EXPECT_TRUE(yt::expired({"Google odmówił (400): invalid_grant", std::nullopt}));
  // The comparison respects case, and a different code does not count either.
  EXPECT_FALSE(yt::expired({"Google odmówił (400): INVALID_GRANT", "invalid_request"}));
}

TEST(YoutubeText, ChallengeMatchesOpenssl) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // Does the S256 calculation with outside tools: the raw SHA-256 digest in URL-safe base64,
  // without padding or line feed. printf adds no line feed of its own, which would change the
  // digest.
  std::string cmd = "printf %s '" + verifier + "' | openssl dgst -sha256 -binary | basenc --base64url | tr -d '=\\n'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[128] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string expected(buf, n);
  // A digest of 32 bytes takes 43 characters in base64 without padding. This check also catches a
  // missing tool, whose output would be empty.
  EXPECT_EQ(expected.size(), 43u);
  EXPECT_EQ(yt::challenge(verifier), expected);
  // The well-known pair from the PKCE standard, so the function is held to a fixed value as well
  // as to the tools.
  EXPECT_EQ(yt::challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(YoutubeText, Nonces) {
  auto a = yt::nonce(), b = yt::nonce();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  // A nonce that passes as an id needs no escaping in an address and comes back in the redirect
  // unchanged.
  EXPECT_TRUE(yt::safe_id(a));
}

// Values are percent-decoded, and of a repeated parameter the last one counts. Names respect case,
// so "Code" is not the code. A name without "=" is absent, while "state=" is present and empty, a
// difference the caller can see.
TEST(YoutubeText, RedirectRequest) {
  struct Case {
    const char* line;
    std::optional<std::string> code, state, error;
  } cases[] = {
      {"GET /?code=4%2F0Ab&state=xyz&scope=s HTTP/1.1\r\n", "4/0Ab", "xyz", std::nullopt},
      {"GET /?error=access_denied&state=s1&state=s2 HTTP/1.1\r\n", std::nullopt, "s2", "access_denied"},
      {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"GET /?Code=a&code&state= HTTP/1.1", std::nullopt, "", std::nullopt},
  };
  for (auto& c : cases) {
    auto r = yt::parse_redirect(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.state, c.state) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

// The message may carry text from the redirect, so markup characters and both kinds of quotes must
// reach the page as entities.
TEST(YoutubeText, PageEscapesMarkup) {
  auto p = yt::page("Nie udało się", "zgoda nieudzielona: <b>\"x\"&'y'</b>");
  EXPECT_TRUE(p.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  EXPECT_NE(p.find("&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(p.find("<b>"), std::string::npos);
  // The body starts after the blank line, four bytes past its beginning. Its length is counted in
  // bytes, which matters here because the Polish letters in the title take two each.
  auto body = p.substr(p.find("\r\n\r\n") + 4);
  EXPECT_NE(p.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}
