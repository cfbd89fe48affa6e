// The viewer's inspection tools in a real browser against the real `vyrservice run`, on an OCCT
// sample assembly: what the measure tool shows for edges, holes, distances and angles picked
// with the mouse agrees with OCCT's own measures of the same file (occt_measures); each tool
// changes what is drawn. Screenshots go to <build>/viewer-screenshots. Exit 77: no browser here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Service, buildDir, sample } from './service.mjs';
import { coverage, haveBrowser, launch, openViewer, pixel, settled } from './browser.mjs';
import {
  CAP_RGB, MARK_RGB, distance, occtMeasures, pickFirst, picks, pixelsOf, relative, shown, toScreen,
} from './tools_kit.mjs';

if (!haveBrowser()) {
  console.log('no Chromium at /usr/bin/chromium');
  process.exit(77);
}

const shots = join(buildDir, 'viewer-screenshots');
mkdirSync(shots, { recursive: true });
// The assembly most tests use; the measures are taken on a motor assembly whose holes and
// shafts OCCT reads as circles (the first one's are B-splines).
const assembly = sample('step', 'as1-oc-214.stp');
const motor = sample('step', 'as1_motor.step');
const occt = occtMeasures(motor);
const MAX_RELATIVE_ERROR = 1e-4;
// How near (mm) a picked edge's ends or centre must be to OCCT's to be the same edge.
const SAME_PLACE_MM = 1e-3;

describe('viewer inspection tools', { timeout: 900000 }, () => {
  const service = new Service({ name: 'viewer-tools', demo: 'as1', models: { 'as1/as1-oc-214.stp': assembly, 'parts/as1_motor.step': motor } });
  let browser;
  let page;   // the demonstration workspace: as1-oc-214.stp
  let mpage;  // a workspace holding the motor

  before(async () => {
    await service.start();
    browser = await launch();
    page = await openViewer(browser, service.origin, { models: 1 });
    await page.evaluate(() => window.vyrViewer.view.view('iso'));
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://parts/as1_motor.step'] });
    mpage = await openViewer(browser, service.origin, { workspace: ws, models: 1 });
    await mpage.evaluate(() => window.vyrViewer.view.view('iso'));
  });
  after(async () => {
    if (browser) await browser.close();
    await service.stop();
  });

  const measureMode = async (mode) => {
    if (!(await mpage.locator('#measure-panel').isVisible().catch(() => false))) await mpage.keyboard.press('m');
    await mpage.locator(`#measure-panel [data-mode="${mode}"]`).click();
  };

  test('OCCT reads straight edges, circles and planar faces from the sample', () => {
    assert.ok(occt.edges.filter((e) => e.kind === 'line').length > 10);
    assert.ok(occt.edges.filter((e) => e.kind === 'circle').length > 4);
    assert.ok(occt.faces.length > 10);
  });

  test('the length of a straight edge is OCCT\'s', async () => {
    await measureMode('edge');
    const before = await pixelsOf(mpage, await mpage.locator('#view').screenshot(), MARK_RGB);
    const lines = occt.edges.filter((e) => e.kind === 'line').sort((a, b) => b.length - a.length);
    const found = await pickFirst(mpage, lines, (e) => [e.mid], (e, [p]) => p && p.kind === 'edge'
      && Math.min(distance(p.ends[0], e.start) + distance(p.ends[1], e.end), distance(p.ends[0], e.end) + distance(p.ends[1], e.start)) < SAME_PLACE_MM);
    assert.ok(found, 'some straight edge picked where OCCT has it');
    const rows = await shown(mpage);
    console.log(`straight edge: shown ${rows.length.text}, OCCT ${found.length}`);
    assert.ok(relative(rows.length.value, found.length) <= MAX_RELATIVE_ERROR, `${rows.length.text} against OCCT's ${found.length}`);
    assert.match(rows.length.text, /mm$/);
    assert.equal(await mpage.locator('#measure-result').getAttribute('data-kind'), 'line');
    await mpage.mouse.move(0, 0);
    const png = await mpage.locator('#view').screenshot({ path: join(shots, 'tools-measure-edge.png') });
    assert.ok(await pixelsOf(mpage, png, MARK_RGB) > before + 10, 'the picked edge is drawn in the mark colour');
  });

  test('the radius and diameter of a hole are OCCT\'s', async () => {
    await measureMode('edge');
    const circles = occt.edges.filter((e) => e.kind === 'circle').sort((a, b) => b.radius - a.radius);
    const found = await pickFirst(mpage, circles, (e) => [e.mid], (e, [p]) => p && p.kind === 'edge' && p.centre
      && distance(p.centre, e.centre) < SAME_PLACE_MM);
    assert.ok(found, 'some circular edge picked where OCCT has it');
    const rows = await shown(mpage);
    console.log(`circle: shown ${rows.radius.text}, ${rows.diameter.text}, ${rows.length.text}; OCCT radius ${found.radius}, length ${found.length}`);
    assert.ok(relative(rows.radius.value, found.radius) <= MAX_RELATIVE_ERROR, `${rows.radius.text} against OCCT's ${found.radius}`);
    assert.ok(relative(rows.diameter.value, 2 * found.radius) <= MAX_RELATIVE_ERROR, rows.diameter.text);
    assert.ok(relative(rows.length.value, found.length) <= MAX_RELATIVE_ERROR, `arc ${rows.length.text} against OCCT's ${found.length}`);
    await mpage.locator('#stage').screenshot({ path: join(shots, 'tools-measure-hole.png') });
  });

  test('the distance between two vertices snapped to is OCCT\'s', async () => {
    await measureMode('distance');
    const lines = occt.edges.filter((e) => e.kind === 'line').sort((a, b) => b.length - a.length);
    const found = await pickFirst(mpage, lines, (e) => [e.start, e.end], (e, ps) => ps.length === 2
      && ps.every((p) => p.snapped === 'vertex') && distance(ps[0].point, e.start) < SAME_PLACE_MM && distance(ps[1].point, e.end) < SAME_PLACE_MM);
    assert.ok(found, 'two vertices snapped to');
    const rows = await shown(mpage);
    console.log(`vertices: shown ${rows.distance.text}, OCCT ${distance(found.start, found.end)}`);
    assert.ok(relative(rows.distance.value, distance(found.start, found.end)) <= MAX_RELATIVE_ERROR, rows.distance.text);
    await mpage.locator('#stage').screenshot({ path: join(shots, 'tools-measure-distance.png') });
  });

  test('the angle between two planar faces is the angle between OCCT\'s normals', async () => {
    await measureMode('angle');
    // Pairs of faces at an angle, the larger faces first.
    const faces = [...occt.faces].sort((a, b) => b.area - a.area).slice(0, 30);
    const pairs = [];
    for (const f of faces) for (const g of faces) {
      const dot = f.normal[0] * g.normal[0] + f.normal[1] * g.normal[1] + f.normal[2] * g.normal[2];
      if (f !== g && Math.abs(dot) < 0.999) pairs.push({ f, g, angle: Math.acos(Math.max(-1, Math.min(1, dot))) * 180 / Math.PI });
    }
    const same = (p, face) => p && p.kind === 'face' && p.normal
      && p.normal.every((v, i) => Math.abs(v - face.normal[i]) < 1e-3) && distance(p.point, face.inside) < 2;
    const found = await pickFirst(mpage, pairs, (pair) => [pair.f.inside, pair.g.inside], (pair, ps) => same(ps[0], pair.f) && same(ps[1], pair.g));
    assert.ok(found, 'two faces picked where OCCT has them');
    const rows = await shown(mpage);
    console.log(`faces: shown ${rows.angle.text}, OCCT ${found.angle}`);
    assert.ok(Math.abs(rows.angle.value - found.angle) <= 1e-3, `${rows.angle.text} against OCCT's ${found.angle}`);
    await mpage.locator('#stage').screenshot({ path: join(shots, 'tools-measure-angle.png') });
    await mpage.keyboard.press('Escape');
    await mpage.keyboard.press('Escape');
    assert.equal(await mpage.locator('#measure-panel').isVisible(), false);
  });

  // The first model's nodes whose names match `pattern`, with a screen point on each that
  // picking finds, where there is one.
  const nodesNamed = (pattern) => page.evaluate((source) => {
    const re = new RegExp(source, 'i');
    const v = window.vyrViewer;
    const model = [...v.state.models.values()][0];
    return [...model.nodes.keys()].filter((u) => re.test(model.names.get(u) || ''))
      .map((node) => ({ model: model.uuid, node, name: model.names.get(node), at: v.pointOn(model.uuid, node) }));
  }, pattern.source);
  const target = () => page.evaluate(() => window.vyrViewer.view.controls.target.toArray());
  const selectedBoxCentre = () => page.evaluate(() => {
    const v = window.vyrViewer.view;
    return v.boxOf(v.selected).getCenter(v.camera.position.clone()).toArray();
  });
  const canvasShot = (name) => page.locator('#view').screenshot(name ? { path: join(shots, name) } : {});

  test('F and double-click fit the view to the selection', async () => {
    await page.evaluate(() => window.vyrViewer.view.view('iso'));
    const nut = (await nodesNamed(/nut/)).find((n) => n.at);
    assert.ok(nut, 'a nut on the screen');
    const before = await page.evaluate(() => window.vyrViewer.view.camera.position.distanceTo(window.vyrViewer.view.controls.target));
    await page.mouse.click(nut.at.x, nut.at.y);
    assert.ok(await page.evaluate(() => window.vyrViewer.view.selected.size > 0));
    await page.keyboard.press('f');
    assert.ok(distance(await target(), await selectedBoxCentre()) < 1e-6, 'the view turns about the selection');
    const after = await page.evaluate(() => window.vyrViewer.view.camera.position.distanceTo(window.vyrViewer.view.controls.target));
    assert.ok(after < before / 3, `the selection fills the view (eye ${before} -> ${after})`);
    // The rest stays drawn: the far plane lies beyond every model.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const depth = await page.evaluate(() => {
      const v = window.vyrViewer.view;
      const box = v.worldBox();
      let farthest = 0;
      for (let i = 0; i < 8; ++i) {
        const corner = box.min.clone().set(i & 1 ? box.max.x : box.min.x, i & 2 ? box.max.y : box.min.y, i & 4 ? box.max.z : box.min.z);
        farthest = Math.max(farthest, corner.distanceTo(v.camera.position));
      }
      return { far: v.camera.far, farthest };
    });
    assert.ok(depth.far >= depth.farthest, `far plane ${depth.far}, farthest corner ${depth.farthest}`);
    await canvasShot('tools-fit-selection.png');
    // A double-click on another part selects it and fits to it.
    await page.evaluate(() => window.vyrViewer.view.view('iso'));
    const plate = (await nodesNamed(/plate/)).find((n) => n.at);
    await page.mouse.dblclick(plate.at.x, plate.at.y);
    await page.waitForFunction((node) => window.vyrViewer.stats().selected?.node === node, plate.node);
    assert.ok(distance(await target(), await selectedBoxCentre()) < 1e-6);
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.vyrViewer.view.view('iso'));
  });

  test('the filter box shows the parts whose names hold its text, with their assemblies', async () => {
    const all = await page.locator('.tree-row').count();
    await page.locator('#tree-filter').fill('NUT');
    const rows = await page.locator('.tree-row').evaluateAll((list) => list.map((r) => ({
      name: r.querySelector('.name').textContent, match: r.classList.contains('match') })));
    const matches = rows.filter((r) => r.match);
    assert.ok(matches.length >= 1, 'matching rows shown');
    assert.ok(matches.every((r) => /nut/i.test(r.name)), JSON.stringify(matches));
    assert.ok(rows.some((r) => !r.match), 'their assemblies shown');
    const named = await nodesNamed(/nut/);
    assert.equal(matches.length, named.length, 'every node so named, closed or not');
    await page.locator('#tree-filter').fill('no such part');
    assert.equal(await page.locator('.tree-row').count(), 0);
    await page.locator('#tree-filter').fill('');
    assert.equal(await page.locator('.tree-row').count(), all);
  });

  test('a part hidden from the canvas menu and made transparent from the tree menu', async () => {
    await page.evaluate(() => window.vyrViewer.view.view('iso'));
    const plate = (await nodesNamed(/plate/)).find((n) => n.at);
    const drawn = await page.evaluate(() => window.vyrViewer.view.stats.triangles);
    await page.mouse.click(plate.at.x, plate.at.y, { button: 'right' });
    const menu = page.locator('#context-menu');
    await menu.waitFor();
    assert.match(await menu.locator('.menu-title').textContent(), /plate/i);
    await menu.getByRole('menuitem', { name: 'Hide' }).click();
    await page.waitForFunction((n) => window.vyrViewer.view.stats.triangles < n, drawn);
    const row = page.locator(`.tree-row[data-node="${plate.node}"]`);
    assert.equal(await row.locator('input').isChecked(), false, 'the tree says it is hidden');
    assert.notEqual(await page.evaluate(({ x, y }) => window.vyrViewer.view.pick(x, y)?.node, plate.at), plate.node);
    await canvasShot('tools-hidden.png');

    // Shown again and made transparent from its row's menu: drawn, but see-through and not picked.
    await row.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Show', exact: true }).click();
    await page.waitForFunction((n) => window.vyrViewer.view.stats.triangles === n, drawn);
    const opaque = await pixel(page, plate.at.x, plate.at.y);
    await row.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Transparent' }).click();
    assert.ok(await page.evaluate(() => window.vyrViewer.view.ghosts.children.length > 0));
    assert.match(await row.getAttribute('class'), /ghost/);
    assert.notEqual(await page.evaluate(({ x, y }) => window.vyrViewer.view.pick(x, y)?.node, plate.at), plate.node);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const seeThrough = await pixel(page, plate.at.x, plate.at.y);
    assert.notDeepEqual(seeThrough, opaque, 'the pixel changes');
    await canvasShot('tools-transparent.png');
    await row.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Show all, opaque' }).click();
    assert.equal(await page.evaluate(() => window.vyrViewer.view.ghosts.children.length), 0);
  });

  test('a section across X is closed by filled caps; a section at a picked face lies across its normal', async () => {
    await page.evaluate(() => window.vyrViewer.view.view('iso'));
    const uncut = await pixelsOf(page, await canvasShot(), CAP_RGB);
    await page.locator('#section-axis').selectOption('x');
    const capped = await pixelsOf(page, await canvasShot('tools-section-x.png'), CAP_RGB);
    assert.ok(capped > uncut + 500, `pixels of the caps' colour: ${uncut} -> ${capped}`);

    await page.locator('#section-axis').selectOption('face');
    assert.equal(await page.evaluate(() => window.vyrViewer.view.clipPlane), null, 'no cut until a face is picked');
    const faces = [...occtMeasures(assembly).faces].sort((a, b) => b.area - a.area);
    let picked = null;
    let pickedAt = null;
    for (const f of faces) {
      const at = await toScreen(page, f.inside);
      if (!at.inside) continue;
      const hit = await page.evaluate(({ x, y }) => {
        const v = window.vyrViewer.view;
        return v.pick(x, y) ? true : null;
      }, at);
      if (!hit) continue;
      await page.mouse.click(at.x, at.y);
      const plane = await page.evaluate(() => window.vyrViewer.view.clipPlane && window.vyrViewer.view.clipPlane.normal.toArray());
      if (plane && plane.every((v, i) => Math.abs(v + f.normal[i]) < 1e-3)) {
        picked = f;
        pickedAt = at;
        break;
      }
      await page.locator('#section-axis').selectOption('face');
    }
    assert.ok(picked, 'a face picked and the plane across its normal');
    const constant = await page.evaluate(() => window.vyrViewer.view.clipPlane.constant);
    const along = picked.inside[0] * picked.normal[0] + picked.inside[1] * picked.normal[1] + picked.inside[2] * picked.normal[2];
    assert.ok(Math.abs(constant - along) < 1, `the plane passes through the face (${constant} vs ${along})`);
    // Moved a little into the part: its cut is capped where the face was picked.
    await page.locator('#section-at').evaluate((el) => {
      el.value = String(Number(el.value) - 2);
      el.dispatchEvent(new Event('input'));
    });
    assert.ok(await pixelsOf(page, await canvasShot('tools-section-face.png'), CAP_RGB) > uncut + 100);
    const there = await pixel(page, pickedAt.x, pickedAt.y);
    assert.ok(there.every((v, i) => Math.abs(v - CAP_RGB[i]) < 12), `the cut is filled where the face was: ${there}`);
    await page.locator('#section-axis').selectOption('');
    assert.equal(await pixelsOf(page, await canvasShot(), CAP_RGB), uncut);
  });

  test('the exploded view moves parts away from the centre', async () => {
    await page.evaluate(() => window.vyrViewer.view.view('iso'));
    const size = () => page.evaluate(() => {
      const b = window.vyrViewer.view.worldBox();
      return b.getSize(b.min.clone()).length();
    });
    const assembled = await size();
    await page.keyboard.press('x');
    await page.locator('#explode').fill('100');
    const exploded = await size();
    assert.ok(exploded > assembled * 1.3, `${assembled} -> ${exploded}`);
    await page.evaluate(() => window.vyrViewer.view.fit());
    await canvasShot('tools-explode.png');
    await page.locator('#explode').fill('0');
    assert.ok(Math.abs(await size() - assembled) < 1e-6 * assembled);
    await page.locator('#tool-explode').click();
    assert.equal(await page.locator('#explode-panel').isVisible(), false);
  });

  test('the axis triad turns with the view', async () => {
    const axes = () => page.locator('#triad g').evaluateAll((list) => Object.fromEntries(list.map((g) => {
      const l = g.querySelector('line');
      return [g.dataset.axis, [Number(l.getAttribute('x2')), Number(l.getAttribute('y2'))]];
    })));
    await page.evaluate(() => window.vyrViewer.view.view('top'));
    await page.waitForFunction(() => {
      const z = document.querySelector('vyr-viewer').shadowRoot.querySelector('#triad [data-axis="Z"] line');
      return Math.hypot(Number(z.getAttribute('x2')), Number(z.getAttribute('y2'))) < 1;
    });
    const top = await axes();
    assert.ok(Math.hypot(...top.Z) < 1, 'Z points at the eye');
    assert.ok(top.X[0] > 25 && top.Y[1] < -25, 'X right, Y up');
    await page.evaluate(() => window.vyrViewer.view.view('front'));
    await page.waitForFunction(() => Number(document.querySelector('vyr-viewer').shadowRoot.querySelector('#triad [data-axis="Z"] line').getAttribute('y2')) < -25);
    await page.locator('#stage').screenshot({ path: join(shots, 'tools-triad.png') });
  });

  test('the screenshot button saves the canvas as a PNG of its size', async () => {
    await page.evaluate(() => window.vyrViewer.view.view('iso'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#tool-screenshot').click()]);
    assert.match(download.suggestedFilename(), /\.png$/);
    const file = join(shots, 'tools-download.png');
    await download.saveAs(file);
    const png = readFileSync(file);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    const size = await page.evaluate(() => [window.vyrViewer.view.canvas.width, window.vyrViewer.view.canvas.height]);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], size);
    assert.ok((await coverage(page, png)).share > 0.05, 'the model is in the image');
  });

  test('? lists the controls; the colours follow the system and can be switched', async () => {
    await page.keyboard.press('?');
    const help = page.locator('#help-panel');
    assert.ok(await help.isVisible());
    const text = await help.textContent();
    for (const key of ['F', 'M', 'Double-click', 'Right click', 'pinch']) assert.ok(text.includes(key), key);
    await page.locator('#stage').screenshot({ path: join(shots, 'tools-help.png') });
    await page.keyboard.press('?');
    assert.equal(await help.isVisible(), false);

    const dark = await browser.newPage({ viewport: { width: 1000, height: 700 }, colorScheme: 'dark' });
    await dark.goto(`${service.origin}/viewer/`);
    await dark.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
    await settled(dark, 1);
    const corner = async () => pixel(dark, (await dark.locator('#view').boundingBox()).x + 200, (await dark.locator('#view').boundingBox()).y + 5);
    assert.ok(await dark.evaluate(() => document.querySelector('vyr-viewer').classList.contains('dark')));
    assert.ok((await corner()).reduce((a, b) => a + b) < 150, 'a dark background');
    await dark.screenshot({ path: join(shots, 'tools-dark.png') });
    await dark.locator('#tool-theme').click();  // auto -> light
    assert.equal(await dark.evaluate(() => document.querySelector('vyr-viewer').classList.contains('dark')), false);
    await dark.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.ok((await corner()).reduce((a, b) => a + b) > 600, 'a light background');
    await dark.locator('#tool-theme').click();  // light -> dark
    await dark.locator('#tool-theme').click();  // dark -> auto, as the next test's pages expect
    await dark.close();
  });

  test('removing a model for everyone asks first', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    assert.equal((await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: ['local://as1/as1-oc-214.stp'] })).status, 200);
    const other = await openViewer(browser, service.origin, { workspace: ws, models: 1 });
    let asked = '';
    other.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await other.locator('.tree-row.root .remove').click();
    assert.match(asked, /everyone/);
    const models = async () => (await service.rest('GET', `/v1/sessions/workspaces/${ws}`)).json.models.length;
    assert.equal(await models(), 1, 'refused: the model stays');
    other.once('dialog', (d) => d.accept());
    await other.locator('.tree-row.root .remove').click();
    await other.waitForFunction(() => window.vyrViewer.stats().models === 0);
    assert.equal(await models(), 0);
    assert.deepEqual(other.errors, []);
    await other.close();
  });

  test('on a phone the panel is a drawer; one finger orbits, two pan and pinch', async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 760 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    const phone = await context.newPage();
    phone.errors = [];
    phone.on('pageerror', (e) => phone.errors.push(String(e)));
    await phone.goto(`${service.origin}/viewer/`);
    await phone.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
    await settled(phone, 1);
    const view = await phone.locator('#view').boundingBox();
    assert.ok(Math.abs(view.width - 390) <= 1 && view.height > 600, `the 3D view takes the screen: ${JSON.stringify(view)}`);
    assert.equal(await phone.evaluate(() => document.documentElement.scrollWidth), 390, 'nothing is wider than the screen');
    const side = () => phone.locator('#side').evaluate((el) => el.getBoundingClientRect().right);
    assert.ok(await side() <= 0, 'the panel is out of sight');
    await phone.screenshot({ path: join(shots, 'tools-phone.png') });
    await phone.locator('#drawer-toggle').tap();
    await phone.waitForFunction(() => document.querySelector('vyr-viewer').shadowRoot.getElementById('side').getBoundingClientRect().left >= 0);
    assert.ok(await phone.locator('.tree-row.root').isVisible());
    await phone.screenshot({ path: join(shots, 'tools-phone-drawer.png') });
    await phone.locator('#drawer-toggle').tap();
    await phone.waitForFunction(() => document.querySelector('vyr-viewer').shadowRoot.getElementById('side').getBoundingClientRect().right <= 0);

    const cdp = await context.newCDPSession(phone);
    const touch = async (type, points) => cdp.send('Input.dispatchTouchEvent', {
      type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
    // A gesture: the fingers from `from` to `to` in steps, then lifted.
    const gesture = async (from, to) => {
      await touch('touchStart', from);
      for (let k = 1; k <= 8; ++k) {
        await touch('touchMove', from.map(([x, y], i) => [x + (to[i][0] - x) * k / 8, y + (to[i][1] - y) * k / 8]));
      }
      await touch('touchEnd', []);
    };
    const camera = () => phone.evaluate(() => {
      const v = window.vyrViewer.view;
      return { eye: v.camera.position.toArray(), target: v.controls.target.toArray(),
        distance: v.camera.position.distanceTo(v.controls.target) };
    });
    const cx = view.x + view.width / 2;
    const cy = view.y + view.height / 2;
    let before = await camera();
    await gesture([[cx - 60, cy]], [[cx + 60, cy]]);
    let after = await camera();
    assert.ok(distance(before.eye, after.eye) > before.distance * 0.1, 'one finger: the eye moved round');
    assert.ok(distance(before.target, after.target) < 1e-6 * before.distance, 'about the same centre');
    assert.ok(Math.abs(after.distance - before.distance) < 1e-6 * before.distance, 'at the same distance');

    before = after;
    await gesture([[cx - 40, cy], [cx + 40, cy]], [[cx - 140, cy], [cx + 140, cy]]);
    after = await camera();
    assert.ok(after.distance < before.distance * 0.8, `pinch out: nearer (${before.distance} -> ${after.distance})`);

    before = after;
    await gesture([[cx - 50, cy], [cx + 50, cy]], [[cx - 50, cy + 120], [cx + 50, cy + 120]]);
    after = await camera();
    assert.ok(distance(before.target, after.target) > before.distance * 0.05, 'two fingers together: the view pans');
    assert.deepEqual(phone.errors, []);
    await context.close();
  });

  test('no errors on the pages', () => {
    assert.deepEqual(page.errors, []);
    assert.deepEqual(mpage.errors, []);
  });
});
