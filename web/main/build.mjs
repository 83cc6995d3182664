// Builds the main application into a folder of the program's pages:
//   node build.mjs <out folder>
// writes <out>/index.html and <out>/assets/ (module script and style sheet,
// named by their content hash). Nothing is loaded from the network at run
// time: every import is bundled.
import { build } from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs <out folder>');
  process.exit(2);
}

const assets = path.join(out, 'assets');
await rm(assets, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

const result = await build({
  entryPoints: { index: path.join(here, 'src/main.js') },
  bundle: true,
  format: 'esm',
  target: ['es2022'],
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  entryNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  outdir: assets,
  metafile: true,
  // The fonts are files of the pages' folder, not part of the bundle.
  external: ['/fonts/*'],
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => path.relative(assets, p));
const scripts = outputs.filter((p) => p.endsWith('.js'));
const styles = outputs.filter((p) => p.endsWith('.css'));

let html = await readFile(path.join(here, 'index.html'), 'utf8');
html = html.replace('<!-- build: styles -->',
  styles.map((s) => `<link rel="stylesheet" href="/assets/${s}">`).join('\n  '));
html = html.replace('<!-- build: scripts -->',
  scripts.map((s) => `<script type="module" src="/assets/${s}"></script>`).join('\n  '));
await writeFile(path.join(out, 'index.html'), html);
