// The frame: finds the window's label, loads its page together with the skin,
// mounts it and reports the page ready once it has rendered.
import { mount, tick } from 'svelte';
import { releaseFocusOnClick } from '../controls/clickfocus';
import { inShell, invoke, shellLabel } from '../shell';
import { detectLabel } from './label';
import { log } from './log';
import { loaderFor } from './routes';
import { startSkin } from './skin';

async function start() {
  const app = document.getElementById('app');
  if (!app) return;
  const label = detectLabel(shellLabel, location.search);
  app.dataset.window = label;

  const [page] = await Promise.all([
    loaderFor(label)().catch((e) => {
      log('warn', `nie mogę wczytać strony okna ${label}: ${e}`);
      return null;
    }),
    startSkin(app).catch((e) => log('warn', `nie mogę wczytać skórki: ${e}`)),
  ]);
  if (!page) return;
  // In every window a button pressed with the pointer gives its focus back.
  releaseFocusOnClick(document);
  mount(page.default, { target: app });
  await tick();
  // A window built hidden paints no frame until it is shown, yet its page must
  // report ready before that: the timer stands in for the frame there.
  await new Promise((r) => {
    requestAnimationFrame(() => r(null));
    setTimeout(() => r(null), 100);
  });
  if (inShell)
    invoke('window_ready', { label })
      .then(() => (app.dataset.ready = 'true'))
      .catch(() => {});
}

start();
