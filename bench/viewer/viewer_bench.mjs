// The viewer page in headless Chromium (software WebGL) on loopback, against a Release
// `vyrservice run`:
//   - the largest sample STEP (cached): time from navigation to the first triangle drawn and to
//     the whole model, frames per second while orbiting, the page's JavaScript heap;
//   - a peer measured in the same run: a glTF sample (2CylinderEngine.glb) drawn by three.js'
//     own GLTFLoader from a plain static server, against the viewer drawing the cache the
//     service built from that same file.
// Rounds alternate the two sides; medians are reported.
//   VYR_BUILD_DIR=build/release VYR_SOURCE_DIR=. node bench/viewer/viewer_bench.mjs [rounds]
// With VYR_VIEWER_BASELINE=<folder of another build of the page (node web/viewer/build.mjs)>,
// each round also opens the largest sample with that folder's files served in place of the
// built-in ones, in alternating order: two builds of the page compared in one run (this build's
// files are then served from <build>/web/viewer the same way).
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { Service, buildDir, sample, sourceDir, webRequire } from '../../tests/viewer/service.mjs';
import { haveBrowser, launch, openViewer, settled } from '../../tests/viewer/browser.mjs';

if (!haveBrowser()) {
  console.log('no Chromium at /usr/bin/chromium');
  process.exit(77);
}
const rounds = Number(process.argv[2] || 3);
const baselineDir = process.env.VYR_VIEWER_BASELINE || '';

// Serves the page's own files from `dir` instead of the service's: the page and every file of
// the folder (an older page may name files the service no longer serves).
async function serveFrom(page, dir) {
  const types = { html: 'text/html', css: 'text/css', js: 'text/javascript' };
  await page.route(/\/viewer\/[^/?]*(\?.*)?$/, (route) => {
    const path = new URL(route.request().url()).pathname;
    const name = path.endsWith('/') ? 'index.html' : path.slice(path.lastIndexOf('/') + 1);
    if (!existsSync(join(dir, name))) return route.continue();
    route.fulfill({ status: 200, contentType: types[name.split('.').pop()], body: readFileSync(join(dir, name)) });
  });
}
const ORBIT_MS = 4000;
const largest = 'Molex_SlimStack_54722-0804_2x40_P0.50mm_Vertical.step';
const glb = '2CylinderEngine.glb';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Turns the camera once around the view's up axis through the target, drawing every frame;
// answers frames per second. `handle` names the page's camera, target and draw function.
async function orbit(page, handle) {
  return page.evaluate(async ([h, ms]) => {
    const v = h === 'viewer' ? window.vyrViewer.view : window.peer;
    const camera = v.camera;
    const target = h === 'viewer' ? v.controls.target : v.target;
    const up = camera.up;
    const offset = [camera.position.x - target.x, camera.position.y - target.y, camera.position.z - target.z];
    if (h === 'viewer') v.setInteracting(true);  // as the orbit controls do while dragging
    const start = performance.now();
    let frames = 0;
    await new Promise((resolve) => {
      const step = (now) => {
        const a = ((now - start) / ms) * 2 * Math.PI;
        // Rodrigues' rotation of the offset about the up axis.
        const [ux, uy, uz] = [up.x, up.y, up.z];
        const [x, y, z] = offset;
        const c = Math.cos(a);
        const s = Math.sin(a);
        const dot = ux * x + uy * y + uz * z;
        const rx = x * c + (uy * z - uz * y) * s + ux * dot * (1 - c);
        const ry = y * c + (uz * x - ux * z) * s + uy * dot * (1 - c);
        const rz = z * c + (ux * y - uy * x) * s + uz * dot * (1 - c);
        camera.position.set(target.x + rx, target.y + ry, target.z + rz);
        camera.lookAt(target.x, target.y, target.z);
        v.render();
        frames++;
        if (now - start < ms) requestAnimationFrame(step); else resolve();
      };
      requestAnimationFrame(step);
    });
    const fps = (frames * 1000) / (performance.now() - start);
    if (h === 'viewer') v.setInteracting(false);
    return fps;
  }, [handle, ORBIT_MS]);
}

async function heap(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize / 1048576;
}

// The peer page: three.js' GLTFLoader, the same renderer settings and lights as the viewer.
async function buildPeer(dir) {
  const esbuild = webRequire('esbuild');
  const entry = join(dir, 'peer-src.js');
  writeFileSync(entry, `
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
const canvas = document.getElementById('view');
const renderer = new THREE.WebGLRenderer({ canvas, antialias: true });
renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
renderer.setSize(innerWidth, innerHeight, false);
const scene = new THREE.Scene();
scene.background = new THREE.Color(0xeef1f5);
const camera = new THREE.PerspectiveCamera(40, innerWidth / innerHeight, 0.01, 1000);
scene.add(camera);
scene.add(new THREE.HemisphereLight(0xffffff, 0x9aa0aa, 2.3));
const key = new THREE.DirectionalLight(0xffffff, 1.6);
key.position.set(0.5, 1, 1.5);
camera.add(key);
const target = new THREE.Vector3();
const render = () => renderer.render(scene, camera);
window.peer = { camera, target, render, triangles: 0 };
new GLTFLoader().load('${glb}', (gltf) => {
  scene.add(gltf.scene);
  const box = new THREE.Box3().setFromObject(gltf.scene);
  box.getCenter(target);
  const r = box.getSize(new THREE.Vector3()).length() / 2;
  const d = r / Math.tan(THREE.MathUtils.degToRad(20)) * 1.05;
  camera.position.copy(target).add(new THREE.Vector3(1, 0.8, 1).normalize().multiplyScalar(d));
  camera.near = Math.max(r / 200, d - r * 1.2);
  camera.far = d + r * 1.2;
  camera.updateProjectionMatrix();
  camera.lookAt(target);
  render();
  window.peer.triangles = renderer.info.render.triangles;
  window.peer.drawnMs = performance.now();
});
`);
  await esbuild.build({ entryPoints: [entry], bundle: true, minify: true, format: 'esm', outfile: join(dir, 'peer.js'),
    absWorkingDir: join(sourceDir, 'web'), nodePaths: [join(sourceDir, 'web', 'node_modules')], logLevel: 'warning' });
  writeFileSync(join(dir, 'index.html'), '<!doctype html><html><head><link rel="icon" href="data:,"><style>html,body{margin:0;height:100%}' +
    'canvas{display:block;width:100vw;height:100vh}</style></head><body><canvas id="view"></canvas>' +
    '<script type="module" src="peer.js"></script></body></html>');
  writeFileSync(join(dir, glb), readFileSync(sample('gltf', glb)));
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.glb': 'model/gltf-binary' };
  const server = createServer((req, res) => {
    const name = req.url === '/' ? 'index.html' : req.url.slice(1).split('?')[0];
    try {
      const body = readFileSync(join(dir, name.replace(/[^A-Za-z0-9._-]/g, '')));
      res.writeHead(200, { 'content-type': types[name.slice(name.lastIndexOf('.'))] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

const service = new Service({
  name: 'viewer-bench',
  models: { [largest]: sample('step', largest), [glb]: sample('gltf', glb) },
});
const peerDir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'vyr-viewer-peer-'));
const size = { width: 1280, height: 800 };
let browser;
let peerServer;
try {
  await service.start();
  const buildStart = Date.now();
  await Promise.all([service.cache(largest), service.cache(glb)]);
  console.log(`caches built in ${Date.now() - buildStart} ms (not measured below)`);
  const workspaces = {};
  for (const f of [largest, glb]) {
    workspaces[f] = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    await service.rest('POST', `/v1/sessions/workspaces/${workspaces[f]}/models`, { models: [`local://${f}`] });
  }
  peerServer = await buildPeer(peerDir);
  const peerOrigin = `http://127.0.0.1:${peerServer.address().port}`;
  // A page whose files the test serves has no address of its own: Chromium would refuse its
  // requests to the loopback RPC port. Both builds of the page run in this one browser.
  browser = await launch(baselineDir ? ['--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests'] : []);

  const loads = [loadavg()[0]];
  const big = { first: [], whole: [], fps: [], heap: [], triangles: 0, bytes: 0, afterLoad: [], phases: [] };
  const baseline = { first: [], whole: [], fps: [] };
  const measureBaseline = async () => {
    const page = await openViewer(browser, service.origin, { workspace: workspaces[largest], size, prepare: (p) => serveFrom(p, baselineDir) });
    const s = await settled(page, 1);
    baseline.first.push(s.firstGeometryMs);
    baseline.whole.push(s.lastGeometryMs);
    baseline.fps.push(await orbit(page, 'viewer'));
    await page.close();
  };
  const ours = { whole: [], fps: [], heap: [], triangles: 0 };
  const peer = { whole: [], fps: [], heap: [], triangles: 0 };
  for (let round = 0; round < rounds; ++round) {
    if (baselineDir && round % 2 === 0) await measureBaseline();
    // The largest sample. Beside a baseline, this build's files are served the same way as its.
    const ownFiles = baselineDir ? { prepare: (p) => serveFrom(p, join(buildDir, 'web', 'viewer')) } : {};
    let page = await openViewer(browser, service.origin, { workspace: workspaces[largest], size, ...ownFiles });
    let s = await settled(page, 1);
    big.first.push(s.firstGeometryMs);
    big.whole.push(s.lastGeometryMs);
    // The same, from the page's load event; and where the time went.
    const phases = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const out = { 'load event': nav.loadEventStart, 'DOMContentLoaded': nav.domContentLoadedEventStart };
      for (const m of performance.getEntriesByType('mark')) out[m.name] = m.startTime;
      for (const [k, v] of Object.entries(window.vyrViewer.state.startTimes || {})) out[`worker ${k}`] = v;
      out['first triangle'] = window.vyrViewer.stats().firstGeometryMs;
      return out;
    });
    big.afterLoad.push(s.firstGeometryMs - phases['load event']);
    big.phases.push(phases);
    big.triangles = s.triangles;
    big.bytes = s.bytes;
    big.fps.push(await orbit(page, 'viewer'));
    big.heap.push(await heap(page));
    if (baselineDir && round % 2 === 1) await measureBaseline();
    if (round === 0) await page.screenshot({ path: join(buildDir, 'viewer-bench-largest.png') });
    await page.close();
    // The glTF sample: viewer and peer, in alternating order.
    const sides = [
      async () => {
        page = await openViewer(browser, service.origin, { workspace: workspaces[glb], size });
        s = await settled(page, 1);
        ours.whole.push(s.lastGeometryMs);
        ours.triangles = s.triangles;
        ours.fps.push(await orbit(page, 'viewer'));
        ours.heap.push(await heap(page));
        await page.close();
      },
      async () => {
        page = await browser.newPage({ viewport: size });
        await page.goto(peerOrigin + '/');
        await page.waitForFunction(() => window.peer && window.peer.drawnMs, null, { timeout: 180000 });
        const p = await page.evaluate(() => ({ drawnMs: window.peer.drawnMs, triangles: window.peer.triangles }));
        peer.whole.push(p.drawnMs);
        peer.triangles = p.triangles;
        peer.fps.push(await orbit(page, 'peer'));
        peer.heap.push(await heap(page));
        await page.close();
      },
    ];
    if (round % 2) sides.reverse();
    for (const side of sides) await side();
    loads.push(loadavg()[0]);
  }

  const f = (x, d = 0) => x.toFixed(d);
  console.log(`\n${largest}: ${big.triangles} triangles, ${(big.bytes / 1048576).toFixed(2)} MB streamed, ${rounds} rounds (medians)`);
  console.log(`  first triangle after navigation: ${f(median(big.first))} ms (runs: ${big.first.map((x) => f(x)).join(', ')})`);
  console.log(`  whole model after navigation:    ${f(median(big.whole))} ms (runs: ${big.whole.map((x) => f(x)).join(', ')})`);
  console.log(`  first triangle after load event: ${f(median(big.afterLoad))} ms (runs: ${big.afterLoad.map((x) => f(x)).join(', ')})`);
  console.log(`  orbiting:                        ${f(median(big.fps), 1)} fps (runs: ${big.fps.map((x) => f(x, 1)).join(', ')})`);
  console.log(`  page JavaScript heap:            ${f(median(big.heap), 1)} MiB`);
  if (baselineDir) {
    const ratio = (a, b) => (median(a) / median(b)).toFixed(3);
    const runs = (x, d = 0) => x.map((v) => f(v, d)).join(', ');
    console.log(`  the page of ${baselineDir} in the same rounds: first triangle ${f(median(baseline.first))} ms` +
      ` (runs: ${runs(baseline.first)}), whole model ${f(median(baseline.whole))} ms (runs: ${runs(baseline.whole)}),` +
      ` orbiting ${f(median(baseline.fps), 1)} fps (runs: ${runs(baseline.fps, 1)})`);
    console.log(`  this page / that page: first triangle ${ratio(big.first, baseline.first)}, whole model` +
      ` ${ratio(big.whole, baseline.whole)}, fps ${ratio(big.fps, baseline.fps)}`);
  }
  console.log('  where the time went (ms after navigation, medians):');
  const names = [...new Set(big.phases.flatMap((p) => Object.keys(p)))];
  const rows = names.map((n) => [n, median(big.phases.map((p) => p[n]).filter((v) => typeof v === 'number'))]).sort((a, b) => a[1] - b[1]);
  for (const [n, v] of rows) console.log(`    ${f(v).padStart(6)}  ${n}`);
  console.log(`  machine load (1-minute average) at the start and after each round: ${loads.map((x) => x.toFixed(1)).join(', ')}`);
  console.log(`\n${glb}: viewer ${ours.triangles} triangles (service cache), peer ${peer.triangles} triangles (GLTFLoader)`);
  console.log('| measure | GLTFLoader peer | viewer | ratio viewer / peer |');
  console.log('|---|---|---|---|');
  console.log(`| whole model after navigation | ${f(median(peer.whole))} ms | ${f(median(ours.whole))} ms | ${(median(ours.whole) / median(peer.whole)).toFixed(2)} |`);
  console.log(`| frames per second orbiting | ${f(median(peer.fps), 1)} | ${f(median(ours.fps), 1)} | ${(median(ours.fps) / median(peer.fps)).toFixed(2)} |`);
  console.log(`| page JavaScript heap | ${f(median(peer.heap), 1)} MiB | ${f(median(ours.heap), 1)} MiB | ${(median(ours.heap) / median(peer.heap)).toFixed(2)} |`);
} finally {
  if (browser) await browser.close();
  if (peerServer) peerServer.close();
  await service.stop();
  rmSync(peerDir, { recursive: true, force: true });
}
