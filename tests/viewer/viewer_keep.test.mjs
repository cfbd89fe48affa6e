// Links that last, in a real browser against the real `vyrservice run` keeping workspaces (and
// short lifetimes, so workspaces expire within the test): a link opened after its workspace
// expired, and an open page whose service restarted, show the same models; a link to a
// workspace that no longer exists says so, keeps its address, and offers an empty workspace; a
// share link carries the view (camera, projection, section, hidden parts, selection).
// Screenshots go to <build>/viewer-screenshots. Exit 77: no browser here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Service, buildDir, occtData } from './service.mjs';
import { haveBrowser, launch, openViewer, settled } from './browser.mjs';

if (!haveBrowser()) {
  console.log('no Chromium at /usr/bin/chromium');
  process.exit(77);
}

const shots = join(buildDir, 'viewer-screenshots');
mkdirSync(shots, { recursive: true });

const GONE = 'This shared workspace no longer exists';

async function until(what, check, ms = 120000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('kept workspaces in the page', { timeout: 900000 }, () => {
  const service = new Service({
    name: 'viewer-keep',
    keep: true,
    // Longer than a page's Sync waits (20 s): an open page keeps its workspace alive.
    env: { VYR_TEST_WORKSPACE_LIFETIME_MS: '30000', VYR_TEST_EXPIRY_PERIOD_MS: '500' },
    models: {
      'parts/screw.step': join(occtData, 'step', 'screw.step'),
      'parts/linkrods.step': join(occtData, 'step', 'linkrods.step'),
    },
  });
  let browser;
  let workspace = '';
  let modelUuids = [];

  before(async () => {
    await service.start();
    browser = await launch();
  });
  after(async () => {
    if (browser) await browser.close();
    await service.stop();
  });

  const listed = async (uuid) => {
    const list = await service.rest('GET', '/v1/sessions/workspaces');
    return (list.json || []).some((w) => w.uuid === uuid);
  };
  const shown = (page) => page.evaluate(() => [...window.vyrViewer.state.models.keys()].sort());
  const addressOf = (page) => new URL(page.url()).searchParams.get('workspace');

  test('a workspace filled by a page comes back by its link after it expired', async () => {
    // The open page keeps its workspace alive while the models are added.
    const page = await openViewer(browser, service.origin);
    workspace = addressOf(page);
    assert.match(workspace, /^[0-9a-f-]{36}$/);
    const added = await service.rest('POST', `/v1/sessions/workspaces/${workspace}/models`,
      { models: ['local://parts/screw.step', 'local://parts/linkrods.step'], withCleaning: false });
    assert.equal(added.status, 200, added.text);
    await settled(page, 2);
    modelUuids = await shown(page);
    await page.close();
    await until('the workspace expires', async () => !(await listed(workspace)));

    const again = await openViewer(browser, service.origin, { workspace, models: 2 });
    assert.equal(addressOf(again), workspace);
    assert.deepEqual(await shown(again), modelUuids);
    assert.equal(await again.$eval('#message', (e) => e.textContent.includes('no longer exists')), false);
    await again.screenshot({ path: join(shots, 'keep-after-expiry.png') });
    assert.deepEqual(again.errors, []);
    await again.close();
  });

  test('an open page whose service restarted reconnects to the same workspace and its models', async () => {
    assert.ok(workspace, 'the first test made the workspace');
    const page = await openViewer(browser, service.origin, { workspace, models: 2 });
    const before = await page.evaluate(() => window.vyrViewer.state.generation);
    await service.restart();
    // The page notices the lost connection, connects again and opens its workspace anew.
    await page.waitForFunction((g) => window.vyrViewer.state.generation > g, before);
    await settled(page, 2);
    assert.equal(addressOf(page), workspace);
    assert.deepEqual(await shown(page), modelUuids);
    await page.screenshot({ path: join(shots, 'keep-after-restart.png') });

    // A link opened after the restart, too.
    const fresh = await openViewer(browser, service.origin, { workspace, models: 2 });
    assert.deepEqual(await shown(fresh), modelUuids);
    await fresh.close();
    await page.close();
  });

  // What a page shows, as far as a share link carries it.
  const viewState = (page) => page.evaluate(() => {
    const { state, view } = window.vyrViewer;
    const hidden = [];
    for (const [m, model] of state.models) for (const [u, n] of model.nodes) if (n.hidden) hidden.push(`${m}/${u}`);
    return {
      projection: document.querySelector('vyr-viewer').shadowRoot.getElementById('projection').value,
      orthographic: view.camera === view.orthographic,
      section: [document.querySelector('vyr-viewer').shadowRoot.getElementById('section-axis').value, document.querySelector('vyr-viewer').shadowRoot.getElementById('section-at').value,
        document.querySelector('vyr-viewer').shadowRoot.getElementById('section-flip').checked],
      plane: view.clipPlane ? [...view.clipPlane.normal.toArray(), view.clipPlane.constant] : null,
      title: document.querySelector('vyr-viewer').shadowRoot.getElementById('selection-title').textContent,
      hidden: hidden.sort(),
      selection: state.selection,
      camera: view.camera.position.toArray(),
      target: view.controls.target.toArray(),
    };
  });

  test('a share link carries the view: camera, projection, section, hidden parts and the selection', async () => {
    assert.ok(workspace, 'the first test made the workspace');
    const page = await openViewer(browser, service.origin, { workspace, models: 2 });
    // The view changed as a person would change it.
    await page.selectOption('#projection', 'orthographic');
    await page.selectOption('#section-axis', 'x');
    await page.$eval('#section-at', (e) => {
      e.value = '30';
      e.dispatchEvent(new Event('input'));
    });
    await page.locator('#section-flip').check();
    const rows = page.locator('#tree .tree-row');
    await rows.nth(3).locator('input[type=checkbox]').click();
    await rows.nth(1).click();
    await page.evaluate(() => {
      const { view } = window.vyrViewer;
      view.camera.position.sub(view.controls.target).multiplyScalar(1.7).applyAxisAngle({ x: 0, y: 0, z: 1 }, 0.6)
        .add(view.controls.target);
      view.controls.update();
      view.requestRender();
    });
    const shown = await viewState(page);
    assert.equal(shown.hidden.length > 0 && shown.selection !== null && shown.plane !== null && shown.orthographic, true);
    const link = await page.evaluate(() => window.vyrViewer.shareLink());
    assert.equal(new URL(link).searchParams.get('workspace'), workspace);
    assert.match(new URL(link).hash, /^#view=/);
    await page.screenshot({ path: join(shots, 'keep-view-shared.png') });

    const opened = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    opened.setDefaultTimeout(Number(process.env.VYR_PAGE_TIMEOUT_MS || 180000));
    await opened.goto(link);
    await opened.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
    await settled(opened, 2);
    await opened.waitForFunction(() => window.vyrViewer.state.linkedView === null);
    const restored = await viewState(opened);
    for (const key of ['projection', 'orthographic', 'section', 'hidden', 'selection']) {
      assert.deepEqual(restored[key], shown[key], key);
    }
    await opened.waitForFunction((title) => document.querySelector('vyr-viewer').shadowRoot.getElementById('selection-title').textContent === title, shown.title);
    for (const key of ['camera', 'target', 'plane']) {
      restored[key].forEach((v, i) => assert.ok(Math.abs(v - shown[key][i]) <= 1e-6 * (1 + Math.abs(v)), `${key}: ${restored[key]} vs ${shown[key]}`));
    }
    await opened.screenshot({ path: join(shots, 'keep-view-opened.png') });
    await opened.close();
    await page.close();
  });

  test('a link to a workspace that no longer exists says so, keeps its address, and offers an empty one', async () => {
    // One that never held a model (nothing kept) and expired, and one nobody ever made.
    const empty = await openViewer(browser, service.origin);
    const expired = addressOf(empty);
    await empty.close();
    await until('the empty workspace expires', async () => !(await listed(expired)));
    for (const gone of [expired, '0b5e7a2c-1d4f-4e6a-9c3b-8f2d6e1a7b90']) {
      const page = await openViewer(browser, service.origin, { workspace: gone });
      await page.waitForFunction((text) => document.querySelector('vyr-viewer').shadowRoot.getElementById('message').textContent.includes(text), GONE);
      assert.equal(addressOf(page), gone, 'the address is left as it was');
      assert.equal((await page.evaluate(() => window.vyrViewer.stats())).models, 0);
      await page.screenshot({ path: join(shots, `keep-gone-${gone === expired ? 'expired' : 'unknown'}.png`) });

      await page.click('#start-empty');
      await page.waitForFunction((old) => new URL(location.href).searchParams.get('workspace') !== old, gone);
      const opened = addressOf(page);
      assert.match(opened, /^[0-9a-f-]{36}$/);
      assert.equal(await page.$eval('#message', (e) => e.hidden || !e.textContent.includes('no longer exists')), true);
      assert.ok(await listed(opened));
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });
});
