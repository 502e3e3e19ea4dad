// The guide written into the skins folder. Its token tables come from the pages'
// own token table (embedded at build time), so they list every token the pages
// read, with the kind of value each takes.
#include "skins/skins.hpp"

namespace quelp::skins {

// Builds the Markdown guide by joining three fixed Polish texts with two tables generated from
// TOKEN_TABLE. The table maps each kind of value to a list of token names; build_guide() sorts
// those names into the rows of GROUPS through group_of(), and append_table() prints the palette
// rows and the element rows separately. A token that no pattern matches still appears, in a last
// row named "inne". readme_text() builds the text on its first call and hands out the same string
// afterwards.
extern const std::string_view TOKEN_TABLE;  // generated from ui/src/skin/tokens.json

namespace {

// Ends with the palette heading and a blank line, because the first table is appended right after
// it. In the sample, each -rgb token repeats its hex colour in decimal: #ffb000 is 255 176 0. Keep
// such pairs in step when editing.
constexpr std::string_view HEAD = R"GUIDE(# Skórki programu Quelp

Skórka zmienia wygląd wszystkich okien: kolory, czcionkę, zaokrąglenia i obrazki tła.
Układ okien zostaje taki sam — skórka nie przestawia przycisków ani list.

## Jak dodać skórkę

W menu programu wybierz pozycję „Skórki”. W zakładce skórek są dwa przyciski instalacji:
jeden dla paczki ZIP, drugi dla zwykłego katalogu. Paczka zawiera `skin.json` i obrazki
bezpośrednio albo wewnątrz jednego katalogu. Kopiowany jest tylko `skin.json` i obrazki
leżące obok niego — nic więcej.

Katalog ze skórką można też wrzucić ręcznie do tego katalogu (przycisk „otwórz katalog”).
Każdą skórkę można usunąć, z wyjątkiem klasycznej.

## skin.json

Mały przykład:

    {
      "name": "Bursztyn",
      "author": "Ty",
      "tokens": {
        "accent": "#ffb000",
        "accent-rgb": "255 176 0",
        "accent-strong": "#cc8d00",
        "accent-vivid": "#ffc44d",
        "accent-vivid-rgb": "255 196 77",
        "accent-bright": "#ffd27a",
        "accent-bright-rgb": "255 210 122",
        "accent-pale": "#fff0c8",
        "accent-dim": "#7a5400",
        "accent-dim-rgb": "122 84 0",
        "accent-muted": "#5c4a2c",
        "accent-dark": "#423317",
        "accent-deep": "#3a2a0d",
        "on-accent": "#100b04",
        "on-accent-rgb": "16 11 4",
        "tint-1": "#090703",
        "tint-2": "#100c07",
        "tint-3": "#16110b",
        "tint-4": "#181410",
        "tint-5": "#302a1f",
        "light-core": "#ffd29657",
        "surface": "#0d0a05",
        "font": "\"DejaVu Sans\", sans-serif"
      },
      "images": {
        "backdrop": "tlo.png",
        "logo": "logo.png",
        "thumb": "galka.png"
      }
    }

Wystarczy podać tylko te tokeny, które zmieniasz — resztę bierze skórka klasyczna.
Kolor akcentu zmienia się jednak razem z całą jego rodziną, jak w przykładzie: odcieniami
akcentu (accent-*), ich zapisem „r g b” (-rgb), tekstem na akcencie (on-accent),
ciemnymi odcieniami (tint-1 … tint-5) i światłem krawędzi (light-core). Elementy okien
biorą kolory z całej rodziny, więc skórka, która zmieni sam accent, będzie w połowie
zielona.

## Tokeny palety

)GUIDE";

// The leading newline ends the table before it, and the blank line at the end lets the next table
// start. The kinds explained here use the words that kind_label() returns, so a new kind needs a
// label there and a line here.
constexpr std::string_view PALETTE_NOTE = R"GUIDE(
Kolory zapisuje się jak w CSS (`#3ceb3c`, `rgb(60 235 60)`). Każdy token kończący się na
`-rgb` przyjmuje ten sam kolor jako trzy liczby „r g b”, np. `60 235 60`.

## Tokeny elementów

Każdy element ma własne tokeny. Domyślnie odwołują się one do tokenów palety, więc skórka,
która zmienia tylko paletę, zmienia też wszystkie elementy. Przy każdym tokenie stoi
rodzaj wartości, jaki przyjmuje:

- kolor — kolor CSS; kolor r g b — trzy liczby „r g b”;
- farba — kolor albo gradient (także kilka warstw, jak we właściwości `background`);
- cień — cień jak w `box-shadow` albo `text-shadow`;
- filtr — filtr CSS, np. `drop-shadow(0 0 4px #ffb000)`;
- długość — np. `4px`; czcionka — lista czcionek jak w `font-family`;
- położenie i rozmiar — jak `background-position` i `background-size` obrazka;
- cięcie i powtarzanie — jak `border-image-slice` i `border-image-repeat` ramki.

Wartość `none` wyłącza cień albo filtr.

)GUIDE";

// This text states by hand rules that live in code, so it must change with them: the 4 MB per
// image is MAX_SKIN_IMAGE (4 * 1024 * 1024 = 4194304), the 600 limit is the one in clean(), and
// the image table lists the names in IMAGE_SLOTS. The glass sample goes through window_glass() as
// micaDark, radius 12 and colour 16, 32, 48, 128.
constexpr std::string_view TAIL = R"GUIDE(
## Fazy i suwaki

Wypukłe przyciski rysuje się cieniami wewnętrznymi, osobno dla każdego stanu przycisku
(button-bevel, button-hover-bevel, button-active-bevel, button-lit-bevel). Przykład
trójwymiarowego przycisku w stylu dawnych systemów:

    "button-fill": "#c0c0c0",
    "button-bevel": "inset -1px -1px #0a0a0a, inset 1px 1px #ffffff, inset -2px -2px #808080, inset 2px 2px #dfdfdf",
    "button-active-bevel": "inset 1px 1px #0a0a0a, inset -1px -1px #ffffff"

Zaokrąglenie suwaka i jego gałki ustawiają `slider-radius` i `thumb-radius`.

## Ozdoby paska tytułu

Trzy obrazki: `titlebar-left` i `titlebar-right` w rogach paska (szerokość
`titlebar-corner-width`) oraz `title-side` po obu stronach tytułu, odbity po prawej
(szerokość `title-side-width`).

## Obrazki

| miejsce | rola |
|---|---|
| backdrop | tło okien pomocniczych |
| backdrop-main | tło okna głównego (domyślnie to samo co backdrop) |
| screen | tło wyświetlacza i wizualizacji |
| playlist | tło listy utworów (playlist-image-position, playlist-image-size) |
| frame | ramka okna (poniżej) |
| thumb | obrazek na gałce suwaka |
| corner-top, corner-bottom | narożniki okna |
| logo | logo na pasku tytułu |
| titlebar-left, titlebar-right, title-side | ozdoby paska tytułu |

Formaty: PNG, JPEG, WebP i GIF. Jeden obrazek może mieć najwyżej 4 MB. Plik musi leżeć
w katalogu skórki, obok `skin.json` — obrazki z innych katalogów i z sieci są odrzucane.

## Ramki okien

Obrazek `frame` jest cięty na dziewięć części jak `border-image` w CSS. Tokeny:
`frame-slice` (cięcie), `frame-width` (szerokość ramki), `frame-repeat`
(stretch, repeat, round) i `frame-inset` (odstęp treści od ramki). Przykład:

    "images": { "frame": "ramka.png" },
    "tokens": { "frame-slice": "24", "frame-width": "12px", "frame-repeat": "round", "frame-inset": "2px" }

## Szkło

    "glass": {
      "effect": "mica",
      "tint": "#10203080",
      "dark": true,
      "tokens": { "window-fill": "transparent", "window-radius": "12px" }
    }

`effect` — tylko dokładnie „mica” wybiera efekt Mica, każda inna wartość rozmycie.
`tint` — kolor szkła, # i 6 albo 8 cyfr szesnastkowych. `dark` — ciemne albo jasne szkło.
`tokens` — tokeny, które zastępują zwykłe, gdy blok szkła jest obecny.
Rozmyte szkło pokazują tylko systemy, które je mają; w Linuksie okna są przezroczyste,
a wygląd rysują tokeny szkła.

## Czego skórka nie może

Wartość tokenu musi być poprawnym kolorem, czcionką albo długością i mieć najwyżej
600 znaków. Wywołania url( i image-set(, reguły @import, średniki i nawiasy klamrowe są
odrzucane, więc skórka nie wstrzyknie własnego CSS ani niczego nie pobierze z sieci.

Przykładową skórkę z jasnymi oknami znajdziesz w repozytorium programu w katalogu
`examples/skins/jasna`, a wartości domyślne wszystkich tokenów w bloku `:root`
arkusza `ui/src/skin/skin.css`.
)GUIDE";

// One row of the guide. `name` is printed as it stands, and `palette` picks the first table (true)
// or the second (false).
struct Group {
  std::string_view name;
  std::string_view match;  // names, and prefixes ending in "-*"; the longest match wins
  bool palette;
};

// The order here is the order of the printed rows; it decides a match only when two patterns score
// the same. Patterns are separated by single spaces. The longest list is split over two literals
// that the compiler joins, so the space after "muted" is needed to keep it apart from
// "silver-rgb". A bare name needs its own entry beside its prefix, as in "accent accent-*",
// because "accent-*" does not match "accent".
constexpr Group GROUPS[] = {
    {"akcent", "accent accent-*", true},
    {"tekst na akcencie", "on-accent on-accent-*", true},
    {"ciemne odcienie", "tint-*", true},
    {"powierzchnie i linie",
     "surface panel panel-soft raised button button-hi button-edge line line-hi track thumb thumb-edge muted "
     "silver-rgb highlight-rgb shade-rgb",
     true},
    {"ostrzeżenia", "danger danger-*", true},
    {"światła krawędzi", "light-*", true},
    {"czcionki", "font font-display", true},
    {"zaokrąglenie", "radius", true},
    {"okno, ramka i narożniki", "window-* frame-* corner-*", false},
    {"pasek tytułu", "titlebar-* title-side-*", false},
    {"przyciski okna", "control-*", false},
    {"przycisk zamknięcia", "close-*", false},
    {"przyciski", "button-*", false},
    {"akcje formularzy", "action-*", false},
    {"przycisk podświetlony", "button-lit-*", false},
    {"poświata ikon", "icon-*", false},
    {"etykiety", "label label-*", false},
    {"pasek stanu gramofonu", "status-* meter-*", false},
    {"małe ekrany", "screen screen-*", false},
    {"arkusze", "sheet sheet-*", false},
    {"okna dialogowe", "dialog-*", false},
    {"paski narzędzi", "bar-*", false},
    {"karty", "tab-*", false},
    {"menu sekcji opcji", "nav-*", false},
    {"wybrana opcja", "pick-*", false},
    {"menu rozwijane", "menu-*", false},
    {"pola tekstowe", "input-*", false},
    {"podpowiedzi", "hint-*", false},
    {"wyłączony przycisk skórki", "button-disabled-*", false},
    {"potwierdzenie usunięcia", "confirm-*", false},
    {"nagłówki arkuszy", "heading-* rule rule-*", false},
    {"listy i drzewa", "list list-*", false},
    {"teksty piosenek", "lyrics-*", false},
    {"okno „O programie”", "about-*", false},
    {"lista utworów", "playlist playlist-*", false},
    {"przełączniki", "check-*", false},
    {"suwaki", "slider-* thumb-* track-*", false},
    {"pasek postępu", "progress-*", false},
};
// One past the last index of GROUPS, so it is a valid index into Rows but must never be used on
// GROUPS itself.
constexpr std::size_t kOther = std::size(GROUPS);  // a token no group matches

// How well a pattern matches a token name: 0 for no match, else its length, so
// "button-lit-*" wins over "button-*" and the name "button-hi" over both.
std::size_t match_length(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with("-*")) {
    // Drops only the star. The hyphen stays in the prefix, so "tab-*" can't match a name like
    // "table".
    auto prefix = pattern.substr(0, pattern.size() - 1);
    // Something must follow the prefix: "tint-" alone scores 0. For "button-lit-bevel", "button-*"
    // scores 7 and "button-lit-*" scores 11.
    return name.size() > prefix.size() && name.starts_with(prefix) ? prefix.size() : 0;
  }
  // An exact match scores above any prefix match, since a matching prefix is always shorter than
  // the name. "thumb-edge" scores 11 as a name and 6 through "thumb-*", so it lands among the
  // palette surfaces and not with the sliders.
  return pattern == name ? pattern.size() + 1 : 0;
}

// Tries every pattern of every group and keeps the best score, so a specific group may stand after
// a general one. Returns kOther when nothing scores above 0.
std::size_t group_of(std::string_view name) {
  std::size_t best = kOther, best_length = 0;
  for (std::size_t g = 0; g < std::size(GROUPS); ++g) {
    std::string_view rest = GROUPS[g].match;
    while (!rest.empty()) {
      auto space = rest.find(' ');
      auto pattern = rest.substr(0, space);
      // Without a space left, this was the last pattern; the empty view ends the loop.
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      // Strictly greater, so on a tie the earlier group keeps the token, and a score of 0 never
      // replaces kOther.
      if (auto length = match_length(pattern, name); length > best_length) best = g, best_length = length;
    }
  }
  return best;
}

// A kind without a label is shown under its own name from the table, so a new kind still appears
// in the guide, only untranslated.
std::string kind_label(const std::string& kind) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"color", "kolor"},       {"rgb", "kolor r g b"},   {"font", "czcionka"},     {"length", "długość"},
      {"paint", "farba"},       {"shadow", "cień"},       {"filter", "filtr"},      {"position", "położenie"},
      {"size", "rozmiar"},      {"slice", "cięcie"},      {"repeat", "powtarzanie"},
  };
  auto it = labels.find(kind);
  return it == labels.end() ? kind : it->second;
}

// One table row per group: "| name | kind: a, b; kind: c |", kinds in table order.
using Rows = std::vector<std::vector<std::pair<std::string, std::vector<std::string>>>>;

// `rows` must have kOther + 1 entries, one for each group and one for the unmatched tokens. Called
// once with each value of `palette`, it prints every non-empty row exactly once.
void append_table(std::string& out, std::string_view first_column, const Rows& rows, bool palette) {
  out += "| " + std::string(first_column) + " | tokeny |\n|---|---|\n";
  for (std::size_t g = 0; g <= kOther; ++g) {
    // Empty groups get no row. For kOther the test is `palette` itself, so the unmatched tokens
    // are left out of the palette table and close the element table; the check on g also keeps
    // GROUPS from being read past its end.
    if (rows[g].empty() || (g < kOther ? GROUPS[g].palette != palette : palette)) continue;
    out += "| " + std::string(g < kOther ? GROUPS[g].name : "inne") + " | ";
    // Kinds are separated by semicolons and the names within a kind by commas, giving for example
    // "| akcent | kolor: accent, accent-dim; kolor r g b: accent-rgb |".
    for (std::size_t k = 0; k < rows[g].size(); ++k) {
      if (k) out += "; ";
      out += rows[g][k].first + ": ";
      for (std::size_t i = 0; i < rows[g][k].second.size(); ++i) out += (i ? ", " : "") + rows[g][k].second[i];
    }
    out += " |\n";
  }
}

std::string build_guide() {
  // The extra row is for kOther, which group_of() can return.
  Rows rows(kOther + 1);
  const Json table = Json::parse(TOKEN_TABLE);
  for (auto& kind : table.items()) {
    std::string label = kind_label(kind.key());
    for (auto& name : kind.value()) {
      auto& row = rows[group_of(name.get<std::string>())];
      // Looking at the last entry is enough, because all names of one kind are handled before the
      // next kind starts. A group therefore gets a new entry only when the label changes.
      if (row.empty() || row.back().first != label) row.push_back({label, {}});
      row.back().second.push_back(name.get<std::string>());
    }
  }
  std::string out(HEAD);
  // The palette table comes first, under the heading that ends HEAD.
  append_table(out, "grupa", rows, true);
  out += PALETTE_NOTE;
  // This call also prints the "inne" row, when there is one.
  append_table(out, "element", rows, false);
  out += TAIL;
  return out;
}

}  // namespace

const std::string& readme_text() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // returned reference stays valid until the program exits.
  static const std::string text = build_guide();
  return text;
}

}  // namespace quelp::skins
