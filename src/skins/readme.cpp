#include "skins/skins.hpp"

namespace quelp::skins {

// Written into the skins folder whenever it is missing.
const std::string_view README_TEXT = R"GUIDE(# Skórki programu Quelp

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
        "accent-dim": "#7a5400",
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

## Tokeny palety

| grupa | tokeny |
|---|---|
| akcent | accent, accent-strong, accent-vivid, accent-bright, accent-pale, accent-dim, accent-muted, accent-dark, accent-deep |
| tekst na akcencie | on-accent |
| ciemne odcienie | tint-1 … tint-5 |
| powierzchnie i linie | surface, panel, panel-soft, raised, button, button-hi, button-edge, line, line-hi, track, thumb, thumb-edge, muted |
| ostrzeżenia | danger, danger-strong, danger-soft, danger-line, danger-bg, danger-deep |
| światła krawędzi | light-core, light-edge |
| czcionki | font, font-display |
| zaokrąglenie | radius |

Kolory zapisuje się jak w CSS (`#3ceb3c`, `rgb(60 235 60)`). Każdy token kończący się na
`-rgb` przyjmuje ten sam kolor jako trzy liczby „r g b”, np. `60 235 60`.

## Tokeny elementów

Każdy element ma własne tokeny: pasek tytułu (titlebar-*), przyciski okna (control-*),
przycisk zamknięcia (close-*), przyciski (button-*), akcje formularzy (action-*),
przycisk podświetlony (button-lit-*), poświata ikon (icon-glow, icon-lit-glow),
etykiety (label, label-glow), pasek stanu gramofonu (status-*), małe ekrany (screen-*),
arkusze (sheet-*), okna dialogowe (dialog-*), paski narzędzi (bar-fill), karty (tab-*),
menu sekcji opcji (nav-*), wybrana opcja (pick-on-*), menu rozwijane (menu-*),
pola tekstowe (input-*), podpowiedzi (hint-text), wyłączony przycisk skórki
(button-disabled-text), potwierdzenie usunięcia (confirm-*), nagłówki arkuszy (heading-glow),
listy i drzewa (list-*), teksty piosenek (lyrics-*), okno „O programie” (about-*),
lista utworów (playlist-*), przełączniki (check-*), suwaki (slider-*, thumb-*)
i pasek postępu (progress-*).

Tokeny `-fill` oraz tła przyjmują farbę (kolor albo gradient), tokeny `-glow` i `-bevel`
cień, a `icon-glow`, `icon-lit-glow` i `about-logo-glow` filtr. Wartość `none` wyłącza
cień albo filtr.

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

}  // namespace quelp::skins
