// The page's language: Polish until the back end's stored choice arrives, then
// whatever "settings:lang" says, so every open window switches together.
import { inShell, invoke, listen, type Unlisten } from '../shell';
import { normaliseLang, UI_TEXT, type Dictionary, type Lang } from './text';

export interface LanguageDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  sleep(ms: number): Promise<void>;
}

const shellDeps: LanguageDeps = {
  inShell,
  invoke,
  listen,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
};

const SNAPSHOT_TRIES = 100;
const SNAPSHOT_SPACING_MS = 30;

export class LanguageStore {
  lang = $state<Lang>('pl');
  readonly t: Dictionary = $derived(UI_TEXT[this.lang]);

  #deps: LanguageDeps;
  #started = false;

  constructor(deps: LanguageDeps = shellDeps) {
    this.#deps = deps;
  }

  /** Follows the back end's language; once per page, silent on failures. */
  async start(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell || this.#started) return;
    this.#started = true;
    d.listen<unknown>('settings:lang', (code) => {
      this.lang = normaliseLang(code);
    });
    for (let i = 0; i < SNAPSHOT_TRIES; i++) {
      let snapshot: { lang?: unknown } | null;
      try {
        snapshot = await d.invoke<{ lang?: unknown } | null>('settings_snapshot');
      } catch {
        return;
      }
      if (snapshot != null) {
        this.lang = normaliseLang(snapshot.lang);
        return;
      }
      if (i + 1 < SNAPSHOT_TRIES) await d.sleep(SNAPSHOT_SPACING_MS);
    }
  }

  /** Changes the language of the whole program. */
  async set(code: string): Promise<void> {
    const d = this.#deps;
    if (!d.inShell) {
      this.lang = normaliseLang(code);
      return;
    }
    try {
      this.lang = normaliseLang(await d.invoke<string>('language_set', { value: code }));
    } catch {
      this.lang = normaliseLang(code);
    }
  }
}
