#!/usr/bin/env node
// Joins the page's sources under ui/src/ into the two files the shell serves:
// ui/index.html (style sheet, markup, pre-paint skin script, main script) and
// ui/bridge.js (one function that runs at once). No dependencies on purpose:
// the page ships without a bundler, and this keeps the joined files readable.
//
//   node scripts/build_ui.mjs          write ui/index.html and ui/bridge.js
//   node scripts/build_ui.mjs --check  exit 1 when either file is not current
import { readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const src = join(root, 'ui', 'src');

// Sections are joined in name order (NN-name.ext), so a later feature adds a
// file with its own number instead of editing a shared one.
function joinDir(dir, ext) {
  const full = join(src, dir);
  return readdirSync(full)
    .filter((f) => f.endsWith(ext))
    .sort()
    .map((f) => `/* ---- ${dir}/${f} ---- */\n` + readFileSync(join(full, f), 'utf8').replace(/\s+$/, '') + '\n')
    .join('\n');
}

function joinMarkup() {
  const full = join(src, 'markup');
  return readdirSync(full)
    .filter((f) => f.endsWith('.html'))
    .sort()
    .map((f) => readFileSync(join(full, f), 'utf8').replace(/\s+$/, '') + '\n')
    .join('');
}

export function buildPage() {
  const template = readFileSync(join(src, 'index.template.html'), 'utf8');
  const parts = {
    '/*@css*/': joinDir('css', '.css'),
    '/*@prepaint*/': readFileSync(join(src, 'prepaint.js'), 'utf8').replace(/\s+$/, ''),
    '<!--@markup-->': joinMarkup(),
    '/*@main*/': joinDir('main', '.js'),
  };
  let out = template;
  for (const [mark, text] of Object.entries(parts)) {
    if (!out.includes(mark)) throw new Error(`template lacks ${mark}`);
    out = out.split(mark).join(text);
  }
  return out;
}

export function buildBridge() {
  const head = readFileSync(join(src, 'bridge.head.js'), 'utf8').replace(/\s+$/, '');
  return head + '\n(function () {\n\'use strict\';\n\n' + joinDir('bridge', '.js') + '})();\n';
}

const outputs = [
  [join(root, 'ui', 'index.html'), buildPage],
  [join(root, 'ui', 'bridge.js'), buildBridge],
];

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const check = process.argv.includes('--check');
  let stale = 0;
  for (const [path, build] of outputs) {
    const text = build();
    if (check) {
      if (!existsSync(path) || readFileSync(path, 'utf8') !== text) {
        console.error(`${path} is not current: run node scripts/build_ui.mjs`);
        stale++;
      }
    } else {
      writeFileSync(path, text);
    }
  }
  process.exit(stale ? 1 : 0);
}
