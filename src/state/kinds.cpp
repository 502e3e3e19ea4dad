/*
 * Holds the table that turns a numeric kind into a name, and the check on a name's form. The two
 * are independent: `valid_kind` never consults the table, so a well-formed name that is absent
 * from it still passes.
 */
#include "state/kinds.hpp"

namespace quelp::state {

// Position is the meaning: 0 gives "random", 1 "bars", 4 "scope". Inserting, removing or
// reordering entries would make stored numbers select other visuals. The declared size doesn't
// catch a missing entry, as the tail would then be filled with empty names, which `valid_kind`
// refuses.
const std::array<std::string_view, 140> SCREEN_KINDS = {
    "random", "bars", "barsFire", "barsIce", "scope", "scopeGlow", "waterfall", "sonogram", "tunnel", "vortex",
    "well", "blackHole", "wormhole", "hyperspace", "ribbon", "ribbonTriple", "spiral", "snail", "rose", "rose12",
    "kaleido", "kaleidoGlass", "snowflake", "mandala", "moire", "moireTunnel", "lattice", "latticeBreath",
    "sphere", "spherePlasma", "mesh", "meshNeon", "stars", "logo", "logoWave", "logoTunnel", "fire", "pentagram",
    "pentagramCold", "plasma", "plasmaLava", "blobs", "lavaLamp", "sparks", "fireworks", "rain", "rainAmber",
    "aurora", "auroraViolet", "silk", "silkEmber", "julia", "juliaFire", "juliaOcean", "polytunnel",
    "polytunnelHex", "polytunnelTri", "attractor", "attractorKaleido", "attractorGold", "interference",
    "interferenceDuo", "interferenceLava", "menger", "mengerEmber", "mengerIce", "terrain", "terrainDusk",
    "terrainIce", "orb", "orbMolten", "orbFrost", "city", "cityEmber", "cityIce", "cityNight", "laser",
    "laserEmber", "laserIce", "smoke", "smokeEmber", "smokeIce", "pillars", "pillarsEmber", "pillarsIce", "halo",
    "haloEmber", "haloIce", "fireBlue", "planet", "planetEmber", "planetIce", "crystal", "crystalEmber",
    "crystalIce", "eclipse", "eclipseEmber", "eclipseIce", "disc", "discEmber", "discIce", "pulse", "pulseEmber",
    "pulseIce", "mesh3", "mesh3Ember", "mesh3Ice", "fan", "fanEmber", "fanIce", "scribble", "scribbleEmber",
    "scribbleIce", "ribbonWater", "ribbonWaterEmber", "ribbonWaterIce", "wavemesh", "wavemeshEmber",
    "wavemeshIce", "lowpoly", "lowpolyEmber", "lowpolyIce", "globe", "globeEmber", "globeIce", "tiles",
    "tilesEmber", "tilesIce", "hud", "hudEmber", "hudIce", "wirering", "wireringEmber", "wireringIce", "galaxy",
    "galaxyEmber", "galaxyIce", "saturn", "saturnEmber", "saturnIce",
};

bool valid_kind(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Bytes are tested, not characters: "ż" in UTF-8 is two bytes above 127, and the first already
  // fails. The explicit ranges keep the answer independent of the locale.
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quelp::state
