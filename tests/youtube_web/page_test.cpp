/*
 * Checks how player commands become JavaScript, how a state report carried in the page title is
 * read back, which navigations are let through, and how a burst of window moves collapses into one
 * action. Commands go one way: read_command turns JSON into a Command, and script_for turns a
 * Command into a script or nothing. Reports come the other way as title text, a marker and JSON,
 * which read_title splits while a Watch carries the ended flag from one call to the next. Each
 * test builds its own Watch, so the tests need no order among themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "youtube_web/youtube_web.hpp"

using namespace quelp::youtube_web;
using namespace std::chrono_literals;

namespace {

// The expected scripts embed this expression word for word, so a changed selector in script_for
// must be matched here. The plain video element is only the fallback.
const std::string V = "document.querySelector('video.html5-main-video') || document.querySelector('video')";

// The payload is appended unchecked, so tests can also pass broken JSON.
std::string titled(const std::string& base, const std::string& json) { return base + std::string(kMark) + json; }

}  // namespace

TEST(ScriptFor, WritesEachTransportCommandWithShortestNumbers) {
  struct Case {
    Command c;
    std::optional<std::string> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Finite numbers are clamped: a seek to -5 becomes 0, a volume of 1.7 becomes 1. The sum 0.1 +
  // 0.2 needs all 17 digits to read back as the same double, while 12.25 stays short. Infinity and
  // NaN yield no script instead of being clamped.
  const Case cases[] = {
      {{"play"}, "(" + V + ")?.play()"},
      {{"pause"}, "(" + V + ")?.pause()"},
      {{"stop"}, "(v => { if (v) { v.pause(); v.currentTime = 0 } })(" + V + ")"},
      {{"seek", -5}, "(v => { if (v) v.currentTime = 0 })(" + V + ")"},
      {{"seek", 12.25}, "(v => { if (v) v.currentTime = 12.25 })(" + V + ")"},
      {{"seek", 0.1 + 0.2}, "(v => { if (v) v.currentTime = 0.30000000000000004 })(" + V + ")"},
      {{"volume", 0, 1.7}, "(v => { if (v) v.volume = 1 })(" + V + ")"},
      {{"volume", 0, 0.456}, "(v => { if (v) v.volume = 0.456 })(" + V + ")"},
      {{"volume", 0, -1}, "(v => { if (v) v.volume = 0 })(" + V + ")"},
      {{"seek", inf}, std::nullopt},
      {{"volume", 0, std::nan("")}, std::nullopt},
      {{"load"}, std::nullopt},
      {{"local-end"}, std::nullopt},
      {{"<script>"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(script_for(c.c), c.want) << c.c.kind << " " << c.c.seconds << " " << c.c.value;
}

TEST(ReadCommand, TakesKindSecondsAndValueAndRefusesTheRest) {
  // The unknown title key is ignored, and the absent value key leaves the default 0.
  auto c = read_command(Json::parse(R"({"kind":"seek","seconds":3.5,"title":"<b>x</b>"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, "seek");
  EXPECT_EQ(c->seconds, 3.5);
  EXPECT_EQ(c->value, 0);
  // Wrong types are refused, not converted: the string "5" is no number, and a null value is not
  // treated as an absent one.
  for (const char* bad : {R"(null)", R"([])", R"("play")", R"({})", R"({"kind":3})", R"({"kind":"seek","seconds":"5"})",
                          R"({"kind":"volume","value":null})"})
    EXPECT_FALSE(read_command(Json::parse(bad))) << bad;
}

TEST(ReadTitle, ReportsTheSiteStateAndPassesEndedOnItsRisingEdgeOnly) {
  // All reports below must go through this one Watch; with a fresh one for each call the repeated
  // end would count as a new edge.
  Watch w;
  auto report = [&](const std::string& json) { return read_title(w, titled("Film", json), true).state; };
  auto s = report(R"({"p":1.5,"d":200,"playing":true,"ended":false,"ad":false})");
  ASSERT_TRUE(s);
  // The text is compared exactly, so key order matters, and the integer 200 comes out as 200.0
  // because the field is a floating-point number.
  EXPECT_EQ(to_json(*s).dump(), R"({"position":1.5,"duration":200.0,"playing":true,"ended":false,"error":null})");
  // Ended, then the same ended again: only the first passes on.
  EXPECT_TRUE(report(R"({"p":200,"d":200,"playing":false,"ended":true,"ad":false})")->ended);
  EXPECT_FALSE(report(R"({"p":200,"d":200,"playing":false,"ended":true,"ad":false})")->ended);
  // Sought back and ended again: a second end.
  EXPECT_FALSE(report(R"({"p":10,"d":200,"playing":true,"ended":false,"ad":false})")->ended);
  EXPECT_TRUE(report(R"({"p":200,"d":200,"playing":false,"ended":true,"ad":false})")->ended);
}

TEST(ReadTitle, AnAdvertHidesTimesAndNeverEnds) {
  Watch w;
  auto s = read_title(w, titled("Reklama", R"({"p":5,"d":15,"playing":true,"ended":true,"ad":true})"), true).state;
  ASSERT_TRUE(s);
  EXPECT_EQ(s->position, 0);
  EXPECT_EQ(s->duration, 0);
  EXPECT_FALSE(s->ended);
  // The flag followed the advert's end, so the video's own end right after is not a rising edge.
  EXPECT_FALSE(read_title(w, titled("F", R"({"p":9,"d":9,"playing":false,"ended":true,"ad":false})"), true).state->ended);
}

TEST(ReadTitle, TitlesWithoutAReportOnlyNameTheWindow) {
  struct Case {
    std::string title;
    bool on_site;
    std::string display;
  };
  // With the payload null, cut short, lacking "ad" or holding "1" as a string, there is no state,
  // yet the text before the marker is still shown. The complete report with on_site false is
  // dropped as well.
  const Case cases[] = {
      {"Zwykły tytuł", true, "Zwykły tytuł"},
      {titled("Bez filmu", "null"), true, "Bez filmu"},
      {titled("Zepsuty", "{\"p\":"), true, "Zepsuty"},
      {titled("Brak pola", R"({"p":1,"d":2,"playing":true,"ended":false})"), true, "Brak pola"},
      {titled("Zły typ", R"({"p":"1","d":2,"playing":true,"ended":false,"ad":false})"), true, "Zły typ"},
      {titled("", R"({"p":1,"d":2,"playing":true,"ended":false,"ad":false})"), false, "YouTube"},
      {titled("<img src=x onerror=alert(1)>", "null"), true, "<img src=x onerror=alert(1)>"},
      {"", true, "YouTube"},
  };
  for (const auto& c : cases) {
    // A new Watch for each case keeps an earlier title from influencing the next.
    Watch w;
    auto t = read_title(w, c.title, c.on_site);
    EXPECT_EQ(t.display, c.display) << c.title;
    EXPECT_FALSE(t.state) << c.title;
  }
}

TEST(Route, KeepsTheSiteOnItsGroundAndSendsTheUserElsewhereOnlyWhenAsked) {
  const std::vector<std::string> allowed = {"youtube.com", "googlevideo.com"};
  struct Case {
    const char* url;
    bool gesture, redirect;
    Route want;
  };
  // An allowed host matches whole or as a parent domain, in any letter case: rr1.googlevideo.com
  // passes, notyoutube.com does not. Browser takes a web address, a user gesture and no redirect;
  // plain http to an allowed host goes there too, as only https stays inside. Other schemes are
  // refused even after a click.
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=x", false, false, Route::Allow},
      {"https://youtube.com/", false, true, Route::Allow},
      {"https://rr1.googlevideo.com/v", false, false, Route::Allow},
      {"https://WWW.YouTube.com/", false, false, Route::Allow},
      {"https://notyoutube.com/", true, false, Route::Browser},
      {"https://youtube.com.evil.example/", true, false, Route::Browser},
      {"http://www.youtube.com/watch?v=x", true, false, Route::Browser},
      {"https://example.org/", false, false, Route::Refuse},   // a script or an iframe
      {"https://example.org/", true, true, Route::Refuse},     // a redirect after the click
      {"file:///etc/passwd", true, false, Route::Refuse},
      {"quelp://install?x", true, false, Route::Refuse},
      {"app://localhost/index.html", true, false, Route::Refuse},
      {"javascript:alert(1)", true, false, Route::Refuse},
      {"not a url", true, false, Route::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.url, c.gesture, c.redirect, allowed), c.want) << c.url;
}

TEST(InjectedScript, NamesTheDomainAsAJsonLiteral) {
  auto js = injected_script("you\"tube</script>.com");
  EXPECT_NE(js.find(R"(const DOMAIN = "you\"tube\u003c/script>.com";)"), std::string::npos) << js;
  EXPECT_NE(injected_script("youtube.com").find("const DOMAIN = \"youtube.com\";"), std::string::npos);
}

TEST(MoveDebounce, OnlyTheLastMoveOfABurstActs) {
  // The second move comes about 50 ms into the 110 ms delay, so it replaces the first. Adding 1 or
  // 10 shows which callback ran: 10 means only the last, 11 would mean both.
  MoveDebounce d(110ms);
  std::atomic<int> acted{0};
  d.moved([&] { acted += 1; });
  std::this_thread::sleep_for(50ms);
  d.moved([&] { acted += 10; });
  // Generous: the shared machine may be slow to wake the threads.
  for (int i = 0; i < 100 && acted.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  // Waits longer than the delay, so that a stray extra callback would still be counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(acted.load(), 10);
}
