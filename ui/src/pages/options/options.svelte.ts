// The options window's state: what its controls show, how it reads the settings
// when the page loads, and the commands each control sends. No preference is kept
// here: every value is the back end's answer or the one the user just clicked.
import { log as frameLog, type Level } from '../../frame/log';
import { own } from '../../frame/own';
import { language, type Lang } from '../../i18n';
import { currentWindow, inShell, invoke, listen, openDialog, type OpenDialogOptions, type Unlisten } from '../../shell';
import { SKIN_CHANGED, SKIN_LISTED, setSkin, type SkinInfo } from '../../skin/commands';
import { BUILT_IN_PRESETS, visuals as sharedVisuals, type VisualsStore } from '../../visuals/store.svelte';
import type { VisualPack } from '../../visuals/types';

export const TABS = ['panel', 'sliders', 'skin', 'visuals', 'program', 'addons'] as const;
export type Tab = (typeof TABS)[number];

export const SNAPSHOT_TRIES = 100;
export const SNAPSHOT_SPACING_MS = 30;
export const CONFIRM_MS = 4000;

export const GRIP_NORMAL = 100;
export const GRIP_BIG = 150;

export function isTab(v: unknown): v is Tab {
  return typeof v === 'string' && (TABS as readonly string[]).includes(v);
}

/** The result of the last skin install or removal, translated when shown. */
export type SkinMessage =
  | { kind: 'installed'; name: string }
  | { kind: 'removed'; name: string }
  | { kind: 'failed'; error: string };

export interface OptionsDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  hide(): Promise<void>;
  /** The skin id the frame put on the document element. */
  activeSkin(): string;
  setSkin(id: string): Promise<unknown>;
  visuals: Pick<VisualsStore, 'start' | 'families' | 'packs'>;
  language: { readonly lang: Lang; set(code: string): Promise<void> };
}

const shellDeps: OptionsDeps = {
  inShell,
  invoke,
  listen,
  log: frameLog,
  openDialog,
  hide: () => currentWindow.hide(),
  activeSkin: () => (typeof document === 'undefined' ? '' : (document.documentElement.dataset.skin ?? '')),
  setSkin,
  visuals: sharedVisuals,
  language,
};

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

const isByte = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 255;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function skinInfo(v: unknown): SkinInfo | null {
  if (!isObject(v) || typeof v.id !== 'string' || v.id === '') return null;
  return {
    id: v.id,
    name: typeof v.name === 'string' ? v.name : v.id,
    author: typeof v.author === 'string' ? v.author : '',
    builtin: v.builtin === true,
  };
}

/**
 * The folder to show beside each installed skin whose name and author another
 * installed skin shares (two installs of one package): without it the rows look
 * the same. Skins that differ already map to nothing.
 */
export function twinFolders(skins: readonly SkinInfo[]): Map<string, string> {
  const key = (k: SkinInfo) => JSON.stringify([k.name, k.author]);
  const seen = new Map<string, number>();
  for (const k of skins) if (!k.builtin) seen.set(key(k), (seen.get(key(k)) ?? 0) + 1);
  const out = new Map<string, string>();
  for (const k of skins)
    if (!k.builtin && (seen.get(key(k)) ?? 0) > 1) out.set(k.id, k.id.startsWith('disk:') ? k.id.slice(5) : k.id);
  return out;
}

const BUILT_IN_KEYS: ReadonlySet<string> = new Set(BUILT_IN_PRESETS.map((p) => p.key));

/** A pack's name in the language, else Polish, else its id. */
export function packName(pack: VisualPack, lang: Lang): string {
  const names = isObject(pack.name) ? pack.name : {};
  for (const code of [lang, 'pl']) {
    const text = own(names, code);
    if (typeof text === 'string' && text !== '') return text;
  }
  return String(pack.id);
}

export interface PackRow {
  id: string;
  pack: VisualPack;
  version: string;
  families: string[][];
}

export class OptionsStore {
  tab = $state<Tab>('panel');
  visual = $state(0);
  peaks = $state(true);
  echo = $state(true);
  falloff = $state(1);
  grip = $state(GRIP_NORMAL);
  round = $state(false);
  skipSilence = $state(true);
  levelMatch = $state(false);
  kind = $state('');
  skins = $state.raw<SkinInfo[]>([]);
  activeSkin = $state('');
  asking = $state<string | null>(null);
  busy = $state(false);
  message = $state.raw<SkinMessage | null>(null);
  preview = $state(0.5);

  /** Families whose first key is a built-in preset. */
  readonly builtinFamilies: string[][] = $derived.by(() =>
    this.#deps.visuals.families.filter((f) => BUILT_IN_KEYS.has(f[0])),
  );

  /** One row per installed pack, in the store's order, with the families it adds. */
  readonly packRows: PackRow[] = $derived.by(() => {
    const families = this.#deps.visuals.families;
    return this.#deps.visuals.packs.map((pack) => {
      const keys = new Set(
        (Array.isArray(pack.presets) ? pack.presets : [])
          .map((p) => (isObject(p) ? p.key : undefined))
          .filter((k): k is string => typeof k === 'string' && !BUILT_IN_KEYS.has(k)),
      );
      return {
        id: String(pack.id),
        pack,
        version: typeof pack.version === 'string' ? pack.version : '',
        families: families.filter((f) => keys.has(f[0])),
      };
    });
  });

  #deps: OptionsDeps;
  #generation = 0;
  #listSerial = 0;
  #confirmTimer: ReturnType<typeof setTimeout> | null = null;
  #choosing = false;

  constructor(deps: OptionsDeps = shellDeps) {
    this.#deps = deps;
    this.activeSkin = deps.activeSkin();
  }

  get inShell(): boolean {
    return this.#deps.inShell;
  }

  /** Reads what the controls show and follows the events; answers the teardown. */
  start(): () => void {
    const d = this.#deps;
    const generation = ++this.#generation;
    const live = () => generation === this.#generation;
    this.activeSkin = d.activeSkin();
    if (!d.inShell) return () => this.#stop(generation);

    void d.visuals.start();
    void this.#readSettings(live);
    void this.#read<unknown>('skip_silence', live, (v) => {
      if (typeof v === 'boolean') this.skipSilence = v;
    }, (e) => d.log('warn', `nie znam nastawy pomijania ciszy: ${e}`));
    void this.#read<unknown>('level_match', live, (v) => {
      if (typeof v === 'boolean') this.levelMatch = v;
    }, (e) => d.log('warn', `nie znam nastawy wyrównywania głośności: ${e}`));
    void this.#read<unknown>('screen_kind', live, (v) => {
      if (typeof v === 'string') this.kind = v;
    }, (e) => d.log('warn', `nie znam rodzaju wizualizacji: ${e}`));
    void this.#read<unknown>('options_tab', live, (v) => {
      if (isTab(v)) this.show(v);
    }, (e) => d.log('warn', `nie znam zakładki opcji: ${e}`));

    const offs = [
      d.listen<unknown>('options:tab', (tab) => {
        if (!live()) return;
        if (isTab(tab)) this.show(tab);
        // The request is taken either way, so a later opening does not repeat it.
        d.invoke('options_tab').catch((e) => d.log('warn', `nie znam zakładki opcji: ${e}`));
      }),
      d.listen<unknown>('screen:kind', (kind) => {
        if (live() && typeof kind === 'string') this.kind = kind;
      }),
      d.listen<unknown>(SKIN_CHANGED, (skin) => {
        if (live() && isObject(skin) && typeof skin.id === 'string') this.activeSkin = skin.id;
      }),
      d.listen<unknown>(SKIN_LISTED, () => {
        if (live()) void this.listSkins();
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      this.#stop(generation);
    };
  }

  #stop(generation: number) {
    if (generation === this.#generation) this.#generation++;
    this.#clearConfirm();
  }

  async #read<T>(cmd: string, live: () => boolean, take: (v: T) => void, fail: (e: unknown) => void) {
    try {
      const v = await this.#deps.invoke<T>(cmd);
      if (live()) take(v);
    } catch (e) {
      if (live()) fail(e);
    }
  }

  // The persisted state may not be applied yet: the snapshot is null until it is.
  async #readSettings(live: () => boolean) {
    const d = this.#deps;
    for (let i = 0; i < SNAPSHOT_TRIES; i++) {
      let snapshot: unknown;
      try {
        snapshot = await d.invoke<unknown>('settings_snapshot');
      } catch (e) {
        if (live()) d.log('error', `nie mogę odczytać ustawień: ${e}`);
        return;
      }
      if (!live()) return;
      if (isObject(snapshot)) {
        this.#takeSnapshot(snapshot);
        return;
      }
      if (i + 1 < SNAPSHOT_TRIES) await sleep(SNAPSHOT_SPACING_MS);
      if (!live()) return;
    }
  }

  #takeSnapshot(s: Record<string, unknown>) {
    if (isByte(s.visual)) this.visual = Math.min(3, s.visual);
    if (typeof s.peaks === 'boolean') this.peaks = s.peaks;
    if (typeof s.echo === 'boolean') this.echo = s.echo;
    if (isByte(s.falloff)) this.falloff = Math.min(2, s.falloff);
    if (isByte(s.grip)) this.grip = Math.min(GRIP_BIG, Math.max(GRIP_NORMAL, s.grip));
    if (typeof s.round === 'boolean') this.round = s.round;
  }

  /** Switches tabs; the skin tab lists the skins afresh each time it shows. */
  show(tab: Tab) {
    this.tab = tab;
    if (tab === 'skin') void this.listSkins();
  }

  // ---- panel and sliders: the page changes first, then tells the back end ----

  #send(cmd: string, args: Record<string, unknown>) {
    const d = this.#deps;
    if (!d.inShell) return;
    d.invoke(cmd, args).catch((e) => d.log('error', `${cmd} nie powiodło się: ${e}`));
  }

  setVisual(value: number) {
    this.visual = value;
    this.#send('set_visualiser_mode', { value });
  }

  setStyle(change: { peaks?: boolean; echo?: boolean; falloff?: number }) {
    if (change.peaks !== undefined) this.peaks = change.peaks;
    if (change.echo !== undefined) this.echo = change.echo;
    if (change.falloff !== undefined) this.falloff = change.falloff;
    this.#send('visual_style_set', { peaks: this.peaks, echo: this.echo, falloff: this.falloff });
  }

  setGrip(value: number) {
    this.grip = value;
    this.#send('slider_grip_set', { value });
  }

  setRound(value: boolean) {
    this.round = value;
    this.#send('slider_round_set', { value });
  }

  // ---- program switches: they show what the back end answers ----

  async setLevelMatch(value: boolean) {
    const d = this.#deps;
    if (!d.inShell) {
      this.levelMatch = value;
      return;
    }
    try {
      const v = await d.invoke<unknown>('level_match_set', { value });
      if (typeof v === 'boolean') this.levelMatch = v;
    } catch (e) {
      d.log('warn', `nie mogę zmienić wyrównywania głośności: ${e}`);
    }
  }

  async setSkipSilence(value: boolean) {
    const d = this.#deps;
    if (!d.inShell) {
      this.skipSilence = value;
      return;
    }
    try {
      const v = await d.invoke<unknown>('skip_silence_set', { value });
      if (typeof v === 'boolean') this.skipSilence = v;
    } catch (e) {
      d.log('warn', `nie mogę zmienić pomijania ciszy: ${e}`);
    }
  }

  setLanguage(code: Lang) {
    void this.#deps.language.set(code);
  }

  // ---- skins ----

  async listSkins(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell) return;
    const serial = ++this.#listSerial;
    try {
      const list = await d.invoke<unknown>('skin_list');
      if (serial !== this.#listSerial) return;
      if (!Array.isArray(list)) throw new Error('odpowiedź nie jest listą');
      this.skins = list.map(skinInfo).filter((s): s is SkinInfo => s !== null);
    } catch (e) {
      // The list stays as the back end last gave it.
      if (serial === this.#listSerial) d.log('warn', `nie mogę odczytać listy skórek: ${e}`);
    }
  }

  chooseSkin(id: string) {
    // The active mark follows "skin:changed".
    void this.#deps.setSkin(id);
  }

  /** The first click asks; a second one within the time removes. */
  askRemove(skin: SkinInfo) {
    if (this.busy || skin.builtin) return;
    if (this.asking === skin.id) {
      this.#clearConfirm();
      void this.#remove(skin);
      return;
    }
    this.#clearConfirm();
    this.asking = skin.id;
    this.#confirmTimer = setTimeout(() => {
      this.#confirmTimer = null;
      this.asking = null;
    }, CONFIRM_MS);
  }

  #clearConfirm() {
    if (this.#confirmTimer !== null) clearTimeout(this.#confirmTimer);
    this.#confirmTimer = null;
    this.asking = null;
  }

  async #remove(skin: SkinInfo) {
    this.busy = true;
    this.message = null;
    try {
      await this.#deps.invoke('skin_remove', { id: skin.id });
      this.message = { kind: 'removed', name: skin.name };
    } catch (e) {
      this.message = { kind: 'failed', error: String(e) };
    } finally {
      this.busy = false;
    }
  }

  /** Picks a package or a folder in the shell's dialog and installs it. */
  async install(directory: boolean, texts: { title: string; filter: string }): Promise<void> {
    const d = this.#deps;
    if (this.busy || this.#choosing) return;
    this.#choosing = true;
    let picked: string | string[] | null;
    try {
      picked = await d.openDialog(
        directory
          ? { title: texts.title, directory: true, multiple: false }
          : { title: texts.title, directory: false, multiple: false, filters: [{ name: texts.filter, extensions: ['zip'] }] },
      );
    } catch (e) {
      d.log('error', `nie mogę otworzyć okna wyboru: ${e}`);
      return;
    } finally {
      this.#choosing = false;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== 'string' || path === '') return;
    this.busy = true;
    this.message = null;
    try {
      const info = skinInfo(await d.invoke<unknown>('skin_install', { path }));
      this.message = { kind: 'installed', name: info?.name ?? path };
    } catch (e) {
      d.log('warn', `nie udało się zainstalować skórki: ${e}`);
      this.message = { kind: 'failed', error: String(e) };
    } finally {
      this.busy = false;
    }
  }

  openSkinFolder() {
    const d = this.#deps;
    if (!d.inShell) return;
    d.invoke('skin_folder').catch((e) => d.log('error', `nie mogę otworzyć katalogu skórek: ${e}`));
  }

  // ---- visualisations ----

  /** The family's kind: the current one when the family holds it, else its first. */
  async chooseFamily(family: readonly string[]): Promise<void> {
    const d = this.#deps;
    if (!d.inShell || family.length === 0) return;
    const key = family.includes(this.kind) ? this.kind : family[0];
    try {
      const kind = await d.invoke<unknown>('screen_kind_set', { value: key });
      if (typeof kind === 'string') this.kind = kind;
      await d.invoke('screen_vis_set', { value: true });
    } catch (e) {
      d.log('warn', `nie mogę wybrać wizualizacji: ${e}`);
    }
  }

  removePack(id: string) {
    const d = this.#deps;
    if (!d.inShell) return;
    d.invoke('plugin_remove', { id }).catch((e) => d.log('warn', `nie mogę usunąć pakietu ${id}: ${e}`));
  }

  // ---- the maker's pages ----

  openPage(target: 'skins' | 'visuals' | 'addons') {
    const d = this.#deps;
    if (!d.inShell) return;
    const what = { skins: 'ze skórkami', visuals: 'z wizualizacjami', addons: 'z dodatkami' }[target];
    d.invoke('about_open', { target, lang: d.language.lang }).catch((e) =>
      d.log('warn', `nie mogę otworzyć strony ${what}: ${e}`),
    );
  }

  // ---- closing ----

  hide() {
    const d = this.#deps;
    // A pending removal question and an old result do not outlive the window.
    this.#clearConfirm();
    if (!this.busy) this.message = null;
    if (!d.inShell) return;
    d.hide().catch((e) => d.log('error', `nie mogę schować opcji: ${e}`));
  }
}
