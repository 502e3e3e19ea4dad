// The skin start-up of a page: the corner overlay, rescaling on size changes, and
// the active skin applied (and followed) before the page reports itself ready.
import { inShell, invoke, listen } from '../shell';
import { log } from '../frame/log';
import { applySkin, type Skin } from './apply';
import { addSkinCorners } from './corners';
import { SKIN_CHANGED } from './commands';
import { updateScale } from './scale';
import './skin.css';

export interface SkinStartDeps {
  inShell: boolean;
  listen: (name: string, handler: (payload: Skin) => void) => unknown;
  invoke: (cmd: string) => Promise<unknown>;
  apply: (skin: Skin | null) => void;
  observe: () => void;
  corners: () => void;
  log: (text: string) => void;
}

let observing = false;

function observeSizes(): void {
  if (observing || typeof ResizeObserver === 'undefined') return;
  observing = true;
  const observer = new ResizeObserver(() => updateScale());
  observer.observe(document.documentElement);
  observer.observe(document.body);
}

const realDeps = (): SkinStartDeps => ({
  inShell,
  listen: (name, handler) => listen<Skin>(name, handler),
  invoke: (cmd) => invoke(cmd),
  apply: applySkin,
  observe: observeSizes,
  corners: () => addSkinCorners(),
  log: (text) => log('warn', text),
});

/** Resolves once the active skin is applied (or the defaults kept). Never rejects. */
export async function startSkinWith(deps: SkinStartDeps): Promise<void> {
  deps.corners();
  deps.observe();
  updateScale();
  if (!deps.inShell) return;
  try {
    deps.listen(SKIN_CHANGED, (skin) => deps.apply(skin));
    deps.apply((await deps.invoke('skin_active')) as Skin);
  } catch (e) {
    deps.log(`nie mogę wczytać skórki: ${e}`);
  }
}

export function startSkin(): Promise<void> {
  return startSkinWith(realDeps());
}
