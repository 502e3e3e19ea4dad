// The frame: finds the window's label, loads its page together with the skin,
// mounts it and reports the page ready once it has rendered.
import { mount, tick } from 'svelte';
import { releaseFocusOnClick } from '../controls/clickfocus';
import { inShell, invoke, shellLabel } from '../shell';
import { detectLabel } from './label';
import { log } from './log';
import { loaderFor } from './routes';
import { startSkin } from './skin';
import { startPage } from './start';

const app = document.getElementById('app');
if (app) {
  const label = detectLabel(shellLabel, location.search);
  app.dataset.window = label;
  void startPage({
    label,
    load: loaderFor(label),
    skin: () => startSkin(app),
    async mount(page) {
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
    },
    ready() {
      if (inShell)
        invoke('window_ready', { label })
          .then(() => (app.dataset.ready = 'true'))
          .catch(() => {});
    },
    fail(text) {
      const box = document.createElement('main');
      box.className = 'frame-failure';
      box.setAttribute('role', 'alert');
      box.textContent = text;
      app.append(box);
      app.dataset.failed = 'true';
    },
    log,
  });
}
