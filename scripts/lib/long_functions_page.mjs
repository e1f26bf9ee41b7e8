// Lists the page's functions longer than a limit, longest first:
// "lines file:line name". The sources are read by a real JavaScript parser
// (acorn, from tests/ui's packages), so strings, template literals and regular
// expressions never confuse the count.
//   node scripts/lib/long_functions_page.mjs LIMIT FILE...
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(fileURLToPath(new URL('../../tests/ui/package.json', import.meta.url)));
const acorn = require('acorn');
const walk = require('acorn-walk');

const [limitText, ...files] = process.argv.slice(2);
const limit = Number(limitText);
const found = [];
let unreadable = 0;
for (const file of files) {
  let tree;
  try {
    tree = acorn.parse(readFileSync(file, 'utf8'), {
      ecmaVersion: 'latest', sourceType: 'script', locations: true, allowReturnOutsideFunction: true,
    });
  } catch (error) {
    console.log(`unreadable ${file}: ${error.message}`);
    unreadable += 1;
    continue;
  }
  walk.full(tree, (node, _state, type) => {
    if (!/Function/.test(type)) return;
    const lines = node.loc.end.line - node.loc.start.line + 1;
    if (lines > limit) found.push({ lines, where: `${file}:${node.loc.start.line}`, name: node.id?.name ?? '(anonymous)' });
  });
}
found.sort((a, b) => b.lines - a.lines);
for (const { lines, where, name } of found) console.log(`${String(lines).padStart(4)} ${where} ${name}`);
process.exit(unreadable ? 2 : 0);
