// Installing a signed 64 MiB add-on package from a local HTTPS catalogue
// (download, SHA-256, Ed25519, unpack, check, swap) against `sha256sum` plus
// `unzip` of the same file, in the same run. Goal: at most 1.5 times theirs.
#include <sodium.h>
#include <zip.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench_support.hpp"
#include "plugins/plugins.hpp"

namespace fs = std::filesystem;
using namespace quelp;

namespace {

// Built once by `setup()` and shared by both benchmarks, so the install and the reference tools
// work on the same `package` file; `settings` holds what the installer needs to reach the local
// server and check the signature.
struct Setup {
  fs::path dir;
  net::Catalogue settings;
  fs::path package;
  shell::App* app = nullptr;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The encoded length counts the closing NUL that libsodium writes, so the last character is
// dropped: a 64-byte signature takes a buffer of 89 and comes back as 88 characters.
std::string b64(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A visual pack padded with incompressible files up to just under 64 MiB.
void make_package(const fs::path& file) {
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  auto add = [&](const std::string& name, std::string data, bool store) {
    // libzip reads the buffer only in `zip_close`, long after `data` is gone, so it gets its own
    // copy. The final 1 makes libzip release it with `free`, hence `malloc`; at least one byte is
    // asked for because `malloc(0)` may return null.
    void* copy = std::malloc(data.size() ? data.size() : 1);
    std::memcpy(copy, data.data(), data.size());
    auto idx = zip_file_add(za, name.c_str(), zip_source_buffer(za, copy, data.size(), 1), 0);
    if (store) zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_STORE, 0);
  };
  add("plugin.json", R"({"id":"bench","name":"Bench","version":"1","api":1,"platform":"any","kind":"visuals"})", false);
  add("visuals.json", R"({"id":"bench","presets":[]})", false);
  // The fixed seed gives the same textures on each run. 31 files of 2 MiB make 62 MiB, which
  // leaves room for the manifests and zip headers.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 31; ++i) {
    std::string chunk(2u << 20, '\0');
    for (std::size_t j = 0; j < chunk.size(); j += 8) {
      auto v = rng();
      std::memcpy(chunk.data() + j, &v, 8);
    }
    add("textures/t" + std::to_string(i) + ".bin", std::move(chunk), true);
  }
  zip_close(za);
}

// The first benchmark to call this pays for building the package and starting the server, before
// its measured rounds begin; later calls get the same object.
Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup;
    s->dir = bench::private_homes("quelp-bench-plugins");
    s->app = new shell::App(shell::App::Options{});

    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // The key pair is new in each process, so the signature below verifies only against the `pk`
    // put into `settings.plugin_key`.
    crypto_sign_keypair(pk, sk);
    auto www = s->dir / "catalogue/www/files/quelp/plugins";
    fs::create_directories(www);
    s->package = www / "bench.zip";
    make_package(s->package);
    // Hash and signature both cover these finished zip bytes, so they are read back only after
    // `make_package` has closed the archive.
    auto bytes = read_all(s->package);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    std::ofstream(www / "bench.json") << R"({"id":"bench","packages":{"any":{"file":"bench.zip","sha256":")"
                                      << plugins::sha256_hex(bytes) << R"(","signature":")" << b64(sig, sizeof sig)
                                      << R"("}}})";

    auto info = bench::start_fake_server("fake_catalogue.py", {"serve", "--root", (s->dir / "catalogue").string()}, s->dir);
    s->settings.origin = "https://127.0.0.1:" + std::to_string(info["port"].get<int>());
    s->settings.plugin_key = b64(pk, sizeof pk);
    s->settings.ca_file = info["ca"].get<std::string>();
    return s;
  }();
  return *s;
}

void BM_InstallSigned64MiB(benchmark::State& st) {
  auto& s = setup();
  bench::wall_iterations(st, [&]() -> std::optional<std::string> {
    auto m = plugins::install_with(*s.app, "bench", s.settings);
    if (!m) return m.error();
    return std::nullopt;
  });
  if (st.error_occurred()) return;
  // Decimal megabytes: the 62 MiB of textures alone show as about 65.
  st.counters["MB"] = double(fs::file_size(s.package)) / 1e6;
}
BENCHMARK(BM_InstallSigned64MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The reference: hash and unpack the same file with the system's tools.
void BM_Sha256sumPlusUnzip(benchmark::State& st) {
  auto& s = setup();
  auto out = s.dir / "unzip-out";
  bench::manual_iterations(st, [&]() -> bench::Timed {
    // Clearing the previous round's output is not counted, as only the two commands' own times are
    // returned.
    fs::remove_all(out);
    double a = bench::seconds_of({"sha256sum", s.package.string()});
    double b = bench::seconds_of({"unzip", "-q", "-o", s.package.string(), "-d", out.string()});
    if (a < 0 || b < 0) return std::unexpected("sha256sum or unzip failed");
    return a + b;
  });
}
BENCHMARK(BM_Sha256sumPlusUnzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
