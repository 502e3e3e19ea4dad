// The page's start-up, apart from the document so that tests can drive it: the
// page module and the skin side by side, then the mount and the ready report. A
// page that cannot be loaded or mounted shows why instead of an empty window.
import type { Level } from './log';
import type { PageModule } from './routes';

export interface StartDeps {
  label: string;
  load(): Promise<PageModule>;
  skin(): Promise<void>;
  /** Mounts the page and resolves once its first render is done. */
  mount(page: PageModule): Promise<void>;
  /** Tells the back end that the page is up (inside the shell only). */
  ready(): void;
  /** Puts the failure text where the page would have been. */
  fail(text: string): void;
  log(level: Level, text: string): void;
}

export function failureText(label: string): string {
  return `Nie udało się otworzyć okna „${label}”.\nUruchom program ponownie; jeśli to nie pomoże, zainstaluj go jeszcze raz.`;
}

/** True once the page is mounted and reported ready. */
export async function startPage(d: StartDeps): Promise<boolean> {
  const [page] = await Promise.all([
    d.load().catch((e) => {
      d.log('error', `nie mogę wczytać strony okna ${d.label}: ${e}`);
      return null;
    }),
    d.skin().catch((e) => d.log('warn', `nie mogę wczytać skórki: ${e}`)),
  ]);
  if (page) {
    try {
      await d.mount(page);
      d.ready();
      return true;
    } catch (e) {
      d.log('error', `nie mogę uruchomić strony okna ${d.label}: ${e}`);
    }
  }
  d.fail(failureText(d.label));
  return false;
}
