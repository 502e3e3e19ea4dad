// The About window's state: the version line and the maker's links.
import { log as frameLog, type Level } from '../../frame/log';
import { language, type Lang } from '../../i18n';
import { currentWindow, inShell, invoke } from '../../shell';
import { MAKER, type Maker } from './maker';

export type Target = 'site' | 'email' | 'privacy' | 'terms';

export interface AboutDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  hide(): Promise<void>;
  lang(): Lang;
  /** Outside the program: a new browser tab with no hold on this page. */
  openTab(address: string): void;
  log(level: Level, text: string): void;
  maker: Maker;
}

const shellDeps: AboutDeps = {
  inShell,
  invoke,
  hide: () => currentWindow.hide(),
  lang: () => language.lang,
  openTab: (address) => void window.open(address, '_blank', 'noopener,noreferrer'),
  log: frameLog,
  maker: MAKER,
};

/** Shown until the program tells its own version. */
export const FALLBACK_VERSION = '0.1.0';

export class AboutStore {
  version = $state(FALLBACK_VERSION);

  #deps: AboutDeps;
  #asked = false;

  constructor(deps: AboutDeps = shellDeps) {
    this.#deps = deps;
  }

  get maker(): Maker {
    return this.#deps.maker;
  }

  /** Asks the program's version once per page. */
  async start(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell || this.#asked) return;
    this.#asked = true;
    try {
      const v = await d.invoke<unknown>('plugin:app|version');
      if (typeof v !== 'string' || v === '') throw `nieoczekiwana odpowiedź: ${JSON.stringify(v)}`;
      this.version = v;
    } catch (e) {
      d.log('warn', `nie znam wersji programu: ${e}`);
    }
  }

  async open(target: Target): Promise<void> {
    const d = this.#deps;
    if (!d.inShell) {
      d.openTab(this.#address(target));
      return;
    }
    try {
      await d.invoke('about_open', { target, lang: d.lang() });
    } catch (e) {
      d.log('warn', `nie mogę otworzyć odnośnika: ${e}`);
    }
  }

  /** The window stays and is shown again by the main window's menu. */
  async hide(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell) return;
    try {
      await d.hide();
    } catch (e) {
      d.log('error', `nie mogę schować okna: ${e}`);
    }
  }

  #address(target: Target): string {
    const m = this.#deps.maker;
    const lang = this.#deps.lang();
    switch (target) {
      case 'site':
        return m.site;
      case 'email':
        return `mailto:${m.email}`;
      case 'privacy':
        return m.privacy[lang];
      case 'terms':
        return m.terms[lang];
    }
  }
}
