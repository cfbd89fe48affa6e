// The viewer page in a real browser (Debian's Chromium, headless, software WebGL) against the
// real `vyrservice run`: the demonstration workspace renders with the cache's triangle count, a
// dropped STEP file is converted and drawn, a second page follows appends and removals, and a
// click on a part selects its node. Screenshots go to <build>/viewer-screenshots.
// Exit 77: no browser here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Service, buildDir, occtData, sample, gobcheck, gobDecode, geomPath, demoWorkspace } from './service.mjs';
import { coverage, dropFiles, haveBrowser, launch, openViewer, pixel, settled } from './browser.mjs';

if (!haveBrowser()) {
  console.log('no Chromium at /usr/bin/chromium');
  process.exit(77);
}

const shots = join(buildDir, 'viewer-screenshots');
mkdirSync(shots, { recursive: true });

// Triangles the cache holds for a model, each representation counted at every placement.
function cacheTriangles(service, storeUuid) {
  const binary = gobcheck();
  if (!binary) return null;
  const model = gobDecode(binary, 'model', join(service.cacheDir, 'models', `${storeUuid}.model`));
  const placements = new Map();
  const visit = (n) => {
    for (const rd of n.RepDataList || []) if (rd.RepUuid) placements.set(rd.RepUuid, (placements.get(rd.RepUuid) || 0) + 1);
    for (const c of n.Children || []) visit(c);
  };
  visit(model.Root);
  let total = 0;
  for (const [rep, count] of placements) {
    const geom = gobDecode(binary, 'geom', geomPath(service.cacheDir, rep));
    let triangles = 0;
    for (const g of geom.Geoms || []) {
      const positions = (g.FacesAttrs || []).find((a) => a.VisionType === 0 && a.Data);
      if (!positions) continue;
      for (const f of g.Faces || []) if (f.Indices) triangles += Math.floor(f.Indices.length / 3);
    }
    total += triangles * count;
  }
  return total;
}

describe('viewer page', { timeout: 900000 }, () => {
  const service = new Service({
    name: 'viewer-page',
    demo: 'demo',
    models: {
      'demo/screw.step': join(occtData, 'step', 'screw.step'),
      'demo/linkrods.step': join(occtData, 'step', 'linkrods.step'),
      'parts/gearwheel.stl': sample('stl', 'gearwheel.bin.stl'),
      'parts/bottle.brep': sample('brep', 'bottle.brep'),
      'parts/as1-oc-214.stp': sample('step', 'as1-oc-214.stp'),
    },
  });
  let browser;
  const elsewhere = [];

  before(async () => {
    await service.start();
    browser = await launch();
  });
  after(async () => {
    if (browser) await browser.close();
    await service.stop();
  });

  const watch = (page) => page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(service.origin) && !url.startsWith(service.rpc) && !url.startsWith('data:') && !url.startsWith('blob:')) {
      elsewhere.push(url);
    }
  });

  test('the page, its scripts and the settings beside it are served; /viewer leads to /viewer/', async () => {
    const redirect = await fetch(`${service.origin}/viewer?workspace=x`, { redirect: 'manual' });
    assert.equal(redirect.status, 308);
    assert.equal(redirect.headers.get('location'), '/viewer/?workspace=x');
    const page = await service.rest('GET', '/viewer/');
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.match(page.text, /<script type="module" src="vyr-viewer.js">/);
    for (const [file, type] of [['vyr-viewer.js', /javascript/], ['worker.js', /javascript/], ['client.js', /javascript/],
      ['vyr-viewer.d.ts', /typescript/], ['client.d.ts', /typescript/]]) {
      const r = await service.rest('GET', `/viewer/${file}`);
      assert.equal(r.status, 200, file);
      assert.match(r.headers.get('content-type'), type);
      assert.ok(r.text.length > 1000, file);
      // A page elsewhere may load them (every origin is allowed when none are listed).
      const across = await fetch(`${service.origin}/viewer/${file}`, { headers: { origin: 'http://pages.example' } });
      assert.equal(across.headers.get('access-control-allow-origin'), '*', file);
    }
    const settings = await service.rest('GET', '/viewer/config.json');
    assert.deepEqual(settings.json, { rpc: { host: '127.0.0.1', port: service.rpcPort, tls: false }, demoWorkspaces: [demoWorkspace] });
    assert.equal((await service.rest('GET', '/viewer/nothing.js')).status, 404);
  });

  test('the demonstration workspace renders with every triangle of the cache', async () => {
    const page = await openViewer(browser, service.origin);
    watch(page);
    const stats = await settled(page, 2);
    assert.equal(stats.workspace, demoWorkspace);
    const png = await page.locator('#view').screenshot({ path: join(shots, 'demo-workspace.png') });
    await page.screenshot({ path: join(shots, 'demo-workspace-page.png') });
    const { share } = await coverage(page, png);
    console.log(`demo workspace: ${stats.parts} parts, ${stats.triangles} triangles, first geometry ${Math.round(stats.firstGeometryMs)} ms, ` +
      `all ${Math.round(stats.lastGeometryMs)} ms after navigation, ${(share * 100).toFixed(1)} % of the view covered`);
    assert.ok(share > 0.08 && share < 0.95, `the models cover ${(share * 100).toFixed(1)} % of the view`);
    assert.equal(stats.drawnTriangles, stats.triangles, 'the last frame drew every triangle');
    const expected = [];
    for (const path of ['demo/screw.step', 'demo/linkrods.step']) {
      const s = await service.rest('GET', `/v1/cache/models/?store=local&path=${encodeURIComponent(path)}`);
      assert.equal(s.json.status, 'successed');
      expected.push(cacheTriangles(service, s.json.uuid));
    }
    if (expected.every((n) => n !== null)) assert.equal(stats.triangles, expected[0] + expected[1], 'triangles of the cache');
    // The tree names the models after their files.
    const roots = await page.locator('.tree-row.root .name').allInnerTexts();
    assert.equal(roots.length, 2);
    assert.ok(roots.some((t) => t.includes('screw.step')) && roots.some((t) => t.includes('linkrods.step')), roots.join());
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('clicking a part selects its node: highlighted, opened in the tree, attributes listed', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.cache('parts/as1-oc-214.stp');
    const urls = ['local://parts/as1-oc-214.stp', 'local://parts/bottle.brep'];
    assert.equal((await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: urls })).status, 200);
    const page = await openViewer(browser, service.origin, { workspace: ws, models: 2 });
    const info = (await service.rest('GET', `/v1/sessions/workspaces/${ws}`)).json;
    const assembly = info.models.find((m) => m.url.endsWith('as1-oc-214.stp'));
    // A named part below the root, from the REST API.
    const tree = (await fetch(`${service.origin}/v1/models/${assembly.uuid}/nodes?limit=100&attrs=name`,
      { headers: { 'x-session-id': ws } }).then((r) => r.json()));
    const parts = [];
    const visit = (n, depth) => {
      if (depth > 0 && n.attrs?.name && !n.children.length) parts.push(n);
      n.children.forEach((c) => visit(c, depth + 1));
    };
    visit(tree, 0);
    assert.ok(parts.length >= 2, 'the assembly has parts');
    let point = null;
    let part = null;
    for (const p of parts) {
      point = await page.evaluate(([m, n]) => window.vyrViewer.pointOn(m, n), [assembly.uuid, p.uuid]);
      if (point) {
        part = p;
        break;
      }
    }
    assert.ok(point, 'a part of the assembly is in view');
    const before = await pixel(page, point.x, point.y);
    await page.mouse.click(point.x, point.y);
    await page.waitForFunction((uuid) => document.querySelector('vyr-viewer').dataset.selected === uuid, part.uuid);
    const row = page.locator('.tree-row.selected');
    await row.waitFor();
    assert.equal(await row.getAttribute('data-node'), part.uuid);
    assert.equal((await row.locator('.name').innerText()).trim(), part.attrs.name);
    assert.ok(await row.isVisible(), 'the node is opened in the tree');
    await page.locator('#attributes dt', { hasText: /^name$/ }).waitFor();
    assert.equal(await page.locator('#selection-title').innerText(), part.attrs.name);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: join(shots, 'selection.png') });
    const after = await pixel(page, point.x, point.y);
    assert.notDeepEqual(after, before, `the part is highlighted at ${point.x},${point.y}`);
    assert.ok(after[0] > after[2], `highlight is warm: ${after}`);
    // Selection from the tree: the root row of the bottle selects that model.
    await page.locator('.tree-row.root', { hasText: 'bottle.brep' }).locator('.name').click();
    const bottle = info.models.find((m) => m.url.endsWith('bottle.brep'));
    const selected = await page.evaluate(() => window.vyrViewer.stats().selected);
    assert.equal(selected.model, bottle.uuid);
    // A click on the background clears it.
    await page.mouse.click(400, 120);
    await page.waitForFunction(() => !document.querySelector('vyr-viewer').dataset.selected);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('visibility, isolation, section, views and projections change what is drawn', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.cache('parts/as1-oc-214.stp');
    await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://parts/as1-oc-214.stp'] });
    const page = await openViewer(browser, service.origin, { workspace: ws, models: 1 });
    const all = await settled(page, 1);
    const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(
      () => r(window.vyrViewer.stats())))));
    const shot = async () => (await page.locator('#view').screenshot()).toString('base64');
    // The plate's box hides it: fewer parts and triangles, and the same again once ticked.
    const plate = page.locator('.tree-row', { hasText: /^plate$/ });
    await plate.locator('input').uncheck();
    let s = await frame();
    assert.equal(s.parts, all.parts - 1);
    assert.ok(s.triangles < all.triangles);
    assert.equal(s.drawnTriangles, s.triangles);
    await plate.locator('input').check();
    s = await frame();
    assert.deepEqual([s.parts, s.triangles], [all.parts, all.triangles]);
    // Isolate the plate: only its triangles; show all: everything.
    await plate.locator('.name').click();
    await page.locator('#isolate').click();
    s = await frame();
    assert.equal(s.parts, 1);
    assert.ok(s.triangles > 0 && s.triangles < all.triangles);
    await page.locator('#show-all').click();
    s = await frame();
    assert.deepEqual([s.parts, s.triangles], [all.parts, all.triangles]);
    // A section and the standard views change the picture; the projection changes the camera.
    const whole = await shot();
    await page.selectOption('#section-axis', 'x');
    await frame();
    const cut = await shot();
    assert.notEqual(cut, whole, 'the section cuts the model');
    await page.selectOption('#section-axis', '');
    await page.selectOption('#views', 'top');
    await frame();
    const top = await shot();
    assert.notEqual(top, whole);
    await page.selectOption('#projection', 'orthographic');
    await frame();
    assert.ok(await page.evaluate(() => window.vyrViewer.view.camera.isOrthographicCamera));
    assert.notEqual(await shot(), top, 'the orthographic top view differs from the perspective one');
    await page.locator('#edges').uncheck();
    await frame();
    assert.notEqual(await shot(), top);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a STEP file dropped on the page is converted and drawn', async () => {
    const page = await openViewer(browser, service.origin, { models: 2 });
    const before = await page.evaluate(() => window.vyrViewer.stats());
    const file = sample('step', 'red_cube_blue_cylinder.step');
    await dropFiles(page, [{ name: 'red_cube_blue_cylinder.step', base64: readFileSync(file).toString('base64') }]);
    // The demonstration workspace is read-only: the page moves to a new workspace with its models.
    const stats = await settled(page, 3);
    assert.notEqual(stats.workspace, demoWorkspace);
    assert.ok(stats.triangles > before.triangles);
    const info = (await service.rest('GET', `/v1/sessions/workspaces/${stats.workspace}`)).json;
    const urls = info.models.map((m) => m.url).sort();
    assert.equal(urls.length, 3);
    assert.match(urls.find((u) => u.startsWith('incoming://')), /^incoming:\/\/[0-9a-f]+\/red_cube_blue_cylinder\.step$/);
    assert.ok(await page.locator('.tree-row.root', { hasText: 'red_cube_blue_cylinder.step' }).isVisible());
    assert.equal(await page.locator('#uploads li[data-stage="failed"]').count(), 0);
    await page.locator('#view').screenshot({ path: join(shots, 'dropped-step.png') });
    // The build's status may be asked for before the upload's store entry exists: 404, asked again.
    assert.deepEqual(page.errors.filter((e) => !/status of 404 .*\/v1\/cache\/models\/\?store=incoming&/.test(e)), []);
    await page.close();
  });

  test('a file the service cannot convert ends as failed, and nothing is added', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    const page = await openViewer(browser, service.origin, { workspace: ws });
    const broken = 'ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((\'\'),\'2;1\');\nENDSEC;\nDATA;\n#1=NO_SUCH_ENTITY(;\nENDSEC;\nEND-ISO-10303-21;\n';
    await dropFiles(page, [{ name: 'broken.step', base64: Buffer.from(broken).toString('base64') }]);
    const item = page.locator('#uploads li', { hasText: 'broken.step' });
    await item.and(page.locator('[data-stage="failed"]')).waitFor();
    // The card names the import's error, as getCache gives it, and stays until dismissed.
    const text = await item.innerText();
    assert.match(text, /broken\.step: conversion failed: \S/);
    assert.doesNotMatch(text, /its log names the cause|no reason given/);
    await item.locator('button.dismiss').click();
    assert.equal(await item.count(), 0);
    assert.equal((await service.rest('GET', `/v1/sessions/workspaces/${ws}`)).json.models?.length ?? 0, 0);
    assert.equal((await page.evaluate(() => window.vyrViewer.stats())).models, 0);
    assert.deepEqual(page.errors.filter((e) => !/status of 404 .*\/v1\/cache\/models\/\?store=incoming&/.test(e)), []);
    await page.close();
  });

  test('a second page on the same workspace sees an append and a removal', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    assert.equal((await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://parts/bottle.brep'] })).status, 200);
    // Build the appended model's cache first: the time measured is the page's, not the import's.
    await service.cache('parts/gearwheel.stl');
    const first = await openViewer(browser, service.origin, { workspace: ws, models: 1 });
    const second = await openViewer(browser, service.origin, { workspace: ws, models: 1 });
    watch(second);

    let t0 = Date.now();
    assert.equal((await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`,
      { models: ['local://parts/gearwheel.stl'], withCleaning: false })).status, 200);
    await settled(second, 2);
    const appendMs = Date.now() - t0;
    await settled(first, 2);

    // Removal from the first page's tree; the second page follows.
    t0 = Date.now();
    first.once('dialog', (d) => d.accept());  // removing for everyone asks first
    await first.locator('.tree-row.root', { hasText: 'gearwheel.stl' }).locator('.remove').click();
    await second.waitForFunction(() => window.vyrViewer.stats().models === 1);
    const removeMs = Date.now() - t0;
    await first.waitForFunction(() => window.vyrViewer.stats().models === 1);
    const left = await second.locator('.tree-row.root .name').allInnerTexts();
    assert.equal(left.length, 1);
    assert.match(left[0], /bottle\.brep/);
    console.log(`second page: append drawn after ${appendMs} ms, removal seen after ${removeMs} ms`);
    assert.deepEqual(first.errors, []);
    assert.deepEqual(second.errors, []);
    await first.close();
    await second.close();
  });

  test('nothing is fetched from anywhere but the service', () => {
    assert.deepEqual(elsewhere, []);
  });
});
