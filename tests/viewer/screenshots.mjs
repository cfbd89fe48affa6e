// Takes a screenshot of each of the viewer's inspection tools, on the as1-oc-214.stp sample,
// into docs/viewer-shots/ (the pictures of docs/viewer.md):
//   VYR_BUILD_DIR=build/test VYR_SOURCE_DIR=. node tests/viewer/screenshots.mjs
// Needs the built service, occt_measures and Chromium; the picture of each step is its name.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Service, sample, sourceDir } from './service.mjs';
import { launch, openViewer, settled } from './browser.mjs';
import { occtMeasures, pickFirst, toScreen } from './tools_kit.mjs';

const out = join(sourceDir, 'docs', 'viewer-shots');
mkdirSync(out, { recursive: true });
const assembly = sample('step', 'as1-oc-214.stp');
const occt = occtMeasures(assembly);
// Its holes are B-splines; the motor's are circles.
const motor = sample('step', 'as1_motor.step');
const service = new Service({ name: 'viewer-shots', demo: 'as1', models: { 'as1/as1-oc-214.stp': assembly, 'parts/as1_motor.step': motor } });
await service.start();
const browser = await launch();
try {
  const page = await openViewer(browser, service.origin, { models: 1, size: { width: 1200, height: 760 } });
  const still = () => page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(r), 600)));
  const shot = async (name, target = page) => {
    await still();
    await target.screenshot({ path: join(out, `${name}.png`) });
    console.log(`${name}.png`);
  };
  const iso = () => page.evaluate(() => window.vyrViewer.view.view('iso'));
  const node = (pattern) => page.evaluate((source) => {
    const v = window.vyrViewer;
    const model = [...v.state.models.values()][0];
    for (const [u] of model.nodes) {
      if (!new RegExp(source, 'i').test(model.names.get(u) || '')) continue;
      const at = v.pointOn(model.uuid, u);
      if (at) return { node: u, at };
    }
    return null;
  }, pattern);
  await iso();

  // Measure: an edge's length, a hole's radius, a distance between vertices, an angle.
  await page.keyboard.press('m');
  const edgeShot = async (mode, candidates, pointsOf, accept, name) => {
    await page.locator(`#measure-panel [data-mode="${mode}"]`).click();
    await pickFirst(page, candidates, pointsOf, accept);
    await page.mouse.move(5, 5);
    await shot(name);
  };
  const lines = occt.edges.filter((e) => e.kind === 'line').sort((a, b) => b.length - a.length);
  await edgeShot('edge', lines, (e) => [e.mid], (e, [p]) => p && p.kind === 'edge', 'measure-edge');
  {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://parts/as1_motor.step'] });
    const mpage = await openViewer(browser, service.origin, { workspace: ws, models: 1, size: { width: 1200, height: 760 } });
    await mpage.evaluate(() => window.vyrViewer.view.view('iso'));
    await mpage.keyboard.press('m');
    await mpage.locator('#measure-panel [data-mode="edge"]').click();
    const holes = occtMeasures(motor).edges.filter((e) => e.kind === 'circle').sort((a, b) => a.radius - b.radius);
    await pickFirst(mpage, holes, (e) => [e.mid], (e, [p]) => p && p.centre);
    await mpage.mouse.move(5, 5);
    await mpage.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(r), 600)));
    await mpage.screenshot({ path: join(out, 'measure-hole.png') });
    console.log('measure-hole.png');
    await mpage.close();
  }
  await edgeShot('distance', lines, (e) => [e.start, e.end], (e, ps) => ps.length === 2 && ps.every((p) => p.snapped === 'vertex'),
    'measure-distance');
  const faces = [...occt.faces].sort((a, b) => b.area - a.area).slice(0, 12);
  const pairs = faces.flatMap((f) => faces.filter((g) => Math.abs(f.normal[0] * g.normal[0] + f.normal[1] * g.normal[1]
    + f.normal[2] * g.normal[2]) < 0.5).map((g) => [f, g]));
  await edgeShot('angle', pairs, ([f, g]) => [f.inside, g.inside], (pair, ps) => ps.length === 2 && ps.every((p) => p.kind === 'face'),
    'measure-angle');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');

  // Fit to a selected nut; the context menu; a transparent plate.
  const nut = await node('nut');
  await page.mouse.click(nut.at.x, nut.at.y);
  await page.keyboard.press('f');
  await shot('fit-selection');
  await page.keyboard.press('Escape');
  await iso();
  const plate = await node('plate');
  await page.mouse.click(plate.at.x, plate.at.y, { button: 'right' });
  await shot('context-menu');
  await page.getByRole('menuitem', { name: 'Transparent' }).click();
  await page.keyboard.press('Escape');
  await page.locator('#tree-filter').fill('nut');
  await shot('transparent-and-filter');
  await page.locator('#tree-filter').fill('');
  await page.locator(`.tree-row[data-node="${plate.node}"]`).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Show all, opaque' }).click();
  await page.keyboard.press('Escape');

  // Sections: across X, and at a picked face.
  await page.locator('#section-axis').selectOption('x');
  await shot('section-x');
  await page.locator('#section-axis').selectOption('face');
  const top = faces.find((f) => f.normal[2] > 0.99);
  const at = await toScreen(page, top.inside);
  await page.mouse.click(at.x, at.y);
  await page.locator('#section-at').evaluate((el) => {
    el.value = String(Number(el.value) - 8);
    el.dispatchEvent(new Event('input'));
  });
  await shot('section-face');
  await page.locator('#section-axis').selectOption('');

  // Exploded view with the axis triad; the controls' list.
  await page.keyboard.press('x');
  await page.locator('#explode').fill('80');
  await page.evaluate(() => window.vyrViewer.view.fit());
  await shot('explode');
  await page.locator('#explode').fill('0');
  await page.locator('#tool-explode').click();  // the slider has the keys now
  await page.locator('#tool-help').click();
  await shot('help');
  await page.locator('#tool-help').click();

  // Dark colours; the phone layout with its drawer.
  const dark = await openViewer(browser, service.origin, { models: null, size: { width: 1200, height: 760 } });
  await dark.emulateMedia({ colorScheme: 'dark' });
  await settled(dark, 1);
  await dark.evaluate(() => new Promise((r) => setTimeout(r, 600)));
  await dark.screenshot({ path: join(out, 'dark.png') });
  console.log('dark.png');
  const context = await browser.newContext({ viewport: { width: 390, height: 760 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const phone = await context.newPage();
  await phone.goto(`${service.origin}/viewer/`);
  await phone.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
  await settled(phone, 1);
  await phone.evaluate(() => new Promise((r) => setTimeout(r, 600)));
  await phone.screenshot({ path: join(out, 'phone.png') });
  await phone.locator('#drawer-toggle').tap();
  await phone.evaluate(() => new Promise((r) => setTimeout(r, 400)));
  await phone.screenshot({ path: join(out, 'phone-drawer.png') });
  console.log('phone.png, phone-drawer.png');
} finally {
  await browser.close();
  await service.stop();
}
