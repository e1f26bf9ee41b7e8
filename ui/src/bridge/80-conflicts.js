// The kept-files card: customised files an update left alone, and the way to
// take the updates after all. It acts only on the gate (and translation era)
// it was shown for.

bx.showConflicts = showConflicts;
bx.hideConflicts = hideConflicts;

var CF_MAX_ROWS = 300;
var cfCtx = null;

var cfStyle = document.createElement('style');
cfStyle.textContent = [
  '.cf-pop{position:fixed;right:16px;bottom:46px;width:600px;max-width:calc(100vw - 32px);box-sizing:border-box;display:none;',
  'background:linear-gradient(rgba(20,26,34,.99),rgba(16,20,26,.99));border:1px solid rgba(var(--blue),.28);border-radius:10px;',
  'padding:22px 24px 20px;box-shadow:0 24px 60px rgba(0,0,0,.55);color:var(--frost);font-family:var(--f-sans)}',
  'body.minimal-light .cf-pop{background:#fff}',
  '.cf-pop.show{display:block}',
  '.cf-head{display:flex;align-items:center;gap:11px}',
  '.cf-pip{width:9px;height:9px;border-radius:50%;background:var(--ok);box-shadow:0 0 0 3px color-mix(in srgb,var(--ok) 22%,transparent)}',
  '.cf-title{font-family:var(--f-display);font-weight:600;font-size:15px;letter-spacing:.06em}',
  '.cf-cnt{margin-left:auto;font-family:var(--f-mono);font-size:11px;color:var(--dim);border:1px solid var(--line);border-radius:999px;padding:2px 10px}',
  '.cf-sub{font-size:12.5px;color:var(--dim);line-height:1.6;margin:10px 0 12px}',
  '.cf-sub b{color:var(--frost);font-weight:600}',
  '.cf-sub code{font-family:var(--f-mono);font-size:11.5px;color:var(--portal)}',
  '.cf-list{border:1px solid var(--line);border-radius:7px;background:rgba(0,0,0,.16);max-height:230px;overflow-y:auto}',
  '.cf-list::-webkit-scrollbar{width:9px}',
  '.cf-row{display:flex;gap:10px;padding:8px 13px;border-top:1px solid var(--line)}',
  '.cf-row:first-child{border-top:0}',
  '.cf-row .mk{color:var(--ok);font-family:var(--f-mono)}',
  '.cf-row .p{font-family:var(--f-mono);font-size:12px;line-height:1.5;word-break:break-all;color:var(--frost)}',
  '.cf-row .p .dir{color:var(--faint)}',
  '.cf-foot{display:flex;align-items:center;gap:10px;margin-top:16px}',
  '.cf-hint{font-size:11px;color:var(--faint);max-width:270px;margin-right:auto}',
  '.cf-foot button{flex:none;white-space:nowrap;font-family:var(--f-mono);font-size:11px;letter-spacing:.1em;text-indent:0;border-radius:5px;padding:11px 18px;cursor:pointer;background:transparent}',
  '.cf-keep{color:var(--frost);border:1px solid var(--faint)}',
  '.cf-keep:hover{border-color:var(--dim)}',
  '.cf-take{color:var(--portal);border:1px solid rgba(var(--blue),.5);background:color-mix(in srgb,var(--portal) 8%,transparent)!important}',
  '.cf-take:hover{background:color-mix(in srgb,var(--portal) 16%,transparent)!important}',
].join('\n');
document.head.appendChild(cfStyle);

var cfPop = document.createElement('div');
cfPop.className = 'cf-pop';
cfPop.setAttribute('role', 'status');
document.body.appendChild(cfPop);

function cfPathHTML(path) {
  var p = String(path);
  var cut = p.lastIndexOf('/');
  if (cut < 0) return bx.escText(p);
  return '<span class="dir">' + bx.escText(p.slice(0, cut + 1)) + '</span>' + bx.escText(p.slice(cut + 1));
}

function showConflicts(product, files) {
  var n = files.length;
  var one = n === 1;
  var rows = files.slice(0, CF_MAX_ROWS).map(function (f) {
    return '<div class="cf-row"><span class="mk">›</span><span class="p">' + cfPathHTML(f) + '</span></div>';
  }).join('');
  if (n > CF_MAX_ROWS) rows += '<div class="cf-row more"><span class="mk">…</span><span class="p">and ' + (n - CF_MAX_ROWS) + ' more</span></div>';
  var sub = one
    ? 'A file you\'d customized also changed in the update, so we <b>kept your version</b>. Choose <b>Take the updates</b> to overwrite it with the new version (your copy is saved as <code>.bak</code> first).'
    : 'Files you\'d customized also changed in the update, so we <b>kept your versions</b>. Choose <b>Take the updates</b> to overwrite them with the new versions (your copies are saved as <code>.bak</code> first).';
  cfPop.innerHTML = '<div class="cf-head"><span class="cf-pip"></span><span class="cf-title">Your edits were kept</span>' +
    '<span class="cf-cnt">' + n + (one ? ' file' : ' files') + '</span></div>' +
    '<div class="cf-sub">' + sub + '</div><div class="cf-list">' + rows + '</div>' +
    '<div class="cf-foot"><span class="cf-hint">Keeping is safe: nothing you edited is lost either way.</span>' +
    '<button type="button" class="cf-keep">KEEP MINE</button><button type="button" class="cf-take">TAKE THE UPDATES</button></div>';
  cfCtx = { product: product, n: n, gate: bx.activeGateId, lang: qx.state.selected.lang };
  cfPop.classList.add('show');
}

function hideConflicts() { cfPop.classList.remove('show'); }

cfPop.addEventListener('click', function (e) {
  if (e.target.closest('.cf-keep')) { bx.hideConflicts(); return; }
  if (!e.target.closest('.cf-take') || !cfCtx) return;
  bx.hideConflicts();
  var c = cfCtx;
  var isLang = String(c.product).indexOf('translation') === 0;
  if (c.gate !== bx.activeGateId || (isLang && c.lang !== qx.state.selected.lang)) {
    bx.logLine('take-the-updates cancelled: the gate or era changed since those conflicts were shown');
    return;
  }
  bx.logLine('taking updates for ' + c.n + ' customized file' + (c.n === 1 ? '' : 's') + ' · your versions saved as .bak');
  if (isLang) {
    bx.langInstall(true);
  } else {
    bx.startSync(c.product, true);
  }
});
