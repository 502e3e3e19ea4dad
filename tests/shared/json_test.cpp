/*
 * Pins down the strict JSON layer: parsing reports bad input as an error value, the integer
 * readers refuse what does not fit, and the writer yields stable text. Several tests parse and
 * then dump, so they depend on both sides keeping member order.
 */
#include <gtest/gtest.h>

#include "quelp_shared/json.hpp"

using namespace quelp::json;

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":[{"a":1},{"a":1}]})", true},  // same key in sibling objects is fine
      {R"({"x":[{"a":1,"b":{"c":1,"c":2}}]})", false},
      {R"([1,2,3] x)", false},
      {R"({"a":)", false},
  };
  for (auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
}

TEST(StrictJson, RefusesDeepNestingWithoutCrashing) {
  // The brackets are balanced, so depth is the only reason to refuse.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("deep"), std::string::npos);
}

TEST(StrictJson, IntegersAreRangeChecked) {
  EXPECT_EQ(*as_u8(Json(255)), 255);
  EXPECT_FALSE(as_u8(Json(256)).has_value());
  EXPECT_FALSE(as_u8(Json(-1)).has_value());
  EXPECT_FALSE(as_u64(Json(-1)).has_value());
  EXPECT_FALSE(as_u8(Json("7")).has_value());
  EXPECT_FALSE(as_u8(Json(1.5)).has_value());
  EXPECT_EQ(*as_i32(Json(-5)), -5);
  // The texts tell a number out of range from a value of the wrong type.
  EXPECT_EQ(as_u8(Json(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(as_u8(Json("7")).error(), "invalid type: string \"7\", expected u8");
}

TEST(JsonWriter, FloatsKeepTheirShortestForm) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.7f, "0.7"}, {0.9181369f, "0.9181369"}, {1.0f, "1.0"}, {0.5f, "0.5"}, {-12.0f, "-12.0"}};
  for (auto& c : cases) EXPECT_EQ(dump(Json(f32(c.value))), c.text);
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because "\xffb" would be read as one longer hex escape.
  Json j = std::string("a\xff" "b");
  EXPECT_EQ(dump(j), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(StrictJson, AKeyFilterDropsUnknownMembersButStillChecksThem) {
  // The filter is asked at every depth, inside arrays too: "junk" goes from the top level, from
  // "b" and from the object in "c".
  auto keep = [](std::string_view k) { return k != "junk"; };
  auto r = parse_strict(R"({"a":1,"junk":{"x":[1,2,{"y":3}]},"b":{"junk":5,"c":[{"junk":1,"d":2}]}})", keep);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(dump(*r), R"({"a":1,"b":{"c":[{"d":2}]}})");
  // Key order is kept as written.
  EXPECT_EQ(dump(*parse_strict(R"({"z":1,"a":2,"m":3})")), R"({"z":1,"a":2,"m":3})");
  // Skipped values are still strict.
  EXPECT_FALSE(parse_strict(R"({"junk":{"x":1,"x":2}})", keep).has_value());
  EXPECT_FALSE(parse_strict(R"({"junk":[1,}})", keep).has_value());
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})", keep).has_value());
}
