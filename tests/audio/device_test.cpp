// What the output thread does with each write error alsa-lib can answer.
#include <gtest/gtest.h>

#include <cerrno>

#include "audio/device.hpp"

namespace quelp::audio::device {
namespace {

// Feeds pairs of a negative errno and a recovery result to classify_write_error; the result
// decides only for -EPIPE and -ESTRPIPE, while -ENODEV and -EBADFD must give Reopen with either
// value.
TEST(DeviceWrite, EachErrorLeadsToItsAction) {
  struct Case {
    int err;
    bool recovered;
    WriteAction action;
  } const cases[] = {
      {-EAGAIN, false, WriteAction::Retry},       {-EINTR, false, WriteAction::Retry},
      {-EPIPE, true, WriteAction::Underrun},      {-EPIPE, false, WriteAction::Reopen},
      {-ESTRPIPE, true, WriteAction::Resume},     {-ESTRPIPE, false, WriteAction::Reopen},
      {-ENODEV, false, WriteAction::Reopen},      {-ENODEV, true, WriteAction::Reopen},
      {-EBADFD, false, WriteAction::Reopen},      {-EBADFD, true, WriteAction::Reopen},
      {-EIO, false, WriteAction::Reopen},         {-ENOSPC, false, WriteAction::Reopen},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch; the message negates the code, so
  // -EPIPE shows as errno 32 on Linux.
  for (const auto& c : cases)
    EXPECT_EQ(classify_write_error(c.err, c.recovered), c.action) << "errno " << -c.err << " recovered " << c.recovered;
}

}  // namespace
}  // namespace quelp::audio::device
