// The viewer page in a real browser against the real `vyrservice run` with an API token
// (Api.Token): the page loads without it and asks for it in a field of its own; the token
// entered shows the demonstration workspace; a wrong one is refused and asked for again; a token
// in the address's fragment is taken and leaves the address at once. The token is kept in the
// tab's session storage only. Screenshots go to <build>/viewer-screenshots. Exit 77: no browser.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Service, buildDir, demoWorkspace, occtData, sample } from './service.mjs';
import { coverage, dropFiles, haveBrowser, launch, settled } from './browser.mjs';

if (!haveBrowser()) {
  console.log('no Chromium at /usr/bin/chromium');
  process.exit(77);
}

const shots = join(buildDir, 'viewer-screenshots');
mkdirSync(shots, { recursive: true });
const TOKEN = 'tok-4c1e-viewer-7a2b';

describe('viewer page with an API token', { timeout: 900000 }, () => {
  const service = new Service({
    name: 'viewer-token',
    demo: 'demo',
    token: TOKEN,
    models: {
      'demo/screw.step': join(occtData, 'step', 'screw.step'),
      'demo/linkrods.step': join(occtData, 'step', 'linkrods.step'),
    },
  });
  let browser;

  before(async () => {
    await service.start();
    browser = await launch();
  });
  after(async () => {
    if (browser) await browser.close();
    await service.stop();
  });

  // A page that records its errors, warnings, the addresses it asked for and the answers 401.
  async function newPage() {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(Number(process.env.VYR_PAGE_TIMEOUT_MS || 180000));
    Object.assign(page, { errors: [], warnings: [], urls: [], refused: [] });
    page.on('pageerror', (e) => page.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') page.errors.push(`${m.text()} (${m.location().url})`);
      if (m.type() === 'warning') page.warnings.push(m.text());
    });
    page.on('request', (r) => page.urls.push(r.url()));
    page.on('response', (r) => r.status() === 401 && page.refused.push(new URL(r.url()).pathname));
    return page;
  }

  // The browser's line for each refused request is expected; anything else is an error.
  const unexpected = (page) => page.errors.filter((e) => !/status of 401 \(Unauthorized\)/.test(e));

  async function expectDemoWorkspace(page) {
    const stats = await settled(page, 2);
    assert.equal(stats.workspace, demoWorkspace);
    const png = await page.locator('#view').screenshot();
    const { share } = await coverage(page, png);
    assert.ok(share > 0.08 && share < 0.95, `the models cover ${(share * 100).toFixed(1)} % of the view`);
    assert.equal(stats.drawnTriangles, stats.triangles, 'the last frame drew every triangle');
    // The model tree comes from the REST API (getNodes), which needs the token.
    const roots = await page.locator('.tree-row.root .name').allInnerTexts();
    assert.equal(roots.length, 2, roots.join());
    assert.ok(roots.some((t) => t.includes('screw.step')) && roots.some((t) => t.includes('linkrods.step')), roots.join());
    return stats;
  }

  async function storedTokens(page) {
    return page.evaluate(() => ({ session: sessionStorage.getItem('vyr.apiToken'), local: { ...localStorage } }));
  }

  test('the service asks for the token; the page files answer without it, the settings and the API do not', async () => {
    for (const path of ['/viewer/', '/viewer/vyr-viewer.js', '/viewer/worker.js', '/viewer/client.js']) {
      assert.equal((await fetch(service.origin + path)).status, 200, path);
    }
    for (const path of ['/viewer/config.json', '/v1/service/info', `/v1/sessions/workspaces/${demoWorkspace}`]) {
      assert.equal((await fetch(service.origin + path)).status, 401, path);
    }
    assert.equal((await service.rest('GET', '/viewer/config.json')).json.demoWorkspaces[0], demoWorkspace);
  });

  test('without a token the page shows the field; the token entered shows the demonstration workspace', async () => {
    const page = await newPage();
    await page.goto(`${service.origin}/viewer/`);
    const form = page.locator('#token-form');
    await form.waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.querySelector('vyr-viewer').dataset.token), 'asked');
    assert.match(await form.locator('.why').innerText(), /needs an API token/);
    assert.equal(await page.evaluate(() => window.vyrViewer.stats().models), 0, 'nothing is shown before the token');
    assert.ok(page.refused.includes('/viewer/config.json'), page.refused.join());
    await page.screenshot({ path: join(shots, 'token-field.png') });
    await page.locator('#token').fill(TOKEN);
    await page.getByRole('button', { name: 'Use token' }).click();
    await page.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
    assert.ok(await form.isHidden());
    const stats = await expectDemoWorkspace(page);
    await page.screenshot({ path: join(shots, 'token-demo-workspace.png') });
    console.log(`with the token entered: ${stats.parts} parts, ${stats.triangles} triangles`);
    assert.deepEqual(await storedTokens(page), { session: TOKEN, local: {} });
    assert.ok(!page.url().includes(TOKEN) && page.urls.every((u) => !u.includes(TOKEN)), 'the token is in no address');

    // A reload of the tab keeps the token: no field, and the first worker's early start (which
    // reads the settings with the token the page's first lines hand it) opens the workspace.
    page.refused.length = 0;
    page.warnings.length = 0;
    await page.reload();
    await page.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
    await expectDemoWorkspace(page);
    assert.ok(await form.isHidden());
    assert.equal(await page.evaluate(() => document.querySelector('vyr-viewer').dataset.token), undefined, 'the token was not asked for');
    assert.deepEqual(page.warnings.filter((w) => w.includes('early start')), [], 'the early start worked');
    assert.deepEqual(unexpected(page), []);
    await page.close();
  });

  test('a wrong token is refused and the field asks again; the right one then works', async () => {
    const page = await newPage();
    await page.goto(`${service.origin}/viewer/`);
    const form = page.locator('#token-form');
    await form.waitFor({ state: 'visible' });
    await page.locator('#token').fill('tok-wrong');
    await page.getByRole('button', { name: 'Use token' }).click();
    await page.waitForFunction(() => document.querySelector('vyr-viewer').dataset.token === 'refused');
    assert.ok(await form.isVisible());
    assert.match(await form.locator('.why').innerText(), /The token was refused/);
    assert.equal(await page.locator('#token').inputValue(), '', 'the field is empty again');
    await page.screenshot({ path: join(shots, 'token-refused.png') });
    await page.locator('#token').fill(TOKEN);
    await page.locator('#token').press('Enter');
    await page.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
    await expectDemoWorkspace(page);
    assert.equal((await storedTokens(page)).session, TOKEN);
    assert.deepEqual(unexpected(page), []);
    await page.close();
  });

  test('a token in the fragment is taken and leaves the address at once; uploads carry it', async () => {
    const page = await newPage();
    // Every address the page writes, and the address when the document has been parsed.
    await page.addInitScript(() => {
      window.written = [];
      const replace = history.replaceState.bind(history);
      const push = history.pushState.bind(history);
      history.replaceState = (s, t, url) => (window.written.push(String(new URL(url, location.href))), replace(s, t, url));
      history.pushState = (s, t, url) => (window.written.push(String(new URL(url, location.href))), push(s, t, url));
      document.addEventListener('readystatechange', () => {
        if (document.readyState === 'interactive') window.parsedAt = location.href;
      });
    });
    await page.goto(`${service.origin}/viewer/#token=${encodeURIComponent(TOKEN)}&keep=1`);
    await page.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
    const { written, parsedAt } = await page.evaluate(() => ({ written: window.written, parsedAt: window.parsedAt }));
    // The page's first lines took the token out; the rest of the fragment stays.
    assert.equal(written[0], `${service.origin}/viewer/#keep=1`, written.join());
    assert.ok(!parsedAt.includes(TOKEN), parsedAt);
    assert.ok(written.every((u) => !u.includes(TOKEN) && !u.includes('token')), written.join());
    // The page then writes the workspace it opened into the address.
    const later = await page.evaluate(() => location.href);
    assert.ok(!later.includes(TOKEN) && !later.includes('token'), later);
    await expectDemoWorkspace(page);
    assert.ok(await page.locator('#token-form').isHidden());
    assert.equal(await page.evaluate(() => document.querySelector('vyr-viewer').dataset.token), undefined, 'the token was not asked for');
    assert.deepEqual(await storedTokens(page), { session: TOKEN, local: {} });
    // What reached the server: no address with the token (the fragment never leaves the browser).
    assert.ok(page.urls.every((u) => !u.includes(TOKEN)), page.urls.join('\n'));
    assert.ok(!service.log.includes(TOKEN), 'the service never logs the token');

    // A dropped file goes up with the token (XMLHttpRequest) and moves the page to a new workspace.
    const file = sample('step', 'red_cube_blue_cylinder.step');
    await dropFiles(page, [{ name: 'red_cube_blue_cylinder.step', base64: readFileSync(file).toString('base64') }]);
    const stats = await settled(page, 3);
    assert.notEqual(stats.workspace, demoWorkspace);
    // Only the first worker's first look at the settings goes without the token: it starts
    // before the page can hand it over, and asks again with it.
    assert.deepEqual(page.refused.filter((p) => p !== '/viewer/config.json'), [], page.refused.join());
    assert.deepEqual(unexpected(page).filter((e) => !/status of 404 .*\/v1\/cache\/models\/\?store=incoming&/.test(e)), []);
    await page.close();
  });
});
