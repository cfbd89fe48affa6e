// The viewer page in a real browser against the real `vyrservice run`: files picked together on
// the demonstration workspace move the page once and all land in the new workspace under their
// own names (any language, "%" and "+" included); a model URL holding "%" names its model; a
// STEP file in a Windows code page shows its names in their own letters;
// Isolate unticks what it hides and Show all stays in reach in a long tree. Screenshots go to
// <build>/viewer-screenshots. Exit 77: no browser here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { Service, buildDir, demoWorkspace, occtData, sample } from './service.mjs';
import { haveBrowser, launch, openViewer, settled } from './browser.mjs';

if (!haveBrowser()) {
  console.log('no Chromium at /usr/bin/chromium');
  process.exit(77);
}

const shots = join(buildDir, 'viewer-screenshots');
mkdirSync(shots, { recursive: true });

// A VRML file of `count` named parts side by side, each a small box of facets, below a chain
// of `depth` named groups: the tree opens the chain, so its rows are indented deep and wide.
function vrmlParts(count, depth) {
  const parts = [];
  for (let i = 0; i < count; ++i) {
    parts.push(`DEF mounting_bracket_left_side_${String(i).padStart(3, '0')} Transform { translation ${(i % 12) * 0.03} ${Math.floor(i / 12) * 0.03} 0 children [
  Shape { appearance Appearance { material Material { diffuseColor 0.2 0.5 0.8 } }
    geometry IndexedFaceSet { coord Coordinate { point [0 0 0, 0.02 0 0, 0.02 0.02 0, 0 0.02 0, 0 0 0.02, 0.02 0 0.02, 0.02 0.02 0.02, 0 0.02 0.02] }
      coordIndex [0 3 2 1 -1, 4 5 6 7 -1, 0 1 5 4 -1, 1 2 6 5 -1, 2 3 7 6 -1, 3 0 4 7 -1] } } ] }`);
  }
  let scene = parts.join('\n');
  for (let level = depth; level > 0; --level) scene = `DEF frame_level_${level} Transform { children [\n${scene}\n] }`;
  return `#VRML V2.0 utf8\n${scene}\n`;
}

const longTree = join(process.env.TMPDIR || tmpdir(), `vyr-long-tree-${process.pid}.wrl`);
writeFileSync(longTree, vrmlParts(90, 8));

// Each tree row of a model: its label, whether its box is ticked and whether it is partly so.
const rows = (page, model) => page.locator(`.tree-model[data-model="${model}"] .tree-row`).evaluateAll((list) => list.map((r) => {
  const box = r.querySelector('input');
  return { name: r.querySelector('.name').textContent, checked: box.checked, partly: box.indeterminate };
}));

// Whether a click at the element's centre reaches it (nothing covers it, it is on the screen).
const reachable = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const onScreen = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
  return onScreen && el.contains(document.querySelector('vyr-viewer').shadowRoot.elementFromPoint(x, y));
});

describe('viewer uploads, names and tree', { timeout: 900000 }, () => {
  const service = new Service({
    name: 'viewer-tree',
    demo: 'demo',
    models: {
      'demo/screw.step': join(occtData, 'step', 'screw.step'),
      'parts/as1-oc-214.stp': sample('step', 'as1-oc-214.stp'),
      'parts/bottle.brep': sample('brep', 'bottle.brep'),
      'parts/bad%zz.stp': sample('step', 'red_cube_blue_cylinder.step'),
      'parts/long-tree.wrl': longTree,
      'parts/bug31670_russian.stp': sample('step', 'bug31670_russian.stp'),
    },
  });
  rmSync(longTree);  // copied into the service's models
  let browser;

  before(async () => {
    await service.start();
    browser = await launch();
  });
  after(async () => {
    if (browser) await browser.close();
    await service.stop();
  });

  // A page that also records its warnings.
  async function open(options) {
    const page = await openViewer(browser, service.origin, options);
    return page;
  }
  const watchWarnings = (page) => {
    page.warnings = [];
    page.on('console', (m) => m.type() === 'warning' && page.warnings.push(m.text()));
  };
  // The status of an upload's build may be asked for before the service has registered it.
  const unexpected = (page) => page.errors.filter((e) => !/status of 404 .*\/v1\/cache\/models\/\?store=incoming&/.test(e));

  test('files picked together on the demonstration workspace all go into one new workspace, named as they were', async () => {
    const page = await open({ models: 1 });
    watchWarnings(page);
    const names = ['Корпус насоса.step', 'clamp 50%+1.step', 'bottle.brep'];
    const sources = [sample('step', 'red_cube_blue_cylinder.step'), sample('step', 'red_cube_blue_cylinder.step'),
      sample('brep', 'bottle.brep')];
    // Workspaces the page creates: each is held until every upload waits to be added, so uploads
    // that each moved the page on their own would all be seen here.
    let created = 0;
    await page.route(`${service.origin}/v1/sessions/workspaces`, async (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      created++;
      const deadline = Date.now() + 120000;
      while (Date.now() < deadline && await page.locator('#uploads li[data-stage="adding"]').count() < names.length) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return route.continue();
    });
    await page.locator('#file').setInputFiles(names.map((name, i) => ({ name, mimeType: 'application/octet-stream',
      buffer: readFileSync(sources[i]) })));
    // Every upload has ended (added or failed) before the count is read.
    await page.waitForFunction(() => ![...document.querySelector('vyr-viewer').shadowRoot.querySelectorAll('#uploads li')]
      .some((li) => ['uploading', 'converting', 'adding'].includes(li.dataset.stage)));
    assert.equal(created, 1, 'the page moved once');
    const stats = await settled(page, 1 + names.length);
    assert.notEqual(stats.workspace, demoWorkspace);
    const info = (await service.rest('GET', `/v1/sessions/workspaces/${stats.workspace}`)).json;
    const urls = info.models.map((m) => m.url);
    assert.equal(urls.length, 1 + names.length, urls.join());
    assert.ok(urls.includes('local://demo/screw.step'));
    for (const name of names) {
      const url = urls.find((u) => u.endsWith(`/${name}`));
      assert.ok(url, `${name} in ${urls.join()}`);
      assert.match(url, /^incoming:\/\/[0-9a-f]+\/[^/]+$/);
    }
    // The tree names each upload by its file name, nothing before it.
    const labels = await page.locator('.tree-row.root .name').allInnerTexts();
    for (const name of names) assert.ok(labels.some((l) => l === name || l.startsWith(`${name} — `)), `${name} in ${labels.join(' | ')}`);
    // Nodes without a name show their kind, not a piece of their uuid.
    const all = await page.locator('.tree-row .name').allInnerTexts();
    assert.deepEqual(all.filter((l) => /^[0-9a-f]{8}$/.test(l)), [], all.join(' | '));
    assert.equal(await page.locator('#uploads li[data-stage="failed"]').count(), 0);
    await page.screenshot({ path: join(shots, 'uploads-named.png') });
    assert.deepEqual(unexpected(page), []);
    assert.deepEqual(page.warnings.filter((w) => /URIError|malformed/.test(w)), []);
    await page.close();
  });

  test('a model URL holding "%" names its model by the file', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.cache('parts/bad%25zz.stp');
    await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://parts/bad%zz.stp', 'local://parts/bottle.brep'] });
    const page = await open({ workspace: ws });
    watchWarnings(page);
    await settled(page, 2);
    await page.waitForFunction(() => [...document.querySelector('vyr-viewer').shadowRoot.querySelectorAll('.tree-row.root .name')].some((e) => e.textContent.includes('bad%zz.stp')),
      undefined, { timeout: 30000 }).catch(() => {});
    const labels = await page.locator('.tree-row.root .name').allInnerTexts();
    assert.ok(labels.some((l) => l.startsWith('bad%zz.stp')), labels.join(' | '));
    assert.ok(labels.some((l) => l.startsWith('bottle.brep')), labels.join(' | '));
    assert.ok(!labels.includes('model'), labels.join(' | '));
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.warnings.filter((w) => /URIError|malformed/.test(w)), []);
    await page.close();
  });

  test('a STEP file written in a Windows code page shows its names in their own letters', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.cache('parts/bug31670_russian.stp');
    await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://parts/bug31670_russian.stp'] });
    const page = await open({ workspace: ws, models: 1 });
    await page.waitForFunction(() => [...document.querySelector('vyr-viewer').shadowRoot.querySelectorAll('.tree-row .name')].some((e) => e.textContent === 'Сборка1'),
      undefined, { timeout: 60000 }).catch(() => {});
    const labels = await page.locator('.tree-row .name').allInnerTexts();
    await page.screenshot({ path: join(shots, 'step-code-page.png') });
    assert.ok(labels.includes('Сборка1'), labels.join(' | '));
    assert.ok(labels.some((l) => /^Дет\d+$/.test(l)), labels.join(' | '));
    assert.deepEqual(labels.filter((l) => /[ÑÐ]/.test(l)), []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('Isolate unticks what it hides and marks the selection\'s ancestors partly shown; Show all ticks all again', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.cache('parts/as1-oc-214.stp');
    await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://parts/as1-oc-214.stp', 'local://parts/bottle.brep'] });
    const page = await open({ workspace: ws, models: 2 });
    const info = (await service.rest('GET', `/v1/sessions/workspaces/${ws}`)).json;
    const assembly = info.models.find((m) => m.url.endsWith('as1-oc-214.stp')).uuid;
    const bottle = info.models.find((m) => m.url.endsWith('bottle.brep')).uuid;
    const plate = page.locator('.tree-row', { hasText: /^plate$/ });
    await plate.locator('.name').click();
    await page.locator('#isolate').click();
    const s = await page.evaluate(() => window.vyrViewer.stats());
    assert.equal(s.parts, 1);
    const inAssembly = await rows(page, assembly);
    const inBottle = await rows(page, bottle);
    await page.screenshot({ path: join(shots, 'isolate-tree.png') });
    const plateRow = inAssembly.find((r) => r.name === 'plate');
    assert.deepEqual([plateRow.checked, plateRow.partly], [true, false], 'the isolated node is ticked');
    assert.ok(inAssembly[0].partly, 'the assembly is partly shown');
    for (const r of inAssembly.slice(1)) {
      if (r.name !== 'plate' && !r.partly) assert.equal(r.checked, false, `${r.name} is hidden and unticked`);
    }
    assert.ok(inBottle.every((r) => !r.checked && !r.partly), 'the other model is unticked');
    // A click on the partly ticked box of the assembly shows all of it again, and only it.
    await page.locator(`.tree-model[data-model="${assembly}"] .tree-row.root input`).click();
    assert.ok((await rows(page, assembly)).every((r) => r.checked && !r.partly), 'the assembly is ticked');
    assert.ok((await rows(page, bottle)).every((r) => !r.checked), 'the other model stays unticked');
    await page.locator('#show-all').click();
    for (const model of [assembly, bottle]) {
      assert.ok((await rows(page, model)).every((r) => r.checked && !r.partly), 'Show all ticks every box');
    }
    assert.equal((await page.evaluate(() => window.vyrViewer.stats())).parts, (await settled(page, 2)).parts);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('in a long tree Isolate can be undone: Show all stays on the screen and takes the click', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.cache('parts/long-tree.wrl');
    await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://parts/long-tree.wrl'] });
    const page = await open({ workspace: ws, size: { width: 1280, height: 720 } });
    const all = await settled(page, 1);
    assert.ok(all.parts >= 90, `${all.parts} parts`);
    const last = page.locator('.tree-row', { hasText: /^mounting_bracket_left_side_089$/ });
    await last.scrollIntoViewIfNeeded();
    await last.locator('.name').click();
    await page.locator('#isolate').click();
    assert.equal((await page.evaluate(() => window.vyrViewer.stats())).parts, 1);
    // A click on the part in the view opens and scrolls the tree as well.
    const point = await page.evaluate(([m, n]) => window.vyrViewer.pointOn(m, n),
      [(await page.evaluate(() => [...window.vyrViewer.state.models.keys()][0])), await last.getAttribute('data-node')]);
    if (point) await page.mouse.click(point.x, point.y);
    await page.screenshot({ path: join(shots, 'long-tree-isolated.png') });
    assert.ok(await reachable(page.locator('#show-all')), 'Show all can be clicked');
    assert.ok(await reachable(page.locator('#isolate')), 'Isolate can be clicked');
    await page.locator('#show-all').click({ timeout: 10000 });
    assert.equal((await page.evaluate(() => window.vyrViewer.stats())).parts, all.parts);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
