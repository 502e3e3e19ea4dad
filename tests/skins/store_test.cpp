// The skin store: listing, loading, the token rule, images and glass.
#include <sstream>

#include "skin_fixtures.hpp"

using namespace quelp;
using namespace quelp::testing;

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override { reset_skins(t); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& [info, path] : skins::all(*t.app)) out.push_back(info.id);
    return out;
  }
  TestApp& t = skins_app();
};

TEST_F(Store, EmptyFolderListsTheClassicSkinAndWritesTheGuide) {
  auto list = skins::all(*t.app);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(skins::to_json(list[0].first).dump(),
            R"({"id":"builtin:classic","name":"Klasyczna","author":"Quelp","builtin":true})");
  EXPECT_FALSE(list[0].second);
  EXPECT_EQ(std::string_view(skins::BUILTIN_SKINS[0].text).size(), 63u);
  auto readme = skins_dir(t) / "README.txt";
  EXPECT_FALSE(read_text(readme).empty());
  fs::remove(readme);
  skins::all(*t.app);
  EXPECT_TRUE(fs::exists(readme));
}

// The tokens the guide's tables list, each with the kinds it is listed under;
// a cell reads "kind: name, name; kind: name".
std::map<std::string, std::vector<std::string>> listed_tokens(const std::string& guide) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(guide);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| ")) continue;
    auto cell_start = line.find(" | ");
    auto cell_end = line.rfind(" |");
    if (cell_start == std::string::npos || cell_end <= cell_start) continue;
    std::string cell = line.substr(cell_start + 3, cell_end - cell_start - 3);
    std::size_t at = 0;
    while (at <= cell.size()) {
      auto end = std::min(cell.find("; ", at), cell.size());
      std::string part = cell.substr(at, end - at);
      at = end + 2;
      auto colon = part.find(": ");
      if (colon == std::string::npos) continue;
      std::string kind = part.substr(0, colon);
      std::istringstream names(part.substr(colon + 2));
      for (std::string name; std::getline(names, name, ',');) {
        auto first = name.find_first_not_of(' ');
        if (first != std::string::npos) out[name.substr(first)].push_back(kind);
      }
    }
  }
  return out;
}

TEST_F(Store, TheGuideListsEveryTokenOfThePagesWithItsKind) {
  const std::map<std::string, std::string> word = {
      {"color", "kolor"},  {"rgb", "kolor r g b"}, {"font", "czcionka"},    {"length", "długość"},
      {"paint", "farba"},  {"shadow", "cień"},     {"filter", "filtr"},     {"position", "położenie"},
      {"size", "rozmiar"}, {"slice", "cięcie"},    {"repeat", "powtarzanie"},
  };
  skins::all(*t.app);
  std::string guide = read_text(skins_dir(t) / "README.txt");
  auto listed = listed_tokens(guide);
  auto table = Json::parse(read_text(fs::path(QUELP_SOURCE_DIR) / "ui/src/skin/tokens.json"));
  std::size_t tokens = 0;
  for (auto& kind : table.items()) {
    ASSERT_TRUE(word.contains(kind.key())) << kind.key();
    for (auto& name : kind.value()) {
      ++tokens;
      EXPECT_EQ(listed[name.get<std::string>()], std::vector<std::string>{word.at(kind.key())}) << name;
    }
  }
  EXPECT_GT(tokens, 0u);
  EXPECT_EQ(guide.find("inne |"), std::string::npos) << "a token that fits no element group";

  // The example skin, as a user would copy it.
  auto start = guide.find("    {\n      \"name\"");
  auto end = guide.find("\n    }\n", start);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string example;
  std::istringstream lines(guide.substr(start, end + 6 - start));
  for (std::string line; std::getline(lines, line);) example += line.substr(std::min<std::size_t>(4, line.size())) + "\n";
  auto skin = skins::parse(example);
  ASSERT_TRUE(skin) << example;
  EXPECT_EQ(skins::clean(skin->tokens).size(), skin->tokens.size());
}

TEST_F(Store, ListsOnlyVisibleFoldersWithAFileSkinJsonInByteOrder) {
  for (auto f : {"B", "a", "Z", ".moja", ".instalacja-x"}) put_skin(t, f, skin_json(f));
  fs::create_directories(skins_dir(t) / "katalog" / "skin.json");
  fs::create_directories(skins_dir(t) / "pusty");
  put_skin(t, "zly", "{\"name\": 5}");
  put_skin(t, "podwojny", R"({"name": "a", "name": "b"})");
  EXPECT_EQ(ids(), (std::vector<std::string>{"builtin:classic", "disk:B", "disk:Z", "disk:a"}));
}

TEST_F(Store, ParseRefusesWrongShapes) {
  for (auto text : {R"({"author": "x"})", R"({"name": "a", "tokens": {"accent": 1}})", R"({"name": "a", "glass": {"dark": "no"}})",
                    R"([1])", "\xff\xfe"}) {
    EXPECT_FALSE(skins::parse(text)) << text;
  }
  std::string deep = "{\"name\": \"a\", \"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_FALSE(skins::parse(deep));
  auto ok = skins::parse(R"({"name": "a", "unknown": {"x": [1]}, "glass": null})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->glass);
}

TEST_F(Store, TokenRule) {
  struct Case {
    std::string name, value;
    bool kept;
  } cases[] = {
      {"accent", "#fff", true},
      {"Accent", "#fff", false},
      {std::string(40, 'a'), "1px", true},
      {std::string(41, 'a'), "1px", false},
      {"", "1px", false},
      {"a_b", "1px", false},
      {"x", std::string(600, 'a'), true},
      {"x", std::string(601, 'a'), false},
      {"x", "URL(x)", false},
      {"x", "a@b", false},
      {"x", "red;", false},
      {"x", "a{b", false},
      {"x", "a}b", false},
      {"x", "<b", false},
      {"x", "b>", false},
      {"x", "a\\62", false},
      {"x", "image-set(\"https://127.0.0.1/a.png\" 1x)", false},
      {"x", "-webkit-IMAGE-SET(\"x.png\" 1x)", false},
      {"x", "linear-gradient(red, blue)", true},
  };
  for (auto& c : cases) {
    auto out = skins::clean({{c.name, c.value}});
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u) << c.name << " = " << c.value;
  }
}

TEST_F(Store, LoadsImagesBySlotNameAndSize) {
  std::string png(100, 'p');
  put_skin(t, "obrazki",
           R"({"name": "Obrazki", "images": {"backdrop": "TLO.PNG", "screen": "tla/tlo.png", "frame": "..tlo.png",
               "thumb": "tlo.PNG.txt", "logo": "brak.png", "nieznany": "TLO.PNG",
               "corner-top": "rowno.gif", "corner-bottom": "wiecej.webp", "playlist": "z.jpeg"}})",
           {{"TLO.PNG", png}, {"..tlo.png", png}, {"tlo.PNG.txt", png},
            {"rowno.gif", std::string(skins::MAX_SKIN_IMAGE, 'g')},
            {"wiecej.webp", std::string(skins::MAX_SKIN_IMAGE + 1, 'w')}, {"z.jpeg", "abc"}});
  write_text(skins_dir(t) / "obrazki" / "tla" / "tlo.png", png);
  auto skin = skins::load(*t.app, "disk:obrazki");
  ASSERT_TRUE(skin);
  std::vector<std::string> slots;
  for (auto& [slot, url] : skin->images) slots.push_back(slot);
  EXPECT_EQ(slots, (std::vector<std::string>{"backdrop", "corner-top", "playlist"}));
  EXPECT_TRUE(skin->images["backdrop"].starts_with("data:image/png;base64,cHBw"));
  EXPECT_EQ(skin->images["playlist"], "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(skin->images["corner-top"].size(), std::string("data:image/gif;base64,").size() + (skins::MAX_SKIN_IMAGE + 2) / 3 * 4);
}

TEST_F(Store, ClassicAndMissingSkins) {
  auto classic = skins::load(*t.app, "builtin:classic");
  ASSERT_TRUE(classic);
  EXPECT_EQ(skins::to_json(*classic).dump(),
            R"({"id":"builtin:classic","name":"Klasyczna","tokens":{},"images":{},"glass":null})");
  EXPECT_FALSE(classic->window_glass);
  EXPECT_FALSE(skins::load(*t.app, "disk:nie-ma"));
  EXPECT_FALSE(skins::load(*t.app, "builtin:inna"));
}

TEST_F(Store, GlassBlock) {
  put_skin(t, "pusta", skin_json("Pusta", R"("glass": {})"));
  auto empty = skins::load(*t.app, "disk:pusta");
  ASSERT_TRUE(empty && empty->glass && empty->window_glass);
  EXPECT_TRUE(empty->glass->empty());
  EXPECT_EQ(empty->window_glass->effects, (std::array<std::string, 2>{"hudWindow", "blur"}));
  EXPECT_EQ(empty->window_glass->state, "active");
  EXPECT_EQ(empty->window_glass->radius, 0);
  EXPECT_FALSE(empty->window_glass->colour);

  struct Effect {
    std::string glass;
    std::array<std::string, 2> effects;
  } effects[] = {
      {R"({"effect": "mica"})", {"hudWindow", "micaDark"}},
      {R"({"effect": "mica", "dark": false})", {"popover", "micaLight"}},
      {R"({"effect": "Mica"})", {"hudWindow", "blur"}},
      {R"({"effect": " mica"})", {"hudWindow", "blur"}},
      {R"({"dark": false})", {"popover", "blur"}},
  };
  for (auto& e : effects) {
    auto f = skins::parse(skin_json("x", "\"glass\": " + e.glass));
    ASSERT_TRUE(f && f->glass);
    EXPECT_EQ(skins::window_glass(*f->glass).effects, e.effects) << e.glass;
  }
  // The glass tokens are filtered for the pages; the radius reads the raw token.
  put_skin(t, "szklo", skin_json("Szkło", R"J("tokens": {"accent": "red"}, "glass": {"tokens": {"window-fill": "transparent", "bad": "url(x)"}})J"));
  auto glass = skins::load(*t.app, "disk:szklo");
  ASSERT_TRUE(glass && glass->glass);
  EXPECT_EQ(*glass->glass, (skins::TokenMap{{"window-fill", "transparent"}}));
}

TEST(GlassValues, RadiusAndTint) {
  std::pair<std::string, double> radii[] = {{" 12.5px ", 12.5}, {"12.5 px", 12.5}, {"12", 0}, {"-4px", 0},
                                            {"infpx", 0},       {"px", 0},         {"0x10px", 0}, {"3e1px", 30}};
  for (auto& [text, want] : radii) EXPECT_EQ(skins::glass_radius({{"window-radius", text}}), want) << text;
  EXPECT_EQ(skins::glass_radius({}), 0);
  auto c = skins::glass_colour("#1a2b3c4d");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::array<std::uint8_t, 4>{0x1a, 0x2b, 0x3c, 0x4d}));
  EXPECT_EQ(*skins::glass_colour(" #1A2B3C "), (std::array<std::uint8_t, 4>{0x1a, 0x2b, 0x3c, 255}));
  for (auto bad : {"#1a2b", "#1a2b3g", "1a2b3c", "#1a2b3c4", "#+1a2b3c"}) EXPECT_FALSE(skins::glass_colour(bad)) << bad;
}

}  // namespace
