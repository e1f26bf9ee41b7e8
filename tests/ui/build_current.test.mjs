// ui/index.html and ui/bridge.js are joined from ui/src by
// scripts/build_ui.mjs; the committed files must be what the sources give.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { buildPage, buildBridge } from '../../scripts/build_ui.mjs';

const ui = (name) => readFileSync(fileURLToPath(new URL(`../../ui/${name}`, import.meta.url)), 'utf8');

test('joined page files match their sources (run node scripts/build_ui.mjs)', () => {
  assert.ok(ui('index.html') === buildPage(), 'ui/index.html is stale');
  assert.ok(ui('bridge.js') === buildBridge(), 'ui/bridge.js is stale');
});
