// Builds the viewer page into <out>: index.html, viewer.css, and the scripts viewer.js (the
// page) and worker.js (the geometry worker), bundled by esbuild from src/ with three.js and
// protobufjs from node_modules and the RPC messages' descriptor read from the .proto files.
//   node viewer/build.mjs <out directory> <proto directory>
import { copyFileSync, mkdirSync } from 'node:fs';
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
  legalComments: 'none', logLevel: 'warning', plugins: [protocolModule],
};
// The page starts the worker as new URL('./worker.js', import.meta.url): a classic script.
await esbuild.build({ ...common, format: 'iife', entryPoints: [join(here, 'src', 'worker.js')], outfile: join(out, 'worker.js') });
await esbuild.build({ ...common, entryPoints: [join(here, 'src', 'main.js')], outfile: join(out, 'viewer.js') });
copyFileSync(join(here, 'index.html'), join(out, 'index.html'));
copyFileSync(join(here, 'viewer.css'), join(out, 'viewer.css'));
