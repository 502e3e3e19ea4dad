// Installation from a fake catalogue: real HTTPS on 127.0.0.1 with a certificate
// and signing keys made for this run.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "net/catalogue.hpp"
#include "plugin_fixtures.hpp"
#include "plugins/plugins.hpp"
#include "state/dock.hpp"
#include "support/fake_catalogue.hpp"

namespace fs = std::filesystem;
using namespace quelp;
using namespace quelp::testing;

namespace {

// Runs installs against one local server shared by the suite, while SetUp empties the add-on
// folder and the server's files, script and log before each test. Most tests pass their settings
// straight to install_with; the link tests go through the environment instead, because
// install_from_links takes no settings.
class Install : public ::testing::Test {
 protected:
  static inline FakeCatalogue server{"plugins"};
  // One key pair for the whole suite: publish signs with it and settings.plugin_key holds its
  // public half, so published packages pass the signature check unless a test breaks something.
  static inline Keys* keys = nullptr;

  // The server starts first, because the variables set below are taken from its origin and
  // certificate.
  static void SetUpTestSuite() {
    server.start();
    keys = new Keys;
    // For the link thread, which reads the build settings (test builds let the
    // environment set them).
    ::setenv("QUELP_TEST_CATALOGUE_ORIGIN", server.origin().c_str(), 1);
    ::setenv("QUELP_TEST_PLUGIN_PUBKEY", keys->public_b64().c_str(), 1);
    ::setenv("QUELP_TEST_CA_FILE", server.ca.c_str(), 1);
  }
  static void TearDownTestSuite() { server.stop(); }

  void SetUp() override {
    // A server that did not start has no port, and then the other steps would be pointless.
    ASSERT_GT(server.port, 0);
    root = *plugins::root(*t.app);
    fs::remove_all(root);
    fs::remove_all(server.files_dir());
    server.script(Json::object());
    // Some tests compare the whole request log, so requests from an earlier test must not remain
    // in it.
    server.clear_log();
    settings.origin = server.origin();
    settings.plugin_key = keys->public_b64();
    settings.ca_file = server.ca;
    // Bounds the stalled server case, which would otherwise have nothing to end the wait.
    settings.timeout_s = 5;
  }

  // Publishes `package` as the add-on `id` under the platform key.
  void publish(const std::string& id, const std::string& package, const std::string& platform = "any",
               const std::string& file = "") {
    // The file name can be set so that a second package does not reuse the first one's name, as
    // with stems-1.1.zip.
    std::string name = file.empty() ? id + "-1.zip" : file;
    server.put(name, package);
    // The digest and the signature are both taken from the package bytes themselves, so an index
    // made here always matches its package.
    Json index = {{"id", id},
                  {"packages",
                   {{platform, {{"file", name}, {"sha256", plugins::sha256_hex(package)}, {"signature", keys->sign(package)}}}}}};
    server.put(id + ".json", index.dump());
  }

  // Lists files and folders relative to root, hidden ones included, so leftovers of an install
  // would show up. Directory order is unspecified, hence the sort. With the error code passed in,
  // an absent root gives an empty list instead of an exception.
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root, ec)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<plugins::Manifest> run(const std::string& id) { return plugins::install_with(*t.app, id, settings); }

  TestApp& t = test_app();
  fs::path root;
  net::Catalogue settings;
};

TEST_F(Install, VisualPack) {
  publish("waves", make_zip(visual_pack("waves")));
  Recorder events(*t.app, {"plugins:changed"});
  auto m = run("waves");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "Pack waves");
  EXPECT_EQ(listing(), (std::vector<std::string>{"waves", "waves/plugin.json", "waves/visuals.json"}));
  // One event for the whole install, although it wrote two files.
  EXPECT_EQ(events.take().size(), 1u);
  auto packs = plugins::visual_packs(*t.app);
  ASSERT_EQ(packs.size(), 1u);
  // The version comes from plugin.json; the visuals.json of the same pack says "9".
  EXPECT_EQ(packs[0]["version"], "1.0");
  // Exactly two requests, the index before the package that it names.
  EXPECT_EQ(server.log(), "GET /files/quelp/plugins/waves.json\nGET /files/quelp/plugins/waves-1.zip\n");
}

// The archive stores bin/run as 0100600, a regular file without an execute bit, and the installed
// copy must still end up as 0755. The second install must replace the folder as a whole instead of
// merging into it.
TEST_F(Install, ProgramGetsExecutableAndReinstallReplaces) {
  auto program = [](const std::string& version) {
    return make_zip({{"plugin.json", manifest_json("stems", "program", "linux-x86_64", "bin/run", version)},
                     {"bin/run", "#!/bin/sh\necho " + version + "\n", 0100600},
                     {"models/", ""}});
  };
  publish("stems", program("1.0"), "linux-x86_64");
  ASSERT_TRUE(run("stems"));
  struct stat st{};
  ASSERT_EQ(::stat((root / "stems/bin/run").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // off as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Put there by hand after the install; the listing below shows that the reinstall removes it
  // while the empty models folder comes back from the package.
  write_text(root / "stems/models/cached.bin", "user data of the old copy");

  publish("stems", program("1.1"), "linux-x86_64", "stems-1.1.zip");
  auto m = run("stems");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.1");
  EXPECT_EQ(read_text(root / "stems/bin/run"), "#!/bin/sh\necho 1.1\n");
  EXPECT_EQ(listing(), (std::vector<std::string>{"stems", "stems/bin", "stems/bin/run", "stems/models", "stems/plugin.json"}));
  auto found = plugins::installed(*t.app, "stems");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->manifest.version, "1.1");
}

// Each case starts from a valid 2.0 package and index, breaks one thing and tries to install over
// 1.0. It must fail with the expected message and leave the same names in the folder.
TEST_F(Install, RefusalsLeaveTheFolderAsItWas) {
  // An add-on already installed must survive every refused reinstall.
  publish("waves", make_zip(visual_pack("waves")));
  ASSERT_TRUE(run("waves"));
  const auto before = listing();
  const std::string json = "/files/quelp/plugins/waves.json";
  const std::string zip = "/files/quelp/plugins/waves-1.zip";
  const std::string far = "podpis dodatku się nie zgadza — instalacja odrzucona";

  // Newer than the installed 1.0, so an install that wrongly went through could be told apart by
  // its version.
  auto good = make_zip(visual_pack("waves", "2.0"));
  // Builds a correct index and then overwrites only the given fields. With a changed "file", for
  // instance, the digest and signature stay right, so the refusal can only come from the file
  // name.
  auto index = [&](Json package_fields) {
    Json pkg = {{"file", "waves-1.zip"}, {"sha256", plugins::sha256_hex(good)}, {"signature", keys->sign(good)}};
    for (auto& [k, v] : package_fields.items()) pkg[k] = v;
    return Json{{"id", "waves"}, {"packages", {{"any", pkg}}}}.dump();
  };
  struct Case {
    const char* what;
    // Runs after the server is back to its valid state, so it only has to change what the case is
    // about. The content-length row claims 65537 bytes, one above the index limit, and the
    // unsigned row signs with a fresh key pair that settings does not know.
    std::function<void()> arrange;
    // Messages that end in a colon and a space are followed by details that may vary, so only the
    // beginning is compared.
    std::string error;  // prefix
  } cases[] = {
      {"404", [&] { server.script({{json, {{"status", 404}}}}); }, "nie mogę pobrać dodatku: "},
      {"lying content-length", [&] { server.script({{json, {{"content_length", 65537}}}}); }, "plik dodatku jest za duży"},
      {"truncated package", [&] { server.script({{zip, {{"truncate", 100}}}}); }, "nie mogę pobrać dodatku: "},
      {"stalled server", [&] { server.script({{zip, {{"stall", true}}}}); }, "nie mogę pobrać dodatku: "},
      {"not JSON", [&] { server.put("waves.json", "{\"id\":"); }, "nieprawidłowy katalog dodatku: "},
      {"another add-on", [&] { server.put("waves.json", R"({"id":"wave","packages":{}})"); },
       "katalog na stronie opisuje inny dodatek"},
      {"no package", [&] { server.put("waves.json", R"({"id":"waves","packages":{"windows-x86_64":{"file":"a.zip","sha256":"","signature":""}}})"); },
       "dodatek nie jest jeszcze dostępny dla linux-x86_64"},
      {"bad file", [&] { server.put("waves.json", index({{"file", "../x.zip"}})); }, "nieprawidłowa nazwa paczki w katalogu"},
      {"63 hex digits", [&] { server.put("waves.json", index({{"sha256", std::string(63, 'a')}})); },
       "nieprawidłowa suma kontrolna w katalogu"},
      {"digest of another file", [&] { server.put("waves.json", index({{"sha256", plugins::sha256_hex("x")}})); },
       "suma kontrolna pobranego dodatku się nie zgadza"},
      {"unsigned", [&] { server.put("waves.json", index({{"signature", Keys().sign(good)}})); }, far},
      {"unsafe path", [&] { publish("waves", make_zip({{"plugin.json", manifest_json("waves", "visuals", "any")}, {"../evil", "x"}}), "any", "waves-1.zip"); },
       "paczka dodatku zawiera niebezpieczną ścieżkę"},
      {"absolute path", [&] { publish("waves", make_zip({{"/etc/x", "x"}}), "any", "waves-1.zip"); },
       "paczka dodatku zawiera niebezpieczną ścieżkę"},
      {"symlink", [&] { publish("waves", make_zip({{"plugin.json", "{}"}, {"visuals.json", "/etc/passwd", 0120777}}), "any", "waves-1.zip"); },
       "paczka dodatku zawiera dowiązanie"},
      {"another add-on inside", [&] { publish("waves", make_zip(visual_pack("wave")), "any", "waves-1.zip"); },
       "paczka zawiera inny dodatek, niż zamówiono"},
      {"empty archive", [&] { publish("waves", make_zip({}), "any", "waves-1.zip"); }, "paczka nie zawiera plugin.json"},
  };
  for (auto& c : cases) {
    // Undoes the previous case completely: its files, its scripted replies and its index.
    fs::remove_all(server.files_dir());
    server.script(Json::object());
    server.put("waves.json", index({}));
    server.put("waves-1.zip", good);
    c.arrange();
    auto r = run("waves");
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    EXPECT_EQ(listing(), before) << c.what;
    EXPECT_FALSE(fs::exists(server.dir / "www/files/quelp/evil"));
  }
  // The listing compares names only, and 2.0 has the same file names as 1.0, so the version has to
  // be checked separately.
  EXPECT_EQ(plugins::visual_packs(*t.app)[0]["version"], "1.0");
}

// Trailing spaces are legal in JSON, so the index can be padded to an exact size without changing
// its meaning: 65536 bytes are accepted and 65537 are refused.
TEST_F(Install, CatalogueSizeLimit) {
  auto package = make_zip(visual_pack("waves"));
  publish("waves", package);
  auto text = read_text(server.files_dir() / "waves.json");
  for (std::size_t size : {std::size_t(65536), std::size_t(65537)}) {
    server.put("waves.json", text + std::string(size - text.size(), ' '));
    auto r = run("waves");
    if (size == 65536) EXPECT_TRUE(r) << r.error();
    else EXPECT_EQ(r.error(), "plik dodatku jest za duży");
  }
}

TEST_F(Install, SwitchedOffWithoutSettings) {
  publish("waves", make_zip(visual_pack("waves")));
  // Takes one of the two settings away at a time through a pointer to member; either one is enough
  // to switch installing off.
  for (auto strip : {&net::Catalogue::origin, &net::Catalogue::plugin_key}) {
    auto s = settings;
    s.*strip = "";
    auto r = plugins::install_with(*t.app, "waves", s);
    EXPECT_EQ(r.error(),
              "instalacja dodatków jest wyłączona w tej kompilacji (brak adresu katalogu lub klucza podpisu)");
  }
  // The refusal comes before any request is made and before the add-on folder is created.
  EXPECT_EQ(server.log(), "");
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(Install, BatchFromLinks) {
  // CI always builds the test switch in, so there a skip would hide a broken build.
  if (net::catalogue().origin != server.origin()) {
    if (std::getenv("CI")) FAIL() << "the build does not read the catalogue from the environment";
    GTEST_SKIP() << "the build does not read the catalogue from the environment";
  }
  publish("one", make_zip(visual_pack("one")));
  publish("three", make_zip(visual_pack("three")));
  Recorder events(*t.app, {"plugins:installed"});
  // "Two" has a capital letter, which an id may not have. It must be skipped without stopping the
  // batch, so "three" still arrives after "one".
  plugins::install_from_links(*t.app, {"quelp://plugin/install?id=one", "quelp://plugin/install?id=Two",
                                       "quelp://plugin/install?id=three"});
  std::vector<std::pair<std::string, Json>> got;
  // The installs run on another thread, so this polls for at most 600 times 50 ms, or 30 s. take
  // empties the recorder, hence the events are gathered in got.
  for (int i = 0; i < 600 && got.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& e : events.take()) got.push_back(e);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.dump(), R"({"id":"one","name":"Pack one"})");
  EXPECT_EQ(got[1].second.dump(), R"({"id":"three","name":"Pack three"})");
}

TEST_F(Install, TheNoticeWaitsForTheMainPage) {
  if (net::catalogue().origin != server.origin()) {
    if (std::getenv("CI")) FAIL() << "the build does not read the catalogue from the environment";
    GTEST_SKIP() << "the build does not read the catalogue from the environment";
  }
  // A start with a link: the install is done before the main page listens.
  auto& p = test_app("page");
  // The app gets a Dock of its own, through which the test later reports that the main page is
  // ready.
  auto dock = std::make_shared<state::Dock>();
  p.app->manage(dock);
  publish("early", make_zip(visual_pack("early")));
  Recorder events(*p.app, {"plugins:changed", "plugins:installed"});
  plugins::install_from_links(*p.app, {"quelp://plugin/install?id=early"});
  // Kept outside the lambda, because take hands out each event only once and later calls must
  // still count the earlier names.
  std::vector<std::string> seen;
  // The names heard so far, once there are `count` of them (or after 30 s).
  auto wait_for = [&](std::size_t count) {
    for (int i = 0;; ++i) {
      for (auto& e : events.take()) seen.push_back(e.first);
      if (seen.size() >= count || i == 600) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  ASSERT_EQ(wait_for(1), std::vector<std::string>{"plugins:changed"});
  // root was taken from the app t, while the install ran on p, so this relies on both using the
  // same add-on folder.
  EXPECT_TRUE(fs::exists(root / "early/visuals.json"));
  // Nothing while no page could hear it (an emit would come within microseconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One name is already in seen, so this returns at once after collecting what came during the
  // pause. A notice sent too early would make it two names and fail the comparison.
  EXPECT_EQ(wait_for(1), std::vector<std::string>{"plugins:changed"});
  // Marks the main page as listening, which must release the notice that was held back.
  state::window_ready(*dock, "main");
  EXPECT_EQ(wait_for(2), (std::vector<std::string>{"plugins:changed", "plugins:installed"}));
}

}  // namespace
