// The LRCLIB reply reader against hostile bodies just under the reply cap: a
// shape that is no reply is refused while it is read, never built first.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lyrics/lyrics.hpp"
#include "lyrics/reply.hpp"

namespace quelp::lyrics {
namespace {

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() < bytes) out += unit;
  return out;
}

// Peak resident memory, in KiB, of a child that reads `body` (the child starts
// with this process's pages, so only differences between bodies mean anything).
long peak_kib_reading(const std::string& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)read_reply(body);
    ::_exit(0);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return ru.ru_maxrss;
}

TEST(Reply, HostileShapesAreRefusedWithoutBuildingThem) {
  const std::size_t size = kMaxReplyBytes - 1024;
  // The same size of plain text costs only the body itself.
  const std::string flat = R"({"instrumental":false,"plainLyrics":")" + repeated("la ", size - 64) + "\"}";
  ASSERT_TRUE(read_reply(flat));
  const long baseline = peak_kib_reading(flat);

  const std::string wide = repeated("[],", size);
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // empty: accepted
  } cases[] = {
      {"top-level array of arrays", "[" + wide + "[]]", "invalid type: sequence, expected struct LrclibResponse"},
      {"deep nesting", R"({"x":)" + std::string(size / 2, '[') + std::string(size / 2, ']') + "}", "nesting too deep"},
      {"arrays under a known key", R"({"instrumental":false,"plainLyrics":[)" + wide + "[]]}",
       "invalid type: sequence, expected a string (plainLyrics)"},
      {"arrays under an unknown key", R"({"instrumental":true,"extra":[)" + wide + "[]]}", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), kMaxReplyBytes);
    auto r = read_reply(c.body);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    // Building the arrays took about 150 MiB.
    EXPECT_LT(peak_kib_reading(c.body) - baseline, 16 * 1024);
  }
}

TEST(Reply, ShapesAndTheirTexts) {
  struct Case {
    const char* body;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"instrumental":false,"plainLyrics":"a","syncedLyrics":null,"id":3,"x":{"y":[1]}})", ""},
      {R"(5)", "invalid type: integer `5`, expected struct LrclibResponse"},
      {R"("x")", "invalid type: string, expected struct LrclibResponse"},
      {R"(null)", "invalid type: null, expected struct LrclibResponse"},
      {R"({})", "missing field `instrumental` in struct LrclibResponse"},
      {R"({"instrumental":1})", "invalid type: integer `1`, expected a boolean (instrumental)"},
      {R"({"instrumental":false,"plainLyrics":{}})", "invalid type: map, expected a string (plainLyrics)"},
      {R"({"instrumental":false,"syncedLyrics":1.5})", "invalid type: floating point `1.5`, expected a string (syncedLyrics)"},
      {R"({"instrumental":false,"instrumental":true})", "duplicate field `instrumental` in struct LrclibResponse"},
      // Only the top level is checked for repeated keys.
      {R"({"instrumental":false,"x":{"a":1,"a":2}})", ""},
  };
  for (auto& c : cases) {
    auto r = read_reply(c.body);
    if (*c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    } else {
      EXPECT_TRUE(r) << c.body << ": " << r.error();
    }
  }
  auto r = read_reply(R"({"syncedLyrics":"[00:01.00]a","instrumental":true,"plainLyrics":null})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->instrumental);
  EXPECT_FALSE(r->plain);
  EXPECT_EQ(r->synced, "[00:01.00]a");
  EXPECT_FALSE(read_reply(R"({"instrumental":false} x)"));
  EXPECT_FALSE(read_reply(R"({"instrumental":false)"));
}

}  // namespace
}  // namespace quelp::lyrics
