// The page's link list (ui/src/bridge/25-links.js) against the native
// allow-list (QX_ALLOWED_URLS in CMakeLists.txt): open_url compares byte for
// byte, so a link on one side only is a dead click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const read = (rel) => readFileSync(fileURLToPath(new URL(`../../${rel}`, import.meta.url)), 'utf8');

function nativeAllowList() {
  const m = read('CMakeLists.txt').match(/set\(QX_ALLOWED_URLS "([^"]*)"/);
  assert.ok(m, 'CMakeLists.txt sets QX_ALLOWED_URLS');
  return m[1].split(';');
}

// The file fills in the bridge's private object `bx`.
function pageLinks() {
  const bx = {};
  vm.runInNewContext(read('ui/src/bridge/25-links.js'), { bx });
  return bx;
}

test('every link of the page is on the native allow-list, and every allowed address has a link', () => {
  const allowed = nativeAllowList();
  const { LINKS, FAQ_LINKS } = pageLinks();
  const used = [...Object.entries(LINKS), ...Object.entries(FAQ_LINKS)];
  for (const [key, url] of used) assert.ok(allowed.includes(url), `${key}: ${url} is not on the allow-list`);
  assert.deepEqual([...new Set(used.map(([, url]) => url))].sort(), [...allowed].sort());
});
