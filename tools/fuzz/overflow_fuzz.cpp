// A target with a deliberate signed overflow: the check that a sanitizer report
// ends the fuzzer's run with a failure instead of a line in its output.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(int)) return 0;
  int v;
  std::memcpy(&v, data, sizeof v);
  if (v > 0) {
    volatile int sum = v + INT_MAX;
    (void)sum;
  }
  return 0;
}
