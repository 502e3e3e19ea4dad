// What the output thread makes of each failed write, with alsa-lib's recovery
// standing in as a table column: whether it is tried and what it answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "audio/device.hpp"

namespace quelp::audio::device {
namespace {

TEST(WriteErrors, EachErrorLeadsToItsRecoveryOrAReopen) {
  struct Case {
    int err;
    std::optional<int> recovery;  // none: recovery must not be tried
    WriteFault expected;
  };
  const Case cases[] = {
      {-EAGAIN, std::nullopt, WriteFault::Retry},
      {-EINTR, std::nullopt, WriteFault::Retry},
      {-EPIPE, 0, WriteFault::Underrun},
      {-EPIPE, -EIO, WriteFault::Lost},
      {-ESTRPIPE, 0, WriteFault::Resumed},
      {-ESTRPIPE, -ENODEV, WriteFault::Lost},
      {-ENODEV, std::nullopt, WriteFault::Lost},
      {-EBADFD, std::nullopt, WriteFault::Lost},
      {-EIO, -EIO, WriteFault::Lost},  // what alsa-lib answers for an error it cannot recover
  };
  for (const auto& c : cases) {
    bool tried = false;
    const auto got = classify_write_error(c.err, [&](int err) {
      tried = true;
      EXPECT_EQ(err, c.err);
      return c.recovery.value_or(0);
    });
    EXPECT_EQ(got, c.expected) << "error " << c.err;
    EXPECT_EQ(tried, c.recovery.has_value()) << "error " << c.err;
  }
}

}  // namespace
}  // namespace quelp::audio::device
