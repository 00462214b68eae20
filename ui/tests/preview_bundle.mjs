// The production bundle (the one the window shell embeds, KORVEL_UI_DIST)
// carries none of the preview back end's sample data; the preview build the
// browser suites run (KORVEL_UI_PREVIEW_DIST) carries it, which shows that
// the search finds it where it is.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const SRC = fileURLToPath(new URL('../src/', import.meta.url));
const PREVIEW = join(SRC, 'bridge', 'preview.ts');

function files(folder, pattern) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return files(path, pattern);
    return pattern.test(name) ? [path] : [];
  });
}

/**
 * The plain single-quoted texts of preview.ts that no other source of the
 * interface holds (XML namespaces, which React itself carries, aside).
 */
function previewMarkers() {
  const others = files(SRC, /\.(ts|tsx|css)$/)
    .filter((path) => path !== PREVIEW)
    .map((path) => readFileSync(path, 'utf8'))
    .join('\n');
  const texts = [...readFileSync(PREVIEW, 'utf8').matchAll(/'([^'\\\n]{12,})'/g)].map((m) => m[1]);
  return [...new Set(texts)].filter(
    (text) => /\w{4}/.test(text) && !text.startsWith('http://www.w3.org/') && !others.includes(text),
  );
}

function bundleText(dist) {
  assert.ok(dist, 'the folder of the built interface is not named');
  return files(dist, /./)
    .map((path) => `${relative(dist, path)}\n${readFileSync(path, 'latin1')}`)
    .join('\n');
}

const markers = previewMarkers();

test('preview.ts has texts of its own to look for', () => {
  assert.ok(markers.length >= 20, `only ${markers.length} texts: ${markers.join(', ')}`);
});

test('the production bundle holds no text of the preview back end', () => {
  const bundle = bundleText(process.env.KORVEL_UI_DIST);
  assert.deepEqual(markers.filter((text) => bundle.includes(text)), []);
});

test('the preview bundle holds the preview back end', () => {
  const bundle = bundleText(process.env.KORVEL_UI_PREVIEW_DIST);
  const found = markers.filter((text) => bundle.includes(text));
  assert.ok(found.length >= markers.length / 2, `only ${found.length} of ${markers.length} texts found`);
});
