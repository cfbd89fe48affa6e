// Takes the README's picture of the viewer (docs/viewer.png): the as1-oc-214.stp sample
// (cached) in headless Chromium, its rod picked with a click, once the view has been smoothed.
//   VYR_BUILD_DIR=build/release VYR_SOURCE_DIR=. node bench/viewer/screenshot.mjs docs/viewer.png
import { Service, sample } from '../../tests/viewer/service.mjs';
import { haveBrowser, launch, openViewer } from '../../tests/viewer/browser.mjs';

if (!haveBrowser()) {
  console.log('no Chromium at /usr/bin/chromium');
  process.exit(77);
}
const out = process.argv[2] || 'viewer.png';
const file = 'as1-oc-214.stp';
const service = new Service({ name: 'viewer-shot', models: { [file]: sample('step', file) } });
let browser;
try {
  await service.start();
  await service.cache(file);
  const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
  await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: [`local://${file}`] });
  browser = await launch();
  // A first page warms the browser (its GPU process starts with the first WebGL context).
  await (await openViewer(browser, service.origin, { workspace: ws, models: 1 })).close();
  const page = await openViewer(browser, service.origin, { workspace: ws, models: 1, size: { width: 1280, height: 760 } });
  const point = await page.evaluate(() => {
    const [model] = window.vyrViewer.state.models.values();
    const rod = [...model.names].find(([, name]) => name === 'rod');
    return rod ? window.vyrViewer.pointOn(model.uuid, rod[0]) : null;
  });
  if (!point) throw new Error('no rod to pick');
  await page.mouse.click(point.x, point.y);
  await page.waitForFunction(() => document.body.dataset.selectedName === 'rod' && document.querySelectorAll('#attributes dt').length > 0);
  await page.waitForFunction(() => window.vyrViewer.view.smoothed);
  await page.screenshot({ path: out });
  const stats = await page.evaluate(() => window.vyrViewer.stats());
  console.log(`${out}: first geometry ${Math.round(stats.firstGeometryMs)} ms, all ${Math.round(stats.lastGeometryMs)} ms`);
} finally {
  if (browser) await browser.close();
  await service.stop();
}
