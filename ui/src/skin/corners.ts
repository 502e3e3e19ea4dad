// The corner overlay: four spans over the page root that show the skin's corner
// images, above the page and below its controls.

export function addSkinCorners(app: HTMLElement | null = document.getElementById('app')): void {
  if (!app || app.querySelector(':scope > .skin-corners')) return;
  const layer = document.createElement('div');
  layer.className = 'skin-corners';
  layer.setAttribute('aria-hidden', 'true');
  for (const corner of ['top-left', 'top-right', 'bottom-left', 'bottom-right']) {
    const span = document.createElement('span');
    span.className = corner;
    layer.appendChild(span);
  }
  app.appendChild(layer);
}
