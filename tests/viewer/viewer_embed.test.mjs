// The viewer as others embed it, against the real `vyrservice run`: the example page of
// docs/embedding.md, served from another origin, draws the demonstration workspace; the
// element's attributes leave out the toolbar and the tree, choose the theme and switch
// workspaces; the client module alone streams and decodes geometry under Node; `npm pack`
// packs the built folder; and the type declarations accept the documented use and refuse a
// wrong one. Exit 77: no browser here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { Service, buildDir, demoWorkspace, occtData, sample, sourceDir } from './service.mjs';
import { coverage, dropFiles, haveBrowser, launch } from './browser.mjs';

if (!haveBrowser()) {
  console.log('no Chromium at /usr/bin/chromium');
  process.exit(77);
}

const packageDir = join(buildDir, 'web', 'viewer');
const shots = join(buildDir, 'viewer-screenshots');

// The documentation's example page, for a service at `origin`.
function examplePage(origin) {
  const doc = readFileSync(join(sourceDir, 'docs', 'embedding.md'), 'utf8');
  const html = /```html\n([\s\S]*?)```/.exec(doc)[1];
  assert.ok(html.split('\n').length <= 12, 'the example stays short');
  return html.replaceAll('http://cad.example:8080', origin);
}

// A web server of its own (another origin than the service's) answering every path with `page`.
async function pageServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(server.page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.origin = `http://localhost:${server.address().port}`;
  return server;
}

// Waits until the element `selector` has drawn `models` models with all their geometry.
async function drawn(page, selector = 'vyr-viewer', models = 2) {
  await page.waitForFunction(([sel, n]) => {
    const s = document.querySelector(sel)?.stats;
    return s && s.models === n && !s.loading && s.drawnTriangles > 0 && s.lastGeometryMs !== null;
  }, [selector, models]);
  return page.evaluate((sel) => document.querySelector(sel).stats, selector);
}

describe('embedding the viewer', { timeout: 900000 }, () => {
  const service = new Service({
    name: 'viewer-embed',
    demo: 'demo',
    models: {
      'demo/screw.step': join(occtData, 'step', 'screw.step'),
      'demo/linkrods.step': join(occtData, 'step', 'linkrods.step'),
      'parts/bottle.brep': sample('brep', 'bottle.brep'),
    },
  });
  let browser;
  let server;

  before(async () => {
    await service.start();
    server = await pageServer();
    browser = await launch();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) server.close();
    await service.stop();
  });

  const open = async (html) => {
    server.page = html;
    const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
    page.setDefaultTimeout(Number(process.env.VYR_PAGE_TIMEOUT_MS || 180000));
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') page.errors.push(m.text());
    });
    await page.goto(`${server.origin}/`);
    return page;
  };

  test('the example page, on another origin, draws the demonstration workspace', async () => {
    const page = await open(examplePage(service.origin));
    const stats = await drawn(page);
    assert.equal(stats.workspace, demoWorkspace);
    assert.ok(stats.triangles > 1000, `${stats.triangles} triangles`);
    const element = page.locator('vyr-viewer');
    const png = await element.screenshot({ path: join(shots, 'embedded.png') });
    const box = await element.boundingBox();
    assert.ok(Math.abs(box.height - 760 * 0.8) < 2, `the page's height holds: ${box.height}`);
    // The page's own styles stay its own: the heading keeps its font, and the viewer's buttons
    // are styled inside the element only.
    assert.equal(await page.$eval('h1', (h) => getComputedStyle(h).fontWeight), '600');
    assert.ok((await coverage(page, png)).share > 0.05, 'models are drawn');
    assert.ok(await page.locator('#tree .tree-row.root').first().isVisible());
    // A share link names the service's page, the workspace and the view.
    const link = new URL(await element.evaluate((e) => e.shareLink()));
    assert.equal(link.origin + link.pathname, `${service.origin}/viewer/`);
    assert.equal(link.searchParams.get('workspace'), demoWorkspace);
    assert.match(link.hash, /view=/);
    assert.equal(new URL(page.url()).search, '', 'the embedding page\'s address is left alone');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('attributes leave out the toolbar and the tree, set the theme, and switch the workspace', async () => {
    const other = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    assert.equal((await service.rest('POST', `/v1/sessions/workspaces/${other}/models`,
      { models: ['local://parts/bottle.brep'], withCleaning: false })).status, 200);
    const page = await open(`<!doctype html><meta charset="utf-8">
      <script type="module" src="${service.origin}/viewer/vyr-viewer.js"></script>
      <vyr-viewer id="a" service="${service.origin}" workspace="${demoWorkspace}" toolbar="none" tree="none" theme="dark"
        style="height: 360px"></vyr-viewer>
      <vyr-viewer id="b" service="${service.origin}" workspace="${demoWorkspace}" style="height: 360px"></vyr-viewer>`);
    await drawn(page, '#a');
    await drawn(page, '#b');
    const a = page.locator('#a');
    assert.equal(await a.locator('#open').isVisible(), false, 'no toolbar');
    assert.equal(await a.locator('#toolbar').isVisible(), false, 'no tools\' bar');
    assert.equal(await a.locator('#side').isVisible(), false, 'no tree');
    assert.ok(await page.locator('#b #open').isVisible());
    assert.ok(await page.locator('#b #side').isVisible());
    assert.ok(await a.evaluate((e) => e.classList.contains('dark')));
    assert.equal(await page.locator('#b').evaluate((e) => e.classList.contains('dark')), false);
    // Two viewers keep their own ids: a selection in one is not the other's.
    const changed = page.evaluate(() => new Promise((resolve) => {
      document.querySelector('#a').addEventListener('workspacechange', (e) => resolve(e.detail.workspace), { once: true });
    }));
    await a.evaluate((e, uuid) => e.setAttribute('workspace', uuid), other);
    assert.equal(await changed, other);
    const stats = await drawn(page, '#a', 1);
    assert.equal(stats.workspace, other);
    assert.equal((await page.evaluate(() => document.querySelector('#b').stats)).workspace, demoWorkspace);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('an empty workspace shows the drop hint until a model arrives; the service names the file types; shortcuts work while a slider has the focus', async () => {
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    const page = await open(`<!doctype html><meta charset="utf-8">
      <script type="module" src="${service.origin}/viewer/vyr-viewer.js"></script>
      <vyr-viewer workspace="${ws}" style="height: 500px"></vyr-viewer>`);
    const viewer = page.locator('vyr-viewer');
    await page.waitForFunction(() => document.querySelector('vyr-viewer').dataset.ready === 'true');
    const message = viewer.locator('#message');
    assert.match(await message.textContent(), /Drop a CAD file here/);
    assert.equal(await viewer.evaluate((e) => e.appendModels(['local://parts/bottle.brep'])), 200);
    await drawn(page, 'vyr-viewer', 1);
    assert.equal(await message.isVisible(), false, 'the hint went with the first model');
    // The file types are the service's own, for the picker and for drops.
    const types = [...new Set((await service.rest('GET', '/v1/service/info')).json.supported_files.map((e) => e.toLowerCase()))];
    assert.ok(types.length > 5);
    await page.waitForFunction((accept) => document.querySelector('vyr-viewer').shadowRoot.getElementById('file').accept === accept,
      types.map((e) => `.${e}`).join(','));
    await dropFiles(page, [{ name: 'notes.txt', base64: Buffer.from('not a model').toString('base64') }]);
    await page.waitForFunction((text) => document.querySelector('vyr-viewer').shadowRoot.getElementById('message').textContent === text,
      `notes.txt: not a CAD file this service reads (${types.map((e) => e.toUpperCase()).join(', ')})`);
    await viewer.locator('#section-axis').selectOption('x');
    await viewer.locator('#section-at').focus();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('m');
    await page.waitForFunction(() => document.querySelector('vyr-viewer').dataset.tool === 'measure');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the client module alone streams and decodes a model under Node', async () => {
    const { ViewerClient, decodeRepresentations, GrpcCode } = await import(pathToFileURL(join(packageDir, 'client.js')).href);
    assert.equal(GrpcCode.DEADLINE_EXCEEDED, 4);
    const client = new ViewerClient(service.rpc);
    const connected = await client.connect();
    assert.ok(connected.token);
    const init = await client.initWorkspace(demoWorkspace);
    assert.equal(init.workspace, demoWorkspace);
    assert.equal(init.models.length, 2);
    const structures = await client.modelStructure(init.models, init.workspace);
    assert.deepEqual(structures.map((s) => s.uuid).sort(), [...init.models].sort());
    for (const s of structures) {
      const reps = new Set();
      const visit = (n) => {
        for (const rd of n.repDataList || []) reps.add(rd.representation);
        for (const c of n.nodes || []) visit(c);
      };
      visit(s.root);
      const arrived = [];
      let triangles = 0;
      await client.stream(s.uuid, [...reps], (objects, bytes) => {
        const decoded = decodeRepresentations(bytes);
        assert.equal(decoded.length, objects.length);
        arrived.push(...objects.map((o) => o.uuid));
        for (const d of decoded) triangles += d.triangles;
      });
      assert.deepEqual(arrived.sort(), [...reps].sort());
      assert.ok(triangles > 0, `${s.uuid}: ${triangles} triangles`);
    }
  });

  test('npm packs the built folder, and the type declarations check the documented use', () => {
    const out = execFileSync('npm', ['pack', '--dry-run', '--json'], { cwd: packageDir, encoding: 'utf8' });
    const [packed] = JSON.parse(out);
    assert.equal(packed.name, 'vyr-viewer');
    assert.deepEqual(packed.files.map((f) => f.path).sort(),
      ['README.md', 'client.d.ts', 'client.js', 'package.json', 'vyr-viewer.d.ts', 'vyr-viewer.js', 'worker.js']);

    const dir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'vyr-types-'));
    try {
      writeFileSync(join(dir, 'tsconfig.json'), JSON.stringify({
        compilerOptions: {
          strict: true, noEmit: true, target: 'es2022', module: 'es2022', moduleResolution: 'bundler',
          lib: ['es2022', 'dom'], types: [], paths: { 'vyr-viewer': [join(packageDir, 'vyr-viewer.d.ts')],
            'vyr-viewer/client': [join(packageDir, 'client.d.ts')] },
        },
        files: ['use.ts'],
      }));
      writeFileSync(join(dir, 'use.ts'), `
        import type { VyrViewerElement } from 'vyr-viewer';
        import { ViewerClient, decodeRepresentations } from 'vyr-viewer/client';
        const viewer: VyrViewerElement = document.querySelector('vyr-viewer')!;
        viewer.addEventListener('ready', (e) => console.log(e.detail.workspace));
        viewer.workspace = '00000000-0000-4000-8000-00000000d3e0';
        viewer.fit();
        const link: string = viewer.shareLink();
        async function run(): Promise<number> {
          const status: number = await viewer.appendModels(['local://part.step']);
          const client = new ViewerClient('http://localhost:8081/wrpc');
          await client.connect();
          const init = await client.initWorkspace('');
          const models = await client.modelStructure(init.models, init.workspace);
          await client.stream(models[0].uuid, [], (objects, bytes) => {
            for (const rep of decodeRepresentations(bytes)) console.log(rep.faces.indices.length, objects.length);
          });
          return status + link.length + (viewer.stats?.triangles ?? 0);
        }
        run();
      `);
      const tsc = join(sourceDir, 'web', 'node_modules', 'typescript', 'bin', 'tsc');
      const good = spawnSync(process.execPath, [tsc, '-p', dir], { encoding: 'utf8' });
      assert.equal(good.status, 0, good.stdout + good.stderr);
      writeFileSync(join(dir, 'use.ts'), `
        import type { VyrViewerElement } from 'vyr-viewer';
        const viewer: VyrViewerElement = document.querySelector('vyr-viewer')!;
        viewer.appendModels('local://part.step');
      `);
      const bad = spawnSync(process.execPath, [tsc, '-p', dir], { encoding: 'utf8' });
      assert.notEqual(bad.status, 0, 'a string where a list of URLs belongs is refused');
      assert.match(bad.stdout, /string\[\]/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
