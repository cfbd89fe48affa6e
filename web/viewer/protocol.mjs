// The JSON descriptor of the RPC messages, read from proto/*.proto with protobufjs. The page's
// build embeds it; tests under Node use it directly.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const protobuf = require('protobufjs');

export function loadDescriptor(protoDir) {
  const files = readdirSync(protoDir).filter((f) => f.endsWith('.proto')).sort().map((f) => join(protoDir, f));
  const root = new protobuf.Root();
  root.resolvePath = (origin, target) => join(protoDir, target.replace(/^.*\//, ''));
  root.loadSync(files, { keepCase: true });
  return root.toJSON();
}
