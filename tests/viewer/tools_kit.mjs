// Helpers of the viewer's tool tests and screenshots: world points on the page's screen, the
// measure tool's picks and rows, pixels of a colour, and the sample's measures by OCCT.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { buildDir } from './service.mjs';

// OCCT's own measures of a STEP file's edges and planar faces (tests/viewer/occt_measures.cpp).
export function occtMeasures(file) {
  return JSON.parse(execFileSync(join(buildDir, 'bin', 'occt_measures'), [file], { maxBuffer: 1 << 26 }).toString());
}

export const CAP_RGB = [0x2a, 0x9d, 0x8f];

export const distance = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
export const relative = (value, expected) => Math.abs(value - expected) / Math.abs(expected);

// A world point on the page's screen (client coordinates); `inside`: well within the canvas.
export const toScreen = (page, p) => page.evaluate((p) => {
  const v = window.vyrViewer.view;
  const r = v.canvas.getBoundingClientRect();
  const q = v.camera.position.clone().set(p[0], p[1], p[2]).project(v.camera);
  return { x: r.left + (q.x + 1) / 2 * r.width, y: r.top + (1 - q.y) / 2 * r.height,
    inside: Math.abs(q.x) < 0.9 && Math.abs(q.y) < 0.9 && Math.abs(q.z) < 1 };
}, p);

// The measure tool's picks as plain values, and the rows it shows ({name: number shown}).
export const picks = (page) => page.evaluate(() => window.vyrViewer.tools.measure.picks.map((p) => ({
  kind: p.kind,
  point: p.point.toArray(),
  ends: p.points ? [p.points[0].toArray(), p.points[p.points.length - 1].toArray()] : null,
  centre: p.measures && p.measures.circle ? p.measures.circle.centre.toArray() : null,
  normal: p.normal ? p.normal.toArray() : null,
  snapped: p.snapped || null,
})));
export const shown = (page) => page.$$eval('#measure-result .measure-row', (rows) => Object.fromEntries(rows.map((r) => [
  r.dataset.name, { value: Number(r.querySelector('b').textContent), text: r.textContent }])));

// Pixels of about the colour `rgb` in a screenshot of the canvas.
export const pixelsOf = (page, png, rgb) => page.evaluate(async ({ b64, rgb }) => {
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const ctx = canvas.getContext('2d');
  ctx.drawImage(bitmap, 0, 0);
  const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
  let n = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (Math.abs(data[i] - rgb[0]) + Math.abs(data[i + 1] - rgb[1]) + Math.abs(data[i + 2] - rgb[2]) < 40) n++;
  }
  return n;
}, { b64: png.toString('base64'), rgb });
export const MARK_RGB = [0xd8, 0x1b, 0x60];

// Clicks at each candidate's screen point until `accept(candidate, picks)` answers true.
// Answers the accepted candidate, or null.
export async function pickFirst(page, candidates, pointsOf, accept, clear = true) {
  for (const c of candidates) {
    const screen = [];
    for (const p of pointsOf(c)) screen.push(await toScreen(page, p));
    if (!screen.every((s) => s.inside)) continue;
    if (clear) await page.evaluate(() => window.vyrViewer.tools.measure.clear());
    for (const s of screen) await page.mouse.click(s.x, s.y);
    if (accept(c, await picks(page))) return c;
  }
  return null;
}

