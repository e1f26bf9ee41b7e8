// The page's still images: the sizes and forms the page and the shell's asset
// table rely on, read back by ImageMagick's identify (not by our own parser).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { UI_DIR } from './lib/rig.mjs';

function identify(file) {
  const out = execFileSync(
    'identify',
    ['-format', '%m|%w|%h|%z|%[channels]|%[type]|%[interlace]|%A\\n', path.join(UI_DIR, file)],
    { encoding: 'utf8' }
  );
  const [format, w, h, depth, channels, type, interlace, alpha] = out.trim().split('\n')[0].split('|');
  return { format, w: +w, h: +h, depth: +depth, channels, type, interlace, alpha };
}

test('the backdrop still is a 2000 x 1118 progressive JPEG', () => {
  const i = identify('realm-static-dusk.jpg');
  assert.equal(i.format, 'JPEG');
  assert.deepEqual([i.w, i.h], [2000, 1118]);
  assert.equal(i.depth, 8);
  // ImageMagick names a progressive JPEG's interlace "JPEG" (or "Plane" on
  // older builds); a baseline one reads "None".
  assert.match(i.interlace, /^(JPEG|Plane)$/, `interlace ${i.interlace}`);
  assert.match(i.channels, /^srgb$/i);
});

const WALKTHROUGH = [
  ['source_target.png', 772, 88],
  ['quick_actions.png', 130, 260],
  ['quick_actions_recommended.png', 130, 260],
  ['session_menu.png', 172, 336],
  ['session_file.png', 636, 66],
  ['counter.png', 558, 43],
];

test('each walkthrough image is an 8-bit RGB PNG without alpha at its listed size', () => {
  for (const [name, w, h] of WALKTHROUGH) {
    const i = identify(path.join('quill_tutorial', name));
    assert.equal(i.format, 'PNG', name);
    assert.deepEqual([i.w, i.h], [w, h], name);
    assert.equal(i.depth, 8, name);
    assert.equal(i.channels.toLowerCase(), 'srgb', `${name}: channels ${i.channels}`);
    assert.equal(i.type, 'TrueColor', `${name}: type ${i.type}`);
    assert.match(i.alpha, /^(False|Undefined)$/, `${name}: alpha ${i.alpha}`);
  }
});

test('the PNG files carry colour type 2 (RGB), bit depth 8, no tRNS chunk', async () => {
  // identify reports what it decodes; the header is what a web view reads.
  const fs = await import('node:fs');
  for (const [name] of WALKTHROUGH) {
    const b = fs.readFileSync(path.join(UI_DIR, 'quill_tutorial', name));
    assert.equal(b.toString('latin1', 12, 16), 'IHDR', name);
    assert.equal(b[24], 8, `${name}: bit depth`);
    assert.equal(b[25], 2, `${name}: colour type`);
    assert.equal(b.indexOf('tRNS'), -1, `${name}: transparency chunk`);
  }
});
