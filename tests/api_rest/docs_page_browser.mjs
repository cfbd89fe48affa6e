// The documentation page in a real browser (Debian's Chromium, headless): it renders every
// operation of the document from the service's own origin, and "Try it out" reaches the service.
// Starts its own `vyrservice run` (ports chosen by the system). Exit 77: no browser here.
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

const dir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'vyr-docs-'));
mkdirSync(join(dir, 'tmp'));
writeFileSync(join(dir, 'config.json'), JSON.stringify({
  Cache: { Directory: join(dir, 'cache') },
  LocalStoreDir: dir,
  Connection: { Host: '127.0.0.1', Port: '0' },
  Api: { Host: '127.0.0.1', Port: '0' },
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
  await info.getByRole('button', { name: 'Execute' }).click();
  const live = info.locator('.live-responses-table tr.response td.response-col_status').first();
  await live.waitFor();
  assert.equal((await live.innerText()).trim(), '200');
  const body = JSON.parse(await info.locator('.live-responses-table .microlight').first().innerText());
  assert.equal(body.stores[0].name, 'local');
  assert.deepEqual(elsewhere, [], 'nothing is loaded from elsewhere');
  console.log('documentation page: ' + operations + ' operations, getInfo tried');
} finally {
  await browser.close();
  service.kill('SIGTERM');
  await new Promise((resolve) => service.on('exit', resolve));
  rmSync(dir, { recursive: true, force: true });
}
