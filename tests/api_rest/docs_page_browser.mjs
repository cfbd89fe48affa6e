// The documentation page in a real browser (Debian's Chromium, headless): it renders every
// operation of the document from the service's own origin, and "Try it out" reaches the service.
// Starts its own `vyrservice run` (ports chosen by the system). Exit 77: no browser here.
// With --token the service has an API token: the page still loads, the first try is refused and
// a field asks for the token; a wrong one is refused, the right one lets the next try through.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const browserPath = '/usr/bin/chromium';
if (!existsSync(browserPath)) {
  console.log('no Chromium at ' + browserPath);
  process.exit(77);
}
const require = createRequire(join(process.env.VYR_SOURCE_DIR, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const token = process.argv.includes('--token') ? 'tok-docs-93d1' : '';
const dir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'vyr-docs-'));
mkdirSync(join(dir, 'tmp'));
writeFileSync(join(dir, 'config.json'), JSON.stringify({
  Cache: { Directory: join(dir, 'cache') },
  LocalStoreDir: dir,
  Connection: { Host: '127.0.0.1', Port: '0' },
  Api: { Host: '127.0.0.1', Port: '0', ...(token ? { Token: token } : {}) },
}));
const service = spawn(join(process.env.VYR_BUILD_DIR, 'bin', 'vyrservice'), ['run', '--config=' + join(dir, 'config.json')],
  { env: { ...process.env, TMPDIR: join(dir, 'tmp') }, stdio: ['ignore', 'pipe', 'pipe'] });
let log = '';
const port = await new Promise((resolve, reject) => {
  const onData = (chunk) => {
    log += chunk;
    const m = /Serving open API vyr service at http:\/\/[^ "]*:(\d+)/.exec(log);
    if (m) resolve(Number(m[1]));
  };
  service.stdout.on('data', onData);
  service.stderr.on('data', onData);
  service.on('exit', (code) => reject(new Error('vyrservice ended with ' + code + ':\n' + log)));
});
const origin = 'http://127.0.0.1:' + port;

const browser = await chromium.launch({
  executablePath: browserPath,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(120000);  // a loaded machine parses the 1.8 MB script slowly
  const elsewhere = [];
  page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) elsewhere.push(r.url()); });
  await page.goto(origin + '/v1/docs', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('.opblock');
  assert.equal(await page.title(), 'OpenAPI VYR-Service');
  const documented = JSON.parse(readFileSync(join(process.env.VYR_SOURCE_DIR, 'src/api/rest/openapi/swagger.json'), 'utf8'));
  let operations = 0;
  for (const item of Object.values(documented.paths)) {
    operations += Object.keys(item).filter((k) => k !== 'parameters').length;
  }
  assert.equal(await page.locator('.opblock').count(), operations);

  // Try getInfo from the page.
  const info = page.locator('.opblock-get').filter({ hasText: '/service/info' });
  await info.locator('.opblock-summary').click();
  await info.getByRole('button', { name: 'Try it out' }).click();
  const execute = info.getByRole('button', { name: 'Execute' });
  await execute.click();
  const live = info.locator('.live-responses-table tr.response td.response-col_status').first();
  await live.waitFor();
  const form = page.locator('#token-form');
  if (token) {
    // Refused ("Undocumented": the document, as written, names no 401); the field asks. A wrong
    // token is refused again, then the right one.
    assert.match((await live.innerText()).trim(), /^401\b/);
    await form.waitFor({ state: 'visible' });
    assert.match(await form.innerText(), /needs an API token/);
    await page.locator('#token').fill('tok-wrong');
    await page.getByRole('button', { name: 'Use token' }).click();
    assert.ok(await form.isHidden());
    await execute.click();
    await page.waitForFunction(() => document.body.dataset.token === 'refused');
    assert.match(await form.innerText(), /The token was refused/);
    if (process.env.VYR_BUILD_DIR) await page.screenshot({ path: join(process.env.VYR_BUILD_DIR, 'docs-token-refused.png') });
    await page.locator('#token').fill(token);
    await page.getByRole('button', { name: 'Use token' }).click();
    await execute.click();
    await page.waitForFunction(() => {
      const cell = document.querySelector('.live-responses-table tr.response td.response-col_status');
      return cell && cell.textContent.trim() === '200';
    });
    assert.ok(await form.isHidden());
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vyr.apiToken')), token);
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.ok(!log.includes(token), 'the service never logs the token');
  } else {
    assert.ok(await form.isHidden(), 'no token asked for');
  }
  assert.equal((await live.innerText()).trim(), '200');
  const body = JSON.parse(await info.locator('.live-responses-table .microlight').first().innerText());
  assert.equal(body.stores[0].name, 'local');
  assert.deepEqual(elsewhere, [], 'nothing is loaded from elsewhere');
  console.log('documentation page: ' + operations + ' operations, getInfo tried' + (token ? ' with the token asked for' : ''));
} finally {
  await browser.close();
  service.kill('SIGTERM');
  await new Promise((resolve) => service.on('exit', resolve));
  rmSync(dir, { recursive: true, force: true });
}
