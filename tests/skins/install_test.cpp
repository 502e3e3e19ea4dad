// Collecting skins from folders and ZIP packages, and writing them into place.
#include "skin_fixtures.hpp"

using namespace quelp;
using namespace quelp::testing;

namespace {

std::vector<std::string> names_of(const skins::SkinFiles& files) {
  std::vector<std::string> out;
  for (auto& [name, bytes] : files) out.push_back(name);
  return out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_skins(t);
    src = make_temp_dir("skin-src");
  }
  void TearDown() override { fs::remove_all(src); }
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(skins_dir(t))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TestApp& t = skins_app();
  fs::path src;
};

TEST_F(Install, ZipChoosesTheShallowestSkinJsonAndOnlyImagesBesideIt) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::vector<std::string> taken;
    std::string json;
  } cases[] = {
      {{{"a/skin.json", skin_json("A")}, {"a/b/skin.json", skin_json("B")}, {"a/tlo.png", "t"}, {"a/b/x.png", "x"},
        {"a/opis.txt", "t"}, {"a/styl.css", "c"}, {"a/r.svg", "s"}},
       {"skin.json", "tlo.png"},
       skin_json("A")},
      {{{"x/skin.json", skin_json("X")}, {"y/skin.json", skin_json("Y")}}, {"skin.json"}, skin_json("X")},
      {{{"ramka/skin.json", skin_json("R")}, {"tlo.png", "t"}}, {"skin.json"}, skin_json("R")},
      {{{"skorka\\skin.json", skin_json("S")}, {"skorka\\a.png", "a"}}, {"skin.json", "a.png"}, skin_json("S")},
      {{{"../skin.json", skin_json("Up")}, {"/abs/skin.json", skin_json("Abs")}, {"k/skin.json", skin_json("K")},
        {"k/../../x.png", "x"}},
       {"skin.json"},
       skin_json("K")},
  };
  for (auto& c : cases) {
    auto files = skins::from_zip_reader(make_zip(c.entries));
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(names_of(*files), c.taken);
    EXPECT_EQ(files->front().second, c.json);
  }
}

TEST_F(Install, LimitsOnFilesAndSizes) {
  auto with_images = [](int n) {
    std::vector<ZipEntry> e{{"skin.json", skin_json("N")}};
    for (int i = 0; i < n; ++i) e.push_back({"i" + std::to_string(i) + ".png", "x"});
    return e;
  };
  EXPECT_TRUE(skins::from_zip_reader(make_zip(with_images(31))));
  EXPECT_EQ(skins::from_zip_reader(make_zip(with_images(32))).error(), "paczka ze skórką jest za duża");

  std::string json_max = skin_json("J", "\"pad\": \"" + std::string(skins::MAX_SKIN_JSON - 24, ' ') + "\"");
  ASSERT_EQ(json_max.size(), skins::MAX_SKIN_JSON);
  EXPECT_TRUE(skins::from_zip_reader(make_zip({{"skin.json", json_max}})));
  EXPECT_EQ(skins::from_zip_reader(make_zip({{"skin.json", json_max + " "}})).error(), "plik skin.json jest za duży");
  EXPECT_EQ(skins::from_zip_reader(make_zip({{"skin.json", skin_json("I")}, {"d.png", std::string(skins::MAX_SKIN_IMAGE + 1, 0)}}))
                .error(),
            "plik d.png jest za duży");
  // Five images of 4 MiB declare more than 20 MiB in total.
  std::vector<ZipEntry> big{{"skin.json", skin_json("T")}};
  for (int i = 0; i < 5; ++i) big.push_back({"b" + std::to_string(i) + ".png", std::string(skins::MAX_SKIN_IMAGE, char(i))});
  EXPECT_EQ(skins::from_zip_reader(make_zip(big)).error(), "paczka ze skórką jest za duża");
}

TEST_F(Install, EntriesThatDeclareLessThanTheyHold) {
  // What is read counts towards the total, whatever the listing declared.
  std::vector<skins::Listed> listing{{"skin.json", 10}};
  for (int i = 0; i < 31; ++i) listing.push_back({"m" + std::to_string(i) + ".png", 0});
  auto reader = [](std::size_t at, std::uint64_t limit) -> Result<std::string> {
    return at == 0 ? skin_json("L") : std::string(800000, 'm');
  };
  EXPECT_EQ(skins::gather(listing, reader).error(), "paczka ze skórką jest za duża");
  auto oversized = [](std::size_t at, std::uint64_t limit) -> Result<std::string> {
    return std::string(limit + 1, 'x');
  };
  EXPECT_EQ(skins::gather({{"skin.json", 1}}, oversized).error(), "plik skin.json jest za duży");

  // Real archives that lie: refused one way or the other, never installed.
  std::vector<ZipEntry> many{{"skin.json", skin_json("L")}};
  for (int i = 0; i < 31; ++i) many.push_back({"m" + std::to_string(i) + ".png", std::string(800000, char(i))});
  for (auto& bytes : {with_declared_sizes(make_zip(many), 0),
                      with_declared_sizes(make_zip({{"skin.json", skin_json("L")},
                                                    {"d.png", std::string(skins::MAX_SKIN_IMAGE + 1, 'd')}}), 1)}) {
    auto r = skins::from_zip_reader(bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == "paczka ze skórką jest za duża" || r.error() == "plik d.png jest za duży" ||
                r.error().starts_with("nie mogę rozpakować "))
        << r.error();
  }
}

TEST_F(Install, BrokenArchives) {
  auto good = make_zip({{"skin.json", skin_json("Z")}, {"a.png", std::string(5000, 'a')}});
  EXPECT_TRUE(skins::from_zip_reader("not a zip at all").error().starts_with("to nie jest poprawna paczka ZIP: "));
  EXPECT_TRUE(skins::from_zip_reader(good.substr(0, good.size() - 30)).error().starts_with("to nie jest poprawna paczka ZIP: "));
  auto flipped = good;
  // Damage the compressed image data (it follows the first entry's local header).
  auto at = flipped.find("a.png") + 5;
  for (int i = 0; i < 16; ++i) flipped[at + i] = char(~flipped[at + i]);
  auto r = skins::from_zip_reader(flipped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("nie mogę rozpakować a.png: ") || r.error().starts_with("uszkodzona paczka: "))
      << r.error();
  EXPECT_EQ(skins::from_zip_reader(make_zip({{"tlo.png", "t"}})).error(), "w paczce nie ma pliku skin.json");
  EXPECT_TRUE(skins::from_zip(src / "brak.zip").error().starts_with("nie mogę otworzyć paczki: "));
  // A link entry is never taken.
  EXPECT_EQ(skins::from_zip_reader(make_zip({{"skin.json", "x/skin.json", 0120777}})).error(),
            "w paczce nie ma pliku skin.json");
}

TEST_F(Install, EncryptedEntryIsDamaged) {
  auto dir = make_temp_dir("zip-enc");
  auto file = dir / "e.zip";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(za);
  std::string body = skin_json("E");
  zip_source_t* s = zip_source_buffer(za, body.data(), body.size(), 0);
  auto idx = zip_file_add(za, "skin.json", s, 0);
  if (zip_file_set_encryption(za, zip_uint64_t(idx), ZIP_EM_AES_256, "tajne") != 0) {
    zip_discard(za);
    GTEST_SKIP() << "libzip built without encryption";
  }
  ASSERT_EQ(zip_close(za), 0);
  EXPECT_TRUE(skins::from_zip(file).error().starts_with("uszkodzona paczka: "));
  fs::remove_all(dir);
}

TEST_F(Install, FolderTakesRegularFilesAtTheTopOnly) {
  write_text(src / "skin.json", skin_json("F"));
  write_text(src / "a.png", "a");
  write_text(src / "notatka.txt", "n");
  write_text(src / "pod" / "b.png", "b");
  fs::create_symlink(src / "a.png", src / "link.png");
  auto files = skins::from_folder(src);
  ASSERT_TRUE(files) << files.error();
  auto got = names_of(*files);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.png", "skin.json"}));

  auto linked = make_temp_dir("skin-link");
  fs::create_symlink(src / "skin.json", linked / "skin.json");
  EXPECT_EQ(skins::from_folder(linked).error(), "w paczce nie ma pliku skin.json");
  fs::remove_all(linked);
  EXPECT_TRUE(skins::from_folder(src / "brak").error().starts_with("nie mogę odczytać katalogu: "));
}

TEST(FolderName, FromSkinNames) {
  std::pair<std::string, std::string> cases[] = {
      {"Moja Skórka!", "moja-skórka"},
      {"--", "skorka"},
      {"  Ładna   ŻÓŁTA__skórka  ", "ładna-żółta-skórka"},
      {"ABC123", "abc123"},
      {std::string(39, 'a') + " b", std::string(39, 'a') + "-"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"日本 語", "日本-語"},
  };
  for (auto& [name, want] : cases) EXPECT_EQ(skins::folder_name(name), want) << name;
}

TEST_F(Install, WritesUnderFreeNamesAndTellsThePages) {
  Recorder events(*t.app, {"skin:listed", "skin:changed"});
  skins::SkinFiles files{{"skin.json", skin_json("Moja Skórka!", R"("author": "Ja")")}, {"a.png", "a"}};
  for (std::string want : {"moja-skórka", "moja-skórka-2", "moja-skórka-3"}) {
    auto info = skins::install_files(*t.app, files, false);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->id, "disk:" + want);
    EXPECT_EQ(info->name, "Moja Skórka!");
    EXPECT_EQ(info->author, "Ja");
    EXPECT_EQ(read_text(skins_dir(t) / want / "a.png"), "a");
  }
  EXPECT_EQ(events.take().size(), 3u);
  EXPECT_EQ(t.app->state<skins::Skins>().active_id(), "builtin:classic");
}

TEST_F(Install, RefusesBadSkinJsonAndLeavesNoStagingFolder) {
  struct Case {
    skins::SkinFiles files;
    std::string error;
  } cases[] = {
      {{{"a.png", "a"}}, "w paczce nie ma pliku skin.json"},
      {{{"skin.json", "{\"name\": \"\xff\"}"}}, "skin.json nie jest tekstem UTF-8"},
      {{{"skin.json", "{\"name\": 1}"}}, "skin.json ma zły format"},
      {{{"skin.json", skin_json("   ")}}, "skórka nie ma nazwy (pole name w skin.json)"},
      // A name the staging folder cannot hold: the write fails half-way.
      {{{"skin.json", skin_json("Pół")}, {"brak/x.png", "x"}}, ""},
  };
  for (auto& c : cases) {
    auto r = skins::install_files(*t.app, c.files, false);
    ASSERT_FALSE(r);
    if (c.error.empty()) EXPECT_TRUE(r.error().starts_with("nie mogę zapisać skórki: ")) << r.error();
    else EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(folders(), (std::vector<std::string>{"README.txt"}));
}

TEST_F(Install, NoFreeName) {
  fs::create_directories(skins_dir(t) / "x");
  for (int i = 2; i <= 99; ++i) fs::create_directories(skins_dir(t) / ("x-" + std::to_string(i)));
  EXPECT_EQ(skins::install_files(*t.app, {{"skin.json", skin_json("X")}}, false).error(),
            "nie mogę znaleźć wolnej nazwy katalogu");
}

TEST_F(Install, ParallelInstallsOfOneNameNeverCollide) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (skins::install_files(*t.app, {{"skin.json", skin_json("Rój")}, {"a.png", std::string(100000, 'a')}}, false))
        ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(folders().size(), 9u);  // eight skins and the guide
}

}  // namespace
