// The dictionary and this page's language store, started as soon as a page
// module loads it.
import { LanguageStore } from './language.svelte';

export { UI_TEXT, normaliseLang, type Dictionary, type Lang } from './text';
export { LanguageStore, type LanguageDeps } from './language.svelte';

export const language = new LanguageStore();
void language.start();
