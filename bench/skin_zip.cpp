// Collecting a skin from a package of 100,000 entries (a skin.json, a few images
// and many files of other kinds that are skipped), against libzip merely opening
// every entry once, in the same run. Every taken file is found through one index,
// so the collector stays within a small factor of that walk.
#include <zip.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "skins/skins.hpp"

namespace fs = std::filesystem;
using namespace quelp;

namespace {

const std::string& package() {
  static const std::string bytes = [] {
    auto file = fs::temp_directory_path() / "quelp-bench-skin-100k.zip";
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open");
    auto add = [&](const std::string& name, const std::string& content) {
      void* copy = std::malloc(content.size() + 1);
      std::memcpy(copy, content.data(), content.size());
      zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
      zip_file_add(za, name.c_str(), src, 0);
    };
    for (int i = 0; i < 99980; ++i) add("skorka/inne/" + std::to_string(i) + ".txt", "x");
    add("skorka/skin.json", R"({"name": "Sto tysięcy"})");
    for (int i = 0; i < 19; ++i) add("skorka/" + std::to_string(i) + ".png", std::string(1000, char(i)));
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove(file);
    return ss.str();
  }();
  return bytes;
}

void BM_CollectSkin(benchmark::State& state) {
  const auto& bytes = package();
  for (auto _ : state) {
    auto files = skins::from_zip_reader(bytes);
    if (!files || files->size() != 20) state.SkipWithError("collect failed");
    benchmark::DoNotOptimize(files);
  }
}

void BM_OpenEveryEntry(benchmark::State& state) {
  const auto& bytes = package();
  for (auto _ : state) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_index(za, zip_uint64_t(i), 0, &st);
      if (zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0)) zip_fclose(f);
    }
    zip_discard(za);
    zip_error_fini(&error);
  }
}

BENCHMARK(BM_CollectSkin)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenEveryEntry)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
