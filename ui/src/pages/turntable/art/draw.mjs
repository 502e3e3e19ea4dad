#!/usr/bin/env node
// Draws the turntable window's three pictures as SVG files beside this script:
//   plinth.svg  1200 x 800, the top view of the plinth with its platter and arm base
//   record.svg   900 x 900, the record, transparent around it
//   arm.svg      600 x 900, the tone arm, transparent around it
// The page lays them out in per cent of the deck, so the platter, the arm base
// and the arm's pivot and stylus below must stay where the page expects them.
//
//   node ui/src/pages/turntable/art/draw.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const f = (v) => Number(v.toFixed(2));

// Where the page puts the record and the arm, in plinth pixels.
const RECORD = { x: 0.129 * 1200, y: 0.133 * 800, size: 0.488 * 1200 };
// Between the record's centre and the strobe ring's, which sits 6 px higher.
const PLATTER = { cx: f(RECORD.x + RECORD.size / 2), cy: f(RECORD.y + RECORD.size / 2) - 3 };
const ARM_BOX = { x: 0.659 * 1200, y: 0.068 * 800, w: 0.32 * 1200, h: 0.48 * 1200 };
// The arm's pivot and stylus, in arm pixels (600 x 900).
const PIVOT = { x: 0.452 * 600, y: 0.215 * 900 };
const STYLUS = { x: 0.445 * 600, y: 0.894 * 900 };
const ARM_SCALE = ARM_BOX.w / 600;
const PIVOT_ON_PLINTH = { x: f(ARM_BOX.x + PIVOT.x * ARM_SCALE), y: f(ARM_BOX.y + PIVOT.y * ARM_SCALE) };
// Where the arm tube meets the headshell, in arm pixels.
const ELBOW = { x: 306, y: 640 };

const svg = (w, h, body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">\n${body}\n</svg>\n`;

function rings(cx, cy, from, to, step, style) {
  const out = [];
  for (let r = from, i = 0; r >= to; r -= step, i += 1) out.push(`<circle cx="${cx}" cy="${cy}" r="${f(r)}" ${style(i, r)}/>`);
  return out.join('\n');
}

function plinth() {
  const { cx, cy } = PLATTER;
  const { x: px, y: py } = PIVOT_ON_PLINTH;
  const restY = f(ARM_BOX.y + 600 * ARM_SCALE);
  const restX = f(ARM_BOX.x + 296 * ARM_SCALE);
  // Fine brushing across the top plate.
  const brush = [];
  for (let y = 14, i = 0; y < 786; y += 3, i += 1) {
    const a = (0.018 + ((i * 37) % 11) * 0.0035).toFixed(3);
    brush.push(`<line x1="16" y1="${y}" x2="1184" y2="${y}" stroke="#fff" stroke-opacity="${a}" stroke-width="1"/>`);
  }
  const matRibs = rings(cx, cy, 342, 300, 7, (i) => `fill="none" stroke="#000" stroke-opacity="${i % 2 ? 0.35 : 0.15}" stroke-width="2.5"`);
  const ticks = [];
  for (let i = 0; i <= 10; i += 1) {
    const y = 300 + i * 30;
    const w = i === 5 ? 22 : i % 5 === 0 ? 16 : 10;
    ticks.push(`<rect x="${1102 - w}" y="${y - 1}" width="${w}" height="2" fill="#8b9096" fill-opacity="${i === 5 ? 0.9 : 0.55}"/>`);
  }
  return svg(
    1200,
    800,
    `<defs>
  <linearGradient id="top" x1="0" y1="0" x2="0.35" y2="1">
    <stop offset="0" stop-color="#303236"/>
    <stop offset="0.55" stop-color="#1f2023"/>
    <stop offset="1" stop-color="#151618"/>
  </linearGradient>
  <linearGradient id="edge" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#5a5e64"/>
    <stop offset="0.08" stop-color="#2a2c30"/>
    <stop offset="0.92" stop-color="#111214"/>
    <stop offset="1" stop-color="#050506"/>
  </linearGradient>
  <radialGradient id="rim" cx="0.5" cy="0.5" r="0.5">
    <stop offset="0.926" stop-color="#7d8289"/>
    <stop offset="0.944" stop-color="#d2d6db"/>
    <stop offset="0.951" stop-color="#2a2c30"/>
    <stop offset="0.955" stop-color="#151618"/>
    <stop offset="0.982" stop-color="#111214"/>
    <stop offset="0.988" stop-color="#b9bec4"/>
    <stop offset="0.995" stop-color="#7d8289"/>
    <stop offset="1" stop-color="#3c3f44"/>
  </radialGradient>
  <linearGradient id="rimLight" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#fff" stop-opacity="0.35"/>
    <stop offset="0.45" stop-color="#fff" stop-opacity="0"/>
    <stop offset="0.6" stop-color="#000" stop-opacity="0"/>
    <stop offset="1" stop-color="#000" stop-opacity="0.45"/>
  </linearGradient>
  <radialGradient id="mat" cx="0.5" cy="0.5" r="0.5">
    <stop offset="0" stop-color="#1b1c1e"/>
    <stop offset="0.85" stop-color="#141517"/>
    <stop offset="1" stop-color="#0c0c0d"/>
  </radialGradient>
  <radialGradient id="plate" cx="0.4" cy="0.35" r="0.7">
    <stop offset="0" stop-color="#9ea3a9"/>
    <stop offset="0.6" stop-color="#5d6166"/>
    <stop offset="1" stop-color="#2c2e31"/>
  </radialGradient>
  <linearGradient id="metal" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#4b4f55"/>
    <stop offset="0.45" stop-color="#c5c9ce"/>
    <stop offset="1" stop-color="#3f4247"/>
  </linearGradient>
  <linearGradient id="key" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#3b3e43"/>
    <stop offset="1" stop-color="#1a1b1e"/>
  </linearGradient>
  <filter id="soft" x="-10%" y="-10%" width="120%" height="120%"><feGaussianBlur stdDeviation="9"/></filter>
  <filter id="softer" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur stdDeviation="4"/></filter>
  <clipPath id="plateClip"><rect x="14" y="12" width="1172" height="772" rx="20"/></clipPath>
</defs>
<rect x="0" y="0" width="1200" height="800" rx="26" fill="url(#edge)"/>
<rect x="14" y="12" width="1172" height="772" rx="20" fill="url(#top)"/>
<g clip-path="url(#plateClip)">
${brush.join('\n')}
</g>
<rect x="14.5" y="12.5" width="1171" height="771" rx="20" fill="none" stroke="#000" stroke-opacity="0.7"/>
<rect x="16" y="14" width="1168" height="768" rx="19" fill="none" stroke="#fff" stroke-opacity="0.07"/>
<!-- hinges of the dust cover along the back edge -->
<rect x="230" y="12" width="90" height="14" rx="3" fill="#0d0e10"/>
<rect x="880" y="12" width="90" height="14" rx="3" fill="#0d0e10"/>
<!-- platter: its shadow, silver rim, rubber mat and spindle -->
<circle cx="${cx + 8}" cy="${cy + 14}" r="382" fill="#000" fill-opacity="0.6" filter="url(#soft)"/>
<circle cx="${cx}" cy="${cy}" r="379" fill="url(#rim)"/>
<circle cx="${cx}" cy="${cy}" r="379" fill="url(#rimLight)"/>
${rings(cx, cy, 358, 353, 2.5, () => `fill="none" stroke="#000" stroke-opacity="0.18" stroke-width="1"`)}
<circle cx="${cx}" cy="${cy}" r="352" fill="url(#mat)" stroke="#050505" stroke-width="3"/>
${matRibs}
<circle cx="${cx}" cy="${cy}" r="16" fill="url(#plate)" stroke="#111" stroke-width="2"/>
<!-- arm base, rest and cue lever -->
<circle cx="${px + 6}" cy="${py + 10}" r="84" fill="#000" fill-opacity="0.55" filter="url(#softer)"/>
<circle cx="${px}" cy="${py}" r="82" fill="#17181a" stroke="#3e4146" stroke-width="3"/>
<circle cx="${px}" cy="${py}" r="68" fill="url(#plate)"/>
<circle cx="${px}" cy="${py}" r="68" fill="none" stroke="#000" stroke-opacity="0.5" stroke-width="2"/>
${rings(px, py, 64, 40, 4, () => `fill="none" stroke="#fff" stroke-opacity="0.07" stroke-width="1"`)}
<rect x="${restX - 30}" y="${restY - 9}" width="60" height="18" rx="6" fill="#0f1012" stroke="#4a4e54" stroke-width="2"/>
<rect x="${restX - 18}" y="${restY - 4}" width="36" height="8" rx="3" fill="#050506"/>
<circle cx="${px + 92}" cy="${py + 128}" r="20" fill="#101113" stroke="#4a4e54" stroke-width="2"/>
<rect x="${px + 86}" y="${py + 86}" width="12" height="44" rx="5" fill="url(#metal)" stroke="#222" stroke-width="1"/>
<!-- pitch fader -->
<rect x="1113" y="286" width="14" height="328" rx="7" fill="#07080a" stroke="#3a3d42" stroke-width="2"/>
${ticks.join('\n')}
<rect x="1096" y="436" width="48" height="28" rx="5" fill="#000" fill-opacity="0.55" filter="url(#softer)"/>
<rect x="1094" y="432" width="52" height="28" rx="5" fill="url(#key)" stroke="#5a5e64" stroke-width="1.5"/>
<rect x="1100" y="445" width="40" height="2" fill="#9aa0a6"/>
<!-- start / stop key and the two speed keys -->
<rect x="46" y="690" width="150" height="68" rx="10" fill="#000" fill-opacity="0.5" filter="url(#softer)"/>
<rect x="42" y="684" width="150" height="68" rx="10" fill="url(#key)" stroke="#55595f" stroke-width="2"/>
<rect x="48" y="689" width="138" height="4" rx="2" fill="#fff" fill-opacity="0.08"/>
<path d="M92 702 L92 734 L118 718 Z" fill="#8b9096"/>
<rect x="128" y="702" width="8" height="32" rx="1" fill="#8b9096"/>
<rect x="142" y="702" width="8" height="32" rx="1" fill="#8b9096"/>
<circle cx="70" cy="640" r="20" fill="url(#key)" stroke="#55595f" stroke-width="2"/>
<circle cx="122" cy="640" r="20" fill="url(#key)" stroke="#55595f" stroke-width="2"/>
<circle cx="70" cy="640" r="5" fill="#8b9096"/>
<rect x="117" y="635" width="10" height="10" rx="2" fill="#8b9096"/>
<!-- feet screws in the corners -->
<circle cx="42" cy="40" r="7" fill="#0c0d0e" stroke="#41454a" stroke-width="2"/>
<circle cx="1158" cy="40" r="7" fill="#0c0d0e" stroke="#41454a" stroke-width="2"/>
`,
  );
}

function record() {
  const c = 450;
  const grooves = rings(c, c, 432, 286, 2.6, (i, r) => {
    // Bands between the tracks are smoother and darker.
    const gap = [398, 356, 321].some((g) => Math.abs(r - g) < 3.5);
    const a = gap ? 0.0 : 0.03 + ((i * 7) % 5) * 0.012;
    return `fill="none" stroke="#fff" stroke-opacity="${a.toFixed(3)}" stroke-width="1.1"`;
  });
  const dark = rings(c, c, 431, 287, 5.2, () => `fill="none" stroke="#000" stroke-opacity="0.45" stroke-width="1.3"`);
  const print = [];
  // Printed lines on the label, off to one side, so the turning shows.
  for (let i = 0; i < 3; i += 1) {
    const w = [118, 92, 64][i];
    print.push(`<rect x="${c - w / 2}" y="${c + 62 + i * 16}" width="${w}" height="6" rx="3" fill="#d8dbe0" fill-opacity="${0.42 - i * 0.08}"/>`);
  }
  return svg(
    900,
    900,
    `<defs>
  <radialGradient id="vinyl" cx="0.5" cy="0.5" r="0.5">
    <stop offset="0" stop-color="#161617"/>
    <stop offset="0.7" stop-color="#0e0e0f"/>
    <stop offset="0.98" stop-color="#0b0b0c"/>
    <stop offset="1" stop-color="#2a2a2d"/>
  </radialGradient>
  <linearGradient id="glint" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#fff" stop-opacity="0.07"/>
    <stop offset="0.3" stop-color="#fff" stop-opacity="0"/>
    <stop offset="0.7" stop-color="#fff" stop-opacity="0"/>
    <stop offset="1" stop-color="#fff" stop-opacity="0.05"/>
  </linearGradient>
  <radialGradient id="label" cx="0.42" cy="0.38" r="0.7">
    <stop offset="0" stop-color="#2c2e33"/>
    <stop offset="1" stop-color="#16171a"/>
  </radialGradient>
</defs>
<circle cx="${c}" cy="${c}" r="449" fill="url(#vinyl)"/>
<circle cx="${c}" cy="${c}" r="447.5" fill="none" stroke="#55575c" stroke-opacity="0.6" stroke-width="2"/>
<circle cx="${c}" cy="${c}" r="440" fill="none" stroke="#000" stroke-opacity="0.6" stroke-width="3"/>
${grooves}
${dark}
<circle cx="${c}" cy="${c}" r="283" fill="none" stroke="#fff" stroke-opacity="0.06" stroke-width="2"/>
<circle cx="${c}" cy="${c}" r="230" fill="none" stroke="#fff" stroke-opacity="0.035" stroke-width="1"/>
<circle cx="${c}" cy="${c}" r="449" fill="url(#glint)"/>
<circle cx="${c}" cy="${c}" r="168" fill="#060607"/>
<circle cx="${c}" cy="${c}" r="164" fill="url(#label)"/>
<circle cx="${c}" cy="${c}" r="150" fill="none" stroke="#c9cdd2" stroke-opacity="0.22" stroke-width="2"/>
<circle cx="${c}" cy="${c}" r="144" fill="none" stroke="#c9cdd2" stroke-opacity="0.1" stroke-width="1"/>
<path d="M ${c - 118} ${c - 40} A 125 125 0 0 1 ${c + 118} ${c - 40}" fill="none" stroke="#c9cdd2" stroke-opacity="0.16" stroke-width="5" stroke-linecap="round"/>
<circle cx="${c + 104}" cy="${c - 18}" r="11" fill="none" stroke="#d8dbe0" stroke-opacity="0.4" stroke-width="3"/>
${print.join('\n')}
<circle cx="${c}" cy="${c}" r="9" fill="#050506" stroke="#6b6f75" stroke-opacity="0.5" stroke-width="2"/>`,
  );
}

function arm() {
  const { x: px, y: py } = PIVOT;
  const { x: sx, y: sy } = STYLUS;
  const tubeLen = Math.hypot(ELBOW.x - px, ELBOW.y - py);
  const tubeTilt = f((-Math.atan2(ELBOW.x - px, ELBOW.y - py) * 180) / Math.PI);
  const headLen = Math.hypot(sx - ELBOW.x, sy - ELBOW.y);
  const headTilt = f((-Math.atan2(sx - ELBOW.x, sy - ELBOW.y) * 180) / Math.PI);
  const knurl = [];
  for (let x = 232; x <= 312; x += 6) knurl.push(`<rect x="${x}" y="26" width="2" height="82" fill="#000" fill-opacity="0.28"/>`);
  const shape = (fillTube, fillHead, fillWeight, shadow) => `
  <rect x="${px - 13}" y="96" width="26" height="${f(py - 96)}" fill="${shadow ? '#000' : 'url(#shaft)'}"/>
  <rect x="226" y="22" width="90" height="90" rx="12" fill="${fillWeight}"/>
  ${shadow ? '' : knurl.join('\n  ')}
  ${shadow ? '' : '<rect x="226" y="22" width="90" height="90" rx="12" fill="none" stroke="#0c0d0f" stroke-width="3"/>'}
  <g transform="rotate(${tubeTilt} ${px} ${py})">
    <rect x="${px - 13}" y="${py}" width="26" height="${f(tubeLen)}" rx="5" fill="${fillTube}"/>
  </g>
  <g transform="rotate(${headTilt} ${ELBOW.x} ${ELBOW.y})">
    <path d="M ${ELBOW.x - 30} ${ELBOW.y + 10} L ${ELBOW.x + 30} ${ELBOW.y + 10} L ${ELBOW.x + 44} ${ELBOW.y + 44} L ${ELBOW.x + 44} ${f(ELBOW.y + headLen + 14)} Q ${ELBOW.x} ${f(ELBOW.y + headLen + 30)} ${ELBOW.x - 44} ${f(ELBOW.y + headLen + 14)} L ${ELBOW.x - 44} ${ELBOW.y + 44} Z" fill="${fillHead}"${shadow ? '' : ' stroke="#8a8f96" stroke-width="3"'}/>
    <path d="M ${ELBOW.x + 42} ${ELBOW.y + 40} L ${ELBOW.x + 96} ${ELBOW.y + 22} Q ${ELBOW.x + 106} ${ELBOW.y + 22} ${ELBOW.x + 104} ${ELBOW.y + 34} L ${ELBOW.x + 43} ${ELBOW.y + 62} Z" fill="${fillHead}"/>
    <rect x="${ELBOW.x - 18}" y="${ELBOW.y - 34}" width="36" height="52" rx="7" fill="${shadow ? '#000' : 'url(#collar)'}"/>
    ${shadow ? '' : `<rect x="${ELBOW.x - 18}" y="${ELBOW.y - 34}" width="36" height="52" rx="7" fill="none" stroke="#0c0d0f" stroke-width="2"/>
    <rect x="${ELBOW.x - 32}" y="${f(ELBOW.y + 58)}" width="64" height="${f(headLen - 52)}" rx="6" fill="url(#cart)" stroke="#050506" stroke-width="2.5"/>
    <rect x="${ELBOW.x - 26}" y="${f(ELBOW.y + 64)}" width="52" height="8" rx="3" fill="#c9cdd2" fill-opacity="0.28"/>
    <rect x="${ELBOW.x - 26}" y="${f(ELBOW.y + headLen - 30)}" width="52" height="4" rx="2" fill="#c9cdd2" fill-opacity="0.18"/>
    <circle cx="${ELBOW.x - 22}" cy="${ELBOW.y + 36}" r="5" fill="#cfd3d8"/>
    <circle cx="${ELBOW.x + 22}" cy="${ELBOW.y + 36}" r="5" fill="#cfd3d8"/>
    <rect x="${ELBOW.x - 3}" y="${f(ELBOW.y + headLen - 12)}" width="6" height="14" rx="2" fill="#d9dde2"/>`}
  </g>
  <circle cx="${px}" cy="${py}" r="58" fill="${shadow ? '#000' : 'url(#gimbal)'}"/>`;
  return svg(
    600,
    900,
    `<defs>
  <linearGradient id="tube" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#5b6067"/>
    <stop offset="0.35" stop-color="#eef1f4"/>
    <stop offset="0.6" stop-color="#aeb3b9"/>
    <stop offset="1" stop-color="#464a50"/>
  </linearGradient>
  <linearGradient id="shaft" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#3d4045"/>
    <stop offset="0.4" stop-color="#b9bec4"/>
    <stop offset="1" stop-color="#33363a"/>
  </linearGradient>
  <linearGradient id="weight" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#2a2c30"/>
    <stop offset="0.3" stop-color="#8f949b"/>
    <stop offset="0.55" stop-color="#5c6066"/>
    <stop offset="1" stop-color="#1d1e21"/>
  </linearGradient>
  <linearGradient id="head" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#2b2d31"/>
    <stop offset="0.4" stop-color="#6d7278"/>
    <stop offset="1" stop-color="#25272a"/>
  </linearGradient>
  <linearGradient id="collar" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#2f3236"/>
    <stop offset="0.5" stop-color="#9ca1a7"/>
    <stop offset="1" stop-color="#2a2c30"/>
  </linearGradient>
  <linearGradient id="cart" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#1e1f22"/>
    <stop offset="1" stop-color="#0b0b0c"/>
  </linearGradient>
  <radialGradient id="gimbal" cx="0.38" cy="0.34" r="0.75">
    <stop offset="0" stop-color="#d5d9de"/>
    <stop offset="0.45" stop-color="#7b8087"/>
    <stop offset="0.8" stop-color="#34373b"/>
    <stop offset="1" stop-color="#17181a"/>
  </radialGradient>
  <filter id="shadow" x="-20%" y="-10%" width="140%" height="120%"><feGaussianBlur stdDeviation="7"/></filter>
</defs>
<g transform="translate(14 18)" opacity="0.55" filter="url(#shadow)">${shape('#000', '#000', '#000', true)}
</g>
<g>${shape('url(#tube)', 'url(#head)', 'url(#weight)', false)}
  <circle cx="${px}" cy="${py}" r="58" fill="none" stroke="#0c0d0f" stroke-width="3"/>
  <circle cx="${px}" cy="${py}" r="40" fill="none" stroke="#1a1b1e" stroke-opacity="0.8" stroke-width="4"/>
  <circle cx="${px}" cy="${py}" r="20" fill="#2a2c30" stroke="#c9cdd2" stroke-opacity="0.6" stroke-width="2"/>
  <circle cx="${px - 6}" cy="${py - 6}" r="6" fill="#fff" fill-opacity="0.5"/>
</g>`,
  );
}

writeFileSync(join(here, 'plinth.svg'), plinth());
writeFileSync(join(here, 'record.svg'), record());
writeFileSync(join(here, 'arm.svg'), arm());
