// Headless Chromium (Debian's /usr/bin/chromium) driven by playwright-core from web/, for the
// viewer's browser tests and benchmarks. Nothing here downloads a browser.
import { existsSync } from 'node:fs';
import { webRequire } from './service.mjs';

export const browserPath = '/usr/bin/chromium';
export const haveBrowser = () => existsSync(browserPath);

// `extraArgs`: more command-line switches for Chromium.
export async function launch(extraArgs = []) {
  const { chromium } = webRequire('playwright-core');
  return chromium.launch({
    executablePath: browserPath,
    // WebGL through the software rasteriser: no GPU on these machines.
    args: ['--headless', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', ...extraArgs],
  });
}

// Opens the viewer; waits until it has connected and has no geometry outstanding with `models`
// models drawn. `prepare(page)` runs before the page is opened (routes). Answers the page.
export async function openViewer(browser, origin, { workspace = '', models = null, size = { width: 1280, height: 800 }, prepare = null } = {}) {
  const page = await browser.newPage({ viewport: size });
  if (prepare) await prepare(page);
  page.setDefaultTimeout(Number(process.env.VYR_PAGE_TIMEOUT_MS || 180000));
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(`${m.text()} (${m.location().url})`);
  });
  await page.goto(`${origin}/viewer/${workspace ? `?workspace=${workspace}` : ''}`);
  // (The body held the state before the page was an element: benchmarks open older pages.)
  await page.waitForFunction(() => (document.querySelector('vyr-viewer') || document.body).dataset.ready === 'true');
  if (models !== null) await settled(page, models);
  return page;
}

// Waits until the page shows `models` models, all geometry arrived and drawn.
export async function settled(page, models) {
  await page.waitForFunction((n) => {
    const s = window.vyrViewer.stats();
    return s.models === n && !s.loading && (n === 0 || s.drawnTriangles > 0) && s.lastGeometryMs !== null;
  }, models);
  // One more frame, so the counts are of a frame drawn after the last change.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.evaluate(() => window.vyrViewer.stats());
}

// Share of the canvas's pixels that differ from the background colour (from a screenshot).
export async function coverage(page, png) {
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
    const bg = [data[0], data[1], data[2]];  // a corner: background
    let other = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - bg[0]) + Math.abs(data[i + 1] - bg[1]) + Math.abs(data[i + 2] - bg[2]) > 24) other++;
    }
    return { share: other / (data.length / 4), background: bg };
  }, png.toString('base64'));
}

// The colour of one canvas pixel, from a screenshot of it.
export async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.floor(x), y: Math.floor(y), width: 1, height: 1 } });
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(1, 1);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, png.toString('base64'));
}

// Drops files on the page as a person would: a drop event carrying them.
export async function dropFiles(page, files) {
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) {
      const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0));
      dt.items.add(new File([bytes], f.name));
    }
    const target = document.querySelector('vyr-viewer').shadowRoot.getElementById('view');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, composed: true, cancelable: true, dataTransfer: dt }));
    }
  }, files);
}
