// Builds the viewer into <out>, a folder the service serves at /viewer/ and `npm pack` can pack:
// index.html (the page, src/boot.js in its head), vyr-viewer.js (the <vyr-viewer> element, its styles inside), worker.js
// (its geometry worker), client.js (the RPC client and geometry decoder alone), their type
// declarations, package.json and README.md. Bundled by esbuild from src/ with three.js and
// protobufjs from node_modules and the RPC messages' descriptor read from the .proto files.
//   node viewer/build.mjs <out directory> <proto directory>
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { loadDescriptor } from './protocol.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [out, protoDir] = process.argv.slice(2);
if (!out || !protoDir) {
  console.error('usage: node viewer/build.mjs <out directory> <proto directory>');
  process.exit(2);
}
const esbuild = createRequire(import.meta.url)('esbuild');
const descriptor = JSON.stringify(loadDescriptor(protoDir));
const protocolModule = {
  name: 'vyr-protocol',
  setup(build) {
    build.onResolve({ filter: /^vyr-protocol$/ }, () => ({ path: 'vyr-protocol', namespace: 'vyr' }));
    build.onLoad({ filter: /.*/, namespace: 'vyr' }, () => ({ contents: descriptor, loader: 'json' }));
  },
};

mkdirSync(out, { recursive: true });
const common = {
  bundle: true, minify: true, format: 'esm', target: ['chrome110', 'firefox115', 'safari16'],
  legalComments: 'none', logLevel: 'warning', plugins: [protocolModule], loader: { '.css': 'text' },
};
// The element starts the worker beside its script (or through importScripts): a classic script.
await esbuild.build({ ...common, format: 'iife', entryPoints: [join(here, 'src', 'worker.js')], outfile: join(out, 'worker.js') });
await esbuild.build({ ...common, entryPoints: [join(here, 'src', 'element.js')], outfile: join(out, 'vyr-viewer.js') });
await esbuild.build({ ...common, entryPoints: [join(here, 'src', 'client.js')], outfile: join(out, 'client.js') });
// The page's first lines (src/boot.js) go into its <head>: no request waits for them.
const boot = await esbuild.build({ ...common, format: 'iife', entryPoints: [join(here, 'src', 'boot.js')], write: false });
const page = readFileSync(join(here, 'index.html'), 'utf8');
if (!page.includes('<script>/*boot*/</script>')) throw new Error('index.html has no place for the boot script');
writeFileSync(join(out, 'index.html'), page.replace('<script>/*boot*/</script>', () => `<script>${boot.outputFiles[0].text.trim()}</script>`));
for (const name of ['package.json', 'vyr-viewer.d.ts', 'client.d.ts']) copyFileSync(join(here, 'package', name), join(out, name));
copyFileSync(join(here, '..', '..', 'docs', 'embedding.md'), join(out, 'README.md'));
