// Builds the API documentation page into <out>: the page, its script, and Swagger UI's script
// and styles from node_modules. The page's title is the OpenAPI document's title.
//   node docs/build.mjs <out directory> <OpenAPI document>
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [out, documentPath] = process.argv.slice(2);
if (!out || !documentPath) {
  console.error('usage: node docs/build.mjs <out directory> <OpenAPI document>');
  process.exit(2);
}
const dist = join(here, '..', 'node_modules', 'swagger-ui-dist');
const title = JSON.parse(readFileSync(documentPath, 'utf8')).info.title;
const escape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

mkdirSync(out, { recursive: true });
writeFileSync(join(out, 'index.html'), readFileSync(join(here, 'index.html'), 'utf8').replace('@TITLE@', escape(title)));
copyFileSync(join(here, 'docs.js'), join(out, 'docs.js'));
// The bundle's trailing source-map comment would make browsers ask for a file we do not serve.
const bundle = readFileSync(join(dist, 'swagger-ui-bundle.js'), 'utf8').replace(/\/\/# sourceMappingURL=\S+\s*$/, '\n');
writeFileSync(join(out, 'swagger-ui-bundle.js'), bundle);
const css = readFileSync(join(dist, 'swagger-ui.css'), 'utf8').replace(/\/\*# sourceMappingURL=[^*]*\*\/\s*$/, '\n');
writeFileSync(join(out, 'swagger-ui.css'), css);
