// The add-on registry over real folders: manifest reading, the compatibility
// check, lookup, removal and the visual-pack listing.
#include <sys/stat.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fstream>

#include "util/log.hpp"

#include "plugin_fixtures.hpp"
#include "plugins/plugins.hpp"

namespace fs = std::filesystem;
using namespace quelp;
using namespace quelp::testing;

namespace {

// Works on real folders under the add-on root of the shared test app. SetUp removes that root
// without creating it again, so a test starts with no add-ons folder until add writes something.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *plugins::root(*t.app);
    fs::remove_all(root);
  }
  // Writes names and contents only; unix_mode is not applied. Adding to the same folder again
  // overwrites files of the same name and leaves the others in place.
  fs::path add(const std::string& folder, const std::vector<ZipEntry>& files) {
    for (auto& f : files) write_text(root / folder / f.name, f.content);
    return root / folder;
  }
  TestApp& t = test_app();
  fs::path root;
};

// An id is 1 to 64 characters long. Small ASCII letters, digits and hyphens pass, while capitals,
// underscores, dots and letters such as ż are refused.
TEST(PluginId, Rule) {
  EXPECT_TRUE(plugins::valid_id(std::string(64, 'a')));
  EXPECT_TRUE(plugins::valid_id("stems-2"));
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("Deconstruct"), std::string("my_pack"),
                          std::string("a.b"), std::string("zażółć")})
    EXPECT_FALSE(plugins::valid_id(bad)) << bad;
}

// Unknown keys are allowed, but a repeated key, an unknown kind or text after the object is
// refused. The api must be written as an integer that fits 32 unsigned bits, so -1, 1.0 and
// 4294967296, which is 2 to the power of 32, all fail.
TEST(Manifest, StrictReading) {
  // Left open on purpose, without braces, so that each row can add its own ending.
  const std::string head = R"("id":"x","name":"X","version":"1","platform":"any")";
  struct Case {
    std::string text;
    std::string error_part;  // empty: accepted
  } cases[] = {
      {"{" + head + R"(,"api":1})", ""},
      {"{" + head + R"(,"api":1,"extra":[1,2]})", ""},
      {"{" + head + R"(,"api":-1})", "api"},
      {"{" + head + R"(,"api":1.0})", "api"},
      {"{" + head + R"(,"api":4294967296})", "api"},
      {"{" + head + R"(,"api":1,"kind":"plugin"})", "kind"},
      {"{" + head + R"(,"api":1,"id":"y"})", "duplicate"},
      {"{" + head + R"(,"api":1} x)", "parse"},
      {R"({"id":"x","name":"X","version":"1","api":1})", "platform"},
      {R"({"id":"x","version":"1","platform":"any","api":1})", "name"},
      {"[]", "Manifest"},
  };
  for (auto& c : cases) {
    auto m = plugins::parse_manifest(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(m) << c.text << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.text;
      // Only a part of the message is required, enough to show which rule refused the text.
      EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.text << " -> " << m.error();
    }
  }
  // Without these two keys the manifest means a program with an empty executable path, which check
  // refuses later on.
  auto m = plugins::parse_manifest("{" + head + R"(,"api":1})");
  EXPECT_EQ(m->kind, plugins::Kind::Program);
  EXPECT_EQ(m->executable, "");
}

TEST_F(Registry, ReadManifestMessages) {
  EXPECT_EQ(plugins::read_manifest(root / "none").error(), "paczka nie zawiera plugin.json");
  // The trailing comma makes the JSON invalid, and the parser's own words follow the prefix.
  add("bad", {{"plugin.json", "{\"id\": \"bad\",}"}});
  EXPECT_TRUE(plugins::read_manifest(root / "bad").error().starts_with("nieprawidłowy plugin.json: "));
  // The byte 0xff can never occur in UTF-8. Such a file is reported in the same way as an absent
  // one, not as bad JSON.
  add("latin", {{"plugin.json", "{\"id\":\"\xff\"}"}});
  EXPECT_EQ(plugins::read_manifest(root / "latin").error(), "paczka nie zawiera plugin.json");
}

// The path must be relative, must not start with a dot component and must not contain "..". A
// single dot or a doubled slash further in is accepted, so "bin/./run" passes while "./run" does
// not.
TEST_F(Registry, ExecutableRule) {
  struct Case {
    std::string exe;
    bool ok;
  } cases[] = {{"bin/run", true}, {"bin/./run", true}, {"bin//run", true}, {"./run", false}, {"../run", false},
               {"/usr/bin/run", false}, {"", false}, {"a/../run", false}};
  for (auto& c : cases) {
    // Both bin/run and run exist, so "./run" is refused for its form and not because the file is
    // absent.
    auto dir = add("prog", {{"plugin.json", manifest_json("prog", "program", "linux-x86_64", c.exe)},
                            {"bin/run", "#!/bin/sh\n"},
                            {"run", "#!/bin/sh\n"}});
    auto r = plugins::check(dir, "prog");
    if (c.ok) {
      ASSERT_TRUE(r) << c.exe << ": " << r.error();
      // check returns a variant, and get_if gives null when the result is not an installed
      // program.
      auto* p = std::get_if<plugins::Installed>(&*r);
      ASSERT_NE(p, nullptr);
      // The path is joined as written: for "bin/./run" the dot component stays in program.
      EXPECT_EQ(p->program, dir / c.exe);
    } else {
      ASSERT_FALSE(r) << c.exe;
      EXPECT_EQ(r.error(), "nieprawidłowa ścieżka pliku wykonywalnego dodatku") << c.exe;
    }
  }
  // The path is well formed here, so the check gets as far as looking for the file and gives a
  // different message.
  auto dir = add("gone", {{"plugin.json", manifest_json("gone", "program", "linux-x86_64", "bin/missing")}});
  EXPECT_EQ(plugins::check(dir, "gone").error(), "w paczce brakuje pliku wykonywalnego dodatku");
  // Without kind and executable: a program with an empty path.
  dir = add("bare", {{"plugin.json", R"({"id":"bare","name":"B","version":"1","api":1,"platform":"linux-x86_64"})"}});
  EXPECT_EQ(plugins::check(dir, "bare").error(), "nieprawidłowa ścieżka pliku wykonywalnego dodatku");
}

// These messages also fix the order of the checks, because the first add-on breaks more than one
// rule.
TEST_F(Registry, CheckMessages) {
  auto dir = add("stems", {{"plugin.json", R"({"id":"stems","name":"Stems","version":"3.0","api":2,"platform":"any"})"}});
  // Its platform and its absent executable would be refused too, so the api has to be compared
  // before them.
  EXPECT_EQ(plugins::check(dir, "stems").error(),
            "dodatek „Stems” 3.0 wymaga innej wersji Quelp — zaktualizuj program albo dodatek");
  // The same folder asked for under another id reports the id, so that comparison comes even
  // before the api.
  EXPECT_EQ(plugins::check(dir, "other").error(), "paczka zawiera inny dodatek, niż zamówiono");
  // Visual packs must say "any", while programs must name the exact platform; the two cases here
  // each have it the wrong way round.
  dir = add("vis", {{"plugin.json", manifest_json("vis", "visuals", "linux-x86_64")}, {"visuals.json", visuals_json("vis")}});
  EXPECT_EQ(plugins::check(dir, "vis").error(), "pakiet wizualizacji musi pasować do każdego systemu");
  dir = add("prog", {{"plugin.json", manifest_json("prog", "program", "any", "run")}, {"run", "x"}});
  EXPECT_EQ(plugins::check(dir, "prog").error(), "dodatek zbudowano dla any, a ten komputer to linux-x86_64");
}

// An id of the wrong type and a document that is not an object get the same message as a foreign
// id. Presets must be an array, though it may be empty.
TEST_F(Registry, VisualsDocument) {
  // Only the id and version are filled in, as these are what the result is checked against.
  plugins::Manifest m;
  m.id = "waves";
  m.version = "1.2";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"waves","presets":[],"version":"9"})", ""},
      {R"({"id":"wave","presets":[]})", "visuals.json opisuje inny pakiet"},
      {R"({"id":7,"presets":[]})", "visuals.json opisuje inny pakiet"},
      {R"([1])", "visuals.json opisuje inny pakiet"},
      {R"({"id":"waves","presets":{}})", "visuals.json nie zawiera presetów"},
      {R"({"id":"waves","presets":[]}])", "nieprawidłowy visuals.json: "},
  };
  for (auto& c : cases) {
    write_text(root / "waves" / "visuals.json", c.text);
    auto r = plugins::read_visuals(root / "waves", m);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["version"], "1.2");
      // The document's own "9" is replaced by the manifest's version, and nothing else changes.
      EXPECT_EQ(r->dump(), R"({"id":"waves","presets":[],"version":"1.2"})");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  fs::remove(root / "waves" / "visuals.json");
  EXPECT_EQ(plugins::read_visuals(root / "waves", m).error(), "pakiet nie zawiera visuals.json");
}

// 8388608 bytes, or 8 MiB, is the largest size accepted; one byte more is refused. The padding is
// spaces after the object, which JSON allows, so size is the only difference.
TEST_F(Registry, VisualsSizeLimit) {
  plugins::Manifest m;
  m.id = "big";
  m.version = "1";
  const std::string head = R"({"id":"big","presets":[]})";
  for (std::size_t size : {std::size_t(8388608), std::size_t(8388609)}) {
    write_text(root / "big" / "visuals.json", head + std::string(size - head.size(), ' '));
    auto r = plugins::read_visuals(root / "big", m);
    if (size == 8388608) EXPECT_TRUE(r) << r.error();
    else EXPECT_EQ(r.error(), "visuals.json jest za duży");
  }
}

// Covers lookup and removal together. installed finds programs only, and remove announces a change
// whenever the id is valid, even if there was nothing to delete.
TEST_F(Registry, InstalledAndRemove) {
  EXPECT_FALSE(plugins::installed(*t.app, "deconstruct"));  // no add-ons folder at all
  add("deconstruct", {{"plugin.json", manifest_json("deconstruct", "program", "linux-x86_64", "bin/run")},
                      {"bin/run", "x"}});
  auto found = plugins::installed(*t.app, "deconstruct");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, root / "deconstruct" / "bin/run");
  add("pack", visual_pack("pack"));
  EXPECT_FALSE(plugins::installed(*t.app, "pack"));  // a visual pack is never a program
  EXPECT_FALSE(plugins::installed(*t.app, "Deconstruct"));

  // Starts after the folders are in place, so it hears only what the removals send.
  Recorder events(*t.app, {"plugins:changed"});
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("Deconstruct"), std::string("my_pack"),
                          std::string("..")})
    EXPECT_EQ(plugins::remove(*t.app, bad).error(), "nieprawidłowy dodatek") << bad;
  // A refused id must not announce a change.
  EXPECT_TRUE(events.take().empty());
  EXPECT_TRUE(plugins::remove(*t.app, "deconstruct"));
  EXPECT_FALSE(fs::exists(root / "deconstruct"));
  EXPECT_TRUE(fs::exists(root / "pack"));
  // take empties the recorder, so the count after the next removal starts again from zero.
  EXPECT_EQ(events.take().size(), 1u);
  // 64 characters is the longest id allowed, so this passes the id rule and reaches the removal.
  EXPECT_TRUE(plugins::remove(*t.app, std::string(64, 'z')));  // not installed: still a success
  EXPECT_EQ(events.take().size(), 1u);
}

// Only aurora may be listed. A program, an unreadable manifest, and folders whose names are not
// valid ids, such as "Upper" or one that starts with a dot, are passed over without a warning.
TEST_F(Registry, VisualPacksCommand) {
  EXPECT_EQ(call(t, "visual_packs").value->dump(), "[]");
  add("aurora", visual_pack("aurora", "2.1"));
  // The folder is called waves but the manifest inside says wave, which is the one mismatch that
  // must be logged.
  add("waves", {{"plugin.json", manifest_json("wave", "visuals", "any")}, {"visuals.json", visuals_json("wave")}});
  add("prog", {{"plugin.json", manifest_json("prog", "program", "linux-x86_64", "run")}, {"run", "x"}});
  add("Upper", visual_pack("Upper"));
  add(".new-aurora-0000abcd", visual_pack("aurora"));
  add("junk", {{"plugin.json", "{"}});
  auto logger = log::target("quelp_lib::plugins");
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Prints the bare message with no line ending, so the captured text can be compared exactly.
  lines->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  logger->sinks().push_back(lines);
  auto r = call(t, "visual_packs");
  // Detached before the checks, because a failing ASSERT returns from the test and would leave the
  // sink on the shared logger.
  logger->sinks().pop_back();
  // The pack under another id's folder is named in a warning; the rest are skipped silently.
  EXPECT_EQ(lines->last_formatted(),
            std::vector<std::string>{"pakiet wizualizacji waves jest niezgodny: paczka zawiera inny dodatek, niż zamówiono"});
  ASSERT_TRUE(r.known);
  ASSERT_TRUE(r.value) << r.value.error();
  ASSERT_EQ(r.value->size(), 1u) << r.value->dump();
  EXPECT_EQ((*r.value)[0]["id"], "aurora");
  // From plugin.json; visuals.json in the same folder says "9".
  EXPECT_EQ((*r.value)[0]["version"], "2.1");
  EXPECT_EQ((*r.value)[0]["presets"][0]["key"], "aurora-ring");
}

// The command follows the same rules as remove: an absent add-on succeeds with null and one event,
// and a bad id gives the same error. Leaving out the id argument fails as well.
TEST_F(Registry, PluginRemoveCommand) {
  Recorder events(*t.app, {"plugins:changed"});
  auto r = call(t, "plugin_remove", Json{{"id", "absent"}});
  ASSERT_TRUE(r.value);
  EXPECT_TRUE(r.value->is_null());
  EXPECT_EQ(events.take().size(), 1u);
  r = call(t, "plugin_remove", Json{{"id", "Bad_Id"}});
  EXPECT_EQ(r.value.error(), "nieprawidłowy dodatek");
  r = call(t, "plugin_remove", Json::object());
  EXPECT_FALSE(r.value);
}

}  // namespace
