// Our converter (libsoxr in 1024-frame chunks) against the same library behind
// FFmpeg (`aresample=resampler=soxr` with our precision and pass band, f32 out) on
// the same ten-minute 44.1 kHz stereo input, converted to 48 kHz, in one run: CPU
// time on both sides. The tool's figure is taken less the same command without the
// converter (its start-up, reading the file and writing the samples), which our
// side does not do either: it converts samples already in memory.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "audio/decode.hpp"
#include "bench_support.hpp"
#include "quelp_shared/resample.hpp"

namespace {

const quelp::bench::Input kWav{"wav", "ten.wav", {"-c:a", "pcm_f32le"}};

std::vector<float> load(const std::string& path) {
  std::vector<float> all;
  (void)quelp::bench::decode_all(path, [&](std::span<const float> s) { all.insert(all.end(), s.begin(), s.end()); });
  return all;
}

// With `convert` false, the same read and write with no converter between.
std::vector<std::string> ffmpeg_soxr(const std::string& path, bool convert) {
  const auto recipe = quelp::Resample::recipe();
  char filter[160];
  std::snprintf(filter, sizeof filter, "aresample=48000:resampler=soxr:precision=%.17g:cutoff=%.17g",
                recipe.precision_bits, recipe.passband_end);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-filter_threads", "1", "-i", path};
  if (convert) args.insert(args.end(), {"-af", filter});
  args.insert(args.end(), {"-c:a", "pcm_f32le", "-f", "f32le", "-"});
  return args;
}

void compare(benchmark::State& state) {
  const std::string path = quelp::bench::input(kWav.file, kWav.codec);
  const std::vector<float> input = load(path);
  std::vector<float> out;
  out.reserve(input.size() * 48000 / 44100 + 8192);
  auto ours = [&] {
    auto r = quelp::Resample::create(44100, 48000, 2);
    if (!r) return false;
    out.clear();
    constexpr std::size_t kBlock = 4608 * 2;  // a decoder's block
    for (std::size_t at = 0; at < input.size(); at += kBlock)
      if (!r->push(std::span<const float>(input.data() + at, std::min(kBlock, input.size() - at)), out)) return false;
    if (!r->flush(out)) return false;
    benchmark::DoNotOptimize(out.data());
    return true;
  };
  quelp::bench::compare(state, "resample/44100_to_48000", ours,
                        {{"ffmpeg_soxr", ffmpeg_soxr(path, true), ffmpeg_soxr(path, false)}}, double(input.size() / 2) / 44100);
}

BENCHMARK(compare)->Name("resample/44100_to_48000")->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return quelp::bench::main_with_comparisons(argc, argv); }
