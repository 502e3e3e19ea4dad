// Install links: the checks of the link and the package address, and downloads
// from a fake catalogue over real HTTPS on 127.0.0.1.
#include <unistd.h>

#include "net/catalogue.hpp"
#include "plugins/plugins.hpp"
#include "skin_fixtures.hpp"
#include "support/fake_catalogue.hpp"

using namespace quelp;
using namespace quelp::testing;

namespace {

const std::string kSha(64, 'a');

std::string link_for(const std::string& url, const std::string& sha = kSha) {
  return "quelp://skin/install?url=" + url + (sha.empty() ? "" : "&sha256=" + sha);
}

TEST(WebInstallRequest, LinkAndAddressRules) {
  net::Catalogue c;
  c.origin = "https://katalog.example";
  const std::string ok = "https://katalog.example/files/quelp/skins/a.zip";
  const std::string untrusted = "paczka nie pochodzi z zaufanego katalogu skórek";
  struct Case {
    std::string link, error;
  } cases[] = {
      {"nie link", "nieprawidłowy link Quelp"},
      {"quelp://plugin2/install?url=" + ok + "&sha256=" + kSha, "nieznane polecenie w linku Quelp"},
      {"quelp://skin/zainstaluj?url=" + ok, "nieznane polecenie w linku Quelp"},
      {"quelp://skin/install?sha256=" + kSha, "link nie zawiera adresu paczki"},
      {"quelp://skin/install?url=&sha256=" + kSha, "nieprawidłowy adres paczki"},
      {link_for("https://inny.example/files/quelp/skins/a.zip"), untrusted},
      {link_for("http://katalog.example/files/quelp/skins/a.zip"), untrusted},
      {link_for("https://katalog.example:8443/files/quelp/skins/a.zip"), untrusted},
      {link_for("https://ja@katalog.example/files/quelp/skins/a.zip"), untrusted},
      {link_for("https://ja:haslo@katalog.example/files/quelp/skins/a.zip"), untrusted},
      {link_for("https://katalog.example/files/quelp/skins/a.zip%3Fx=1"), untrusted},
      {link_for("https://katalog.example/files/quelp/skins/a.zip%3F"), untrusted},
      {link_for("https://katalog.example/files/quelp/skins/a.zip%23"), untrusted},
      {link_for("https://katalog.example/files/quelp/skins/a.zip%23x"), untrusted},
      {link_for("https://katalog.example/files/quelp/skin/x.zip"), untrusted},
      {link_for("https://katalog.example/files/quelp/skins/x.ZIP"), untrusted},
      {link_for("https://katalog.example/files/quelp/skins/.zip"), ""},
      {link_for("https://katalog.example/files/quelp/skins/../other/x.zip"), untrusted},
      {link_for("https://katalog.example/files/quelp/skins/%252e%252E/other/x.zip"), untrusted},
      {link_for("https://katalog.example/files/quelp/skins/%252E%252e/skins/x.zip"), untrusted},
      {link_for("https://katalog.example.evil/files/quelp/skins/a.zip"), untrusted},
      {link_for("https://katalog%252eexample/files/quelp/skins/a.zip"), untrusted},
      {link_for("https://kätalog.example/files/quelp/skins/a.zip"), untrusted},
      {link_for(ok, ""), "link nie zawiera sumy kontrolnej"},
      {link_for("nie-adres", ""), "nieprawidłowy adres paczki"},
      {link_for(ok, "abc"), "nieprawidłowa suma kontrolna paczki"},
      {link_for(ok, std::string(63, 'a') + "g"), "nieprawidłowa suma kontrolna paczki"},
      {link_for(ok), ""},
      {link_for("HTTPS://KATALOG.example/files/quelp/skins/a.zip"), ""},
      {link_for("https://katalog.example:443/files/quelp/skins/a.zip"), ""},
      {link_for("https://@katalog.example/files/quelp/skins/a.zip"), ""},
      {link_for(ok) + "&url=https://inny.example/files/quelp/skins/a.zip&inne=1", ""},
  };
  for (auto& k : cases) {
    auto r = skins::web_install_request_with(k.link, c);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << k.link << ": " << r.error();
    } else {
      EXPECT_EQ(r ? "" : r.error(), k.error) << k.link;
    }
  }
  // An upper-case digest is lowered; the address goes out as it was checked.
  auto r = skins::web_install_request_with(link_for("HTTPS://KATALOG.example:443/files/quelp/skins/a.zip", std::string(64, 'F')), c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sha256, std::string(64, 'f'));
  EXPECT_EQ(r->address, ok);
  // Values are form-decoded one by one: an encoded '&' stays inside the value.
  auto split = skins::web_install_request_with(
      "quelp://skin/install?url=https%3A%2F%2Fkatalog.example%2Ffiles%2Fquelp%2Fskins%2Fa%26b.zip&sha256=" + kSha, c);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->address, "https://katalog.example/files/quelp/skins/a&b.zip");
  // No origin in this build: every link is refused before any request.
  EXPECT_EQ(skins::web_install_request_with(link_for(ok), net::Catalogue{}).error(), untrusted);
}

class Download : public ::testing::Test {
 protected:
  static inline FakeCatalogue server{"skins"};
  static void SetUpTestSuite() { server.start(); }
  static void TearDownTestSuite() { server.stop(); }
  void SetUp() override {
    ASSERT_GT(server.port, 0);
    reset_skins(t);
    server.script(Json::object());
    server.clear_log();
    settings.origin = server.origin();
    settings.ca_file = server.ca;
  }
  Result<skins::SkinFiles> fetch(const std::string& file, const std::string& sha) {
    auto r = skins::web_install_request_with(link_for(server.origin() + "/files/quelp/skins/" + file, sha), settings);
    if (!r) return fail(r.error());
    return skins::download_files(*r, settings);
  }
  TestApp& t = skins_app();
  net::Catalogue settings;
};

TEST_F(Download, PackageWithUpperCaseDigestInstallsTwiceAsActive) {
  auto zip = make_zip({{"czerwona/skin.json", skin_json("Czerwona")}, {"czerwona/t.png", "t"}});
  server.put("czerwona.zip", zip);
  std::string upper = plugins::sha256_hex(zip);
  for (auto& ch : upper) ch = char(std::toupper((unsigned char)ch));
  for (std::string want : {"disk:czerwona", "disk:czerwona-2"}) {
    auto files = fetch("czerwona.zip", upper);
    ASSERT_TRUE(files) << files.error();
    auto info = skins::install_files(*t.app, *files, true);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->id, want);
    EXPECT_EQ(t.app->state<skins::Skins>().active_id(), want);
  }
  EXPECT_EQ(server.log(), "GET /files/quelp/skins/czerwona.zip\nGET /files/quelp/skins/czerwona.zip\n");
  settle_saves();
}

TEST_F(Download, RefusalsAndLies) {
  auto zip = make_zip({{"skin.json", skin_json("Mała")}});
  auto sha = plugins::sha256_hex(zip);
  server.put("mala.zip", zip);
  EXPECT_EQ(fetch("mala.zip", std::string(64, '0')).error(), "suma kontrolna pobranej skórki się nie zgadza");

  std::string exact(skins::MAX_SKIN_TOTAL, 'z');
  server.put("rowno.zip", exact);
  // Read whole (so it reaches the digest check), one byte more is cut.
  EXPECT_EQ(fetch("rowno.zip", std::string(64, '0')).error(), "suma kontrolna pobranej skórki się nie zgadza");
  server.put("wiecej.zip", exact + "z");
  EXPECT_EQ(fetch("wiecej.zip", kSha).error(), "paczka ze skórką jest za duża");

  server.script({{"/files/quelp/skins/mala.zip", {{"content_length", skins::MAX_SKIN_TOTAL + 1}, {"stall", true}}}});
  EXPECT_EQ(fetch("mala.zip", sha).error(), "paczka ze skórką jest za duża");
  server.script({{"/files/quelp/skins/mala.zip", {{"status", 404}}}});
  EXPECT_TRUE(fetch("mala.zip", sha).error().starts_with("nie mogę pobrać skórki: "));
  server.script({{"/files/quelp/skins/mala.zip", {{"redirect", server.origin() + "/files/quelp/skins/rowno.zip"}}}});
  EXPECT_TRUE(fetch("mala.zip", sha).error().starts_with("nie mogę pobrać skórki: "));
  server.script({{"/files/quelp/skins/mala.zip", {{"truncate", 10}}}});
  EXPECT_TRUE(fetch("mala.zip", sha).error().starts_with("nie mogę pobrać skórki: "));
  server.put("nie-zip.zip", "to nie jest zip");
  EXPECT_TRUE(fetch("nie-zip.zip", plugins::sha256_hex("to nie jest zip")).error().starts_with("to nie jest poprawna paczka ZIP: "));
  EXPECT_EQ(server.log().find("rowno.zip\nGET /files/quelp/skins/rowno.zip"), std::string::npos);  // no redirect followed
  EXPECT_EQ(t.app->state<skins::Skins>().active_id(), "builtin:classic");
}

TEST_F(Download, StalledServerEndsInTheDownloadError) {
  server.put("wolna.zip", make_zip({{"skin.json", skin_json("Wolna")}}));
  server.script({{"/files/quelp/skins/wolna.zip", {{"stall", true}}}});
  auto r = fetch("wolna.zip", kSha);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("nie mogę pobrać skórki: ")) << r.error();
}

}  // namespace
