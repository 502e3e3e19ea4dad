// Stem separation on the page side: the status the back end sends, the store that
// follows it, and the texts and small formatters shared by the window, the
// Windows menu and the options window.
import { log as frameLog, type Level } from '../../frame/log';
import { own } from '../../frame/own';
import { language } from '../../i18n';
import { inShell, invoke, listen, type Unlisten } from '../../shell';
import type { MenuContribution } from '../../titlebar/menu';
import { STEM_TEXT, type StemLang, type StemText } from './text';

export { STEM_TEXT } from './text';

export interface StemDef {
  id: string;
  kind: string;
  parent?: string | null;
  hz?: number | null;
}
export interface StemState {
  id: string;
  kind: string;
  parent: string | null;
  hz: number | null;
  level: number;
  muted: boolean;
  solo: boolean;
}
export interface Analysis {
  engine: string;
  path: string;
  sample_rate: number;
  frames: number;
  stems: StemDef[];
  created: number;
  bytes: number;
  generation: string;
}
export interface JobInfo {
  engine: string;
  path: string;
  phase: string;
  done: number;
  total: number;
  error: string | null;
  running: boolean;
}
export interface Status {
  available: boolean;
  window_visible: boolean;
  plugin: { version: string } | null;
  supported: boolean;
  missing_bytes: number;
  auto_apply: boolean;
  track: { path: string; title: string; local: boolean; analysis: Analysis | null } | null;
  job: JobInfo | null;
  mix: { using: boolean; stems: StemState[] } | null;
  cache_bytes: number | null;
  data_bytes: number | null;
}
export type Request = { op: string } & Record<string, unknown>;

export const MAX_LEVEL = 1.5;
export const STEM_COLOURS = ['#e0703c', '#4cb8e8', '#e0c23c', '#a77be8', '#5ce08a', '#e86ca8', '#7be0d6', '#c0c0c0'];
export const LEVEL_DEBOUNCE_MS = 30;
export const PURGE_CONFIRM_MS = 4000;

/** The texts of the frame's language, read afresh on every call. */
export function stemText(lang: StemLang | string = language.lang): StemText {
  return STEM_TEXT[lang === 'en' ? 'en' : 'pl'];
}

export function formatBytes(n: number): string {
  const GB = 1024 ** 3;
  if (n >= GB) return `${(n / GB).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(n / 1024 ** 2))} MB`;
}

export function stemLabel(kind: string, id: string, t: StemText = stemText()): string {
  if (kind === 'discovered') return `${t.layer} ${id.replace('layer-', '')}`;
  const dot = id.indexOf('.');
  const head = dot < 0 ? id : id.slice(0, dot);
  const name = own(t.stems, kind) ?? own(t.stems, head) ?? head;
  return dot < 0 ? name : `${name} ${id.slice(dot + 1)}`;
}

export function rowText(stem: StemState, t: StemText = stemText()): string {
  const label = stemLabel(stem.kind, stem.id, t);
  return stem.hz != null ? `${label} · ${t.register(stem.hz)}` : label;
}

export function rowTooltip(stem: StemState, t: StemText = stemText()): string {
  const label = stemLabel(stem.kind, stem.id, t);
  return stem.hz != null ? `${label} (~${stem.hz} Hz)` : label;
}

export function jobFraction(job: JobInfo): number {
  return job.total > 0 ? Math.min(1, job.done / job.total) : 0;
}

const BYTE_PHASES = new Set(['runtime', 'model']);
const PERCENT_PHASES = new Set(['separate', 'split', 'detect', 'extract', 'group']);

export function progressLine(job: JobInfo, t: StemText = stemText()): string {
  const text = own(t.phase, job.phase);
  if (!text) return '';
  if (BYTE_PHASES.has(job.phase) && job.total > 0)
    return `${text} — ${formatBytes(job.done)} / ${formatBytes(job.total)}`;
  if (PERCENT_PHASES.has(job.phase)) return `${text} — ${Math.round(jobFraction(job) * 100)}%`;
  return text;
}

export type Blocking = 'unsupported' | 'noTrack' | 'remote' | null;

export function blockingReason(status: Status | null): Blocking {
  if (!status) return null;
  if (!status.supported) return 'unsupported';
  if (!status.track) return 'noTrack';
  if (!status.track.local) return 'remote';
  return null;
}

export interface GroupHeader {
  prefix: string;
  label: string;
  count: number;
}

/** The group headers shown before the row of stem `index`. */
export function groupHeaders(stems: StemState[], index: number, t: StemText = stemText()): GroupHeader[] {
  const id = stems[index].id;
  const parts = id.split('.');
  const before = index > 0 ? stems[index - 1].id : null;
  const out: GroupHeader[] = [];
  for (let n = 1; n < parts.length; n++) {
    const prefix = parts.slice(0, n).join('.');
    if (before !== null && before.startsWith(`${prefix}.`)) continue;
    out.push({
      prefix,
      label: stemLabel(stems[index].kind, prefix, t),
      count: stems.filter((s) => s.id.startsWith(`${prefix}.`)).length,
    });
  }
  return out;
}

export function silenced(stem: StemState, stems: StemState[]): boolean {
  return stem.muted || (stems.some((s) => s.solo) && !stem.solo);
}

export function depth(id: string): number {
  return id.split('.').length - 1;
}

// ---- talking to the back end ----

export interface StemsDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
}

const shellDeps: StemsDeps = { inShell, invoke, listen, log: frameLog };

export async function stemsRequest(request: Request, deps: StemsDeps = shellDeps): Promise<Status | null> {
  if (!deps.inShell) return null;
  try {
    const reply = await deps.invoke<Status>('deconstruct', { request });
    return reply && reply.available ? reply : null;
  } catch (e) {
    deps.log('warn', `dekonstrukcja: ${e}`);
    throw e;
  }
}

export async function stemsStatus(deps: StemsDeps = shellDeps): Promise<Status | null> {
  try {
    return await stemsRequest({ op: 'status' }, deps);
  } catch {
    return null;
  }
}

export class StemsStore {
  status = $state<Status | null>(null);
  error = $state('');
  #deps: StemsDeps;

  constructor(deps: StemsDeps = shellDeps) {
    this.#deps = deps;
  }

  async refresh(): Promise<void> {
    this.status = await stemsStatus(this.#deps);
  }

  apply(next: Status): void {
    const prev = this.status;
    this.status = {
      ...next,
      cache_bytes: next.cache_bytes ?? prev?.cache_bytes ?? null,
      data_bytes: next.data_bytes ?? prev?.data_bytes ?? null,
    };
  }

  async run(request: Request): Promise<void> {
    try {
      const reply = await stemsRequest(request, this.#deps);
      if (reply) this.apply(reply);
      this.error = '';
    } catch (e) {
      this.error = String(e);
    }
  }

  start(): () => void {
    void this.refresh();
    if (!this.#deps.inShell) return () => {};
    const stops = [
      this.#deps.listen<Status>('deconstruct:changed', (s) => this.apply(s)),
      this.#deps.listen('playlist:current', () => void this.refresh()),
      this.#deps.listen('playlist:changed', () => void this.refresh()),
    ];
    return () => stops.forEach((stop) => stop());
  }
}

/** Sends a stem's level 30 ms after its last change; one timer per stem. */
export class LevelSender {
  #timers = new Map<string, ReturnType<typeof setTimeout>>();
  constructor(
    private readonly current: (id: string) => number | undefined,
    private readonly send: (id: string, level: number) => void,
  ) {}
  changed(id: string): void {
    const old = this.#timers.get(id);
    if (old !== undefined) clearTimeout(old);
    this.#timers.set(
      id,
      setTimeout(() => {
        this.#timers.delete(id);
        const level = this.current(id);
        if (level !== undefined) this.send(id, level);
      }, LEVEL_DEBOUNCE_MS),
    );
  }
  stop(): void {
    this.#timers.forEach((t) => clearTimeout(t));
    this.#timers.clear();
  }
}

/** The purge button: the first click arms it for four seconds, the second sends. */
export class PurgeConfirm {
  armed = $state(false);
  #timer: ReturnType<typeof setTimeout> | undefined;
  constructor(private readonly purge: () => void) {}
  click(): void {
    if (this.#timer !== undefined) clearTimeout(this.#timer);
    this.#timer = undefined;
    if (this.armed) {
      this.armed = false;
      this.purge();
      return;
    }
    this.armed = true;
    this.#timer = setTimeout(() => {
      this.armed = false;
      this.#timer = undefined;
    }, PURGE_CONFIRM_MS);
  }
}

/** The stem window's entry of the Windows menu; none while the add-on is missing. */
export async function menuItem(deps: StemsDeps = shellDeps): Promise<MenuContribution | null> {
  const status = await stemsStatus(deps);
  if (!status || !status.plugin) return null;
  return {
    id: 'deconstruct',
    text: stemText().title,
    checked: status.window_visible,
    action: () => {
      stemsRequest({ op: 'toggle' }, deps).catch(() => {});
    },
  };
}
