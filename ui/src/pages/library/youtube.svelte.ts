// The YouTube tab's own state and rules: the key form's fields, the link sheet's
// text, the one reload per page, and what a click on a list does.
import type { Lang } from '../../i18n';
import { readPlaylistInPlayer } from '../../tube/controller.svelte';
import type { YoutubeStore } from '../../youtube/store.svelte';
import type { LibraryPage } from './store.svelte';

export type ReadInPlayer = (list: string, title: string) => Promise<void>;

export class YoutubeTabState {
  clientId = $state('');
  clientSecret = $state('');
  link = $state('');

  readonly page: LibraryPage;
  readonly store: YoutubeStore;
  #read: ReadInPlayer;
  #reloaded = false;

  constructor(page: LibraryPage, store: YoutubeStore, read: ReadInPlayer = (l, t) => readPlaylistInPlayer(l, t)) {
    this.page = page;
    this.store = store;
    this.#read = read;
  }

  /** Sign-in waits for the first status: the empty one says "not configured". */
  get signInDisabled(): boolean {
    return !this.store.received || this.store.status.busy;
  }
  get keySaveDisabled(): boolean {
    return this.clientId.trim() === '';
  }
  get linkAddDisabled(): boolean {
    return this.link.trim() === '';
  }
  get refreshDisabled(): boolean {
    return this.store.status.loading;
  }

  /** The tab is open: the account's lists are fetched again once per page. */
  opened(): void {
    if (this.#reloaded || !this.store.status.connected) return;
    this.#reloaded = true;
    void this.store.reload();
  }

  async signIn(): Promise<void> {
    if (this.signInDisabled) return;
    if (this.store.status.configured) await this.store.connect();
    else this.page.keyOpen = true;
  }

  async signInFromPerks(): Promise<void> {
    this.page.perksOpen = false;
    await this.signIn();
  }

  async saveKey(): Promise<void> {
    if (this.keySaveDisabled) return;
    const id = this.clientId;
    const secret = this.clientSecret;
    // The secret does not stay in the page once it has been handed over.
    this.clientSecret = '';
    this.page.keyOpen = false;
    await this.store.configure(id, secret);
    if (!this.store.status.connected) await this.store.connect();
  }

  async addLink(): Promise<void> {
    const text = this.link.trim();
    if (text === '') return;
    this.link = '';
    this.page.linkOpen = false;
    this.page.perksOpen = false;
    await this.store.pin(text);
  }

  closeSheets(): void {
    this.page.linkOpen = false;
    this.page.perksOpen = false;
  }

  async openList(id: string, title: string): Promise<void> {
    if (this.store.status.connected) await this.store.load(id);
    else await this.#read(id, title);
  }
}

/** The text cut around the first `word`, which is shown in bold. */
export function emphasis(text: string, word: string): Array<{ text: string; bold: boolean }> {
  const at = word === '' ? -1 : text.indexOf(word);
  if (at < 0) return [{ text, bold: false }];
  return [
    { text: text.slice(0, at), bold: false },
    { text: word, bold: true },
    { text: text.slice(at + word.length), bold: false },
  ].filter((p) => p.text !== '');
}

// The provider's name for the kind of client to make, as its console shows it.
const CLIENT_KIND: Record<Lang, string> = { pl: 'Aplikacja komputerowa', en: 'Desktop app' };

/** The key form's hint; its first sentence speaks of the built-in client, so it
 *  is left out of a build that has none. */
export function keyHint(text: string, lang: Lang, builtInClient: boolean): Array<{ text: string; bold: boolean }> {
  const end = text.indexOf('. ');
  return emphasis(builtInClient || end < 0 ? text : text.slice(end + 2), CLIENT_KIND[lang]);
}
