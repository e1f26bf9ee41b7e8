// The page's confirmation dialog: one overlay, filled on each call. A second
// call while one is open replaces it, and the first one's callbacks are never
// called.

var eraStyle = document.createElement('style');
eraStyle.textContent = [
  '.era-bg{position:fixed;inset:0;display:none;align-items:center;justify-content:center;background:rgba(4,6,9,.66)}',
  '.era-bg.show{display:flex}',
  '.era-modal{width:410px;max-width:calc(100vw - 40px);box-sizing:border-box;background:var(--slate);',
  'border:1px solid color-mix(in srgb,var(--portal) 32%,transparent);border-radius:8px;padding:22px 22px 20px;',
  'color:var(--frost);font-family:var(--f-sans);box-shadow:0 22px 56px rgba(0,0,0,.6)}',
  '.era-modal h3{margin:0 0 12px;font-family:var(--f-display);font-weight:600;font-size:14px;letter-spacing:.1em}',
  '.era-modal p{margin:0 0 10px;font-size:12px;line-height:1.65;color:var(--dim)}',
  '.era-modal p b{color:var(--frost);font-weight:600}',
  '.era-modal code{font-family:var(--f-mono);font-size:11px;color:var(--portal)}',
  '.era-modal .m-btns{display:flex;gap:10px;margin-top:18px}',
  '.era-modal .m-btns button{flex:1 1 0;font-family:var(--f-mono);font-size:10.5px;letter-spacing:.14em;text-indent:0;',
  'border-radius:4px;padding:10px 0;cursor:pointer;background:transparent;color:var(--dim);border:1px solid var(--line)}',
  '.era-modal .m-btns .e-cancel:hover{color:var(--frost);border-color:var(--faint)}',
  '.era-modal .m-btns .e-ok{color:var(--portal);border-color:color-mix(in srgb,var(--portal) 50%,transparent);',
  'background:color-mix(in srgb,var(--portal) 9%,transparent)}',
  '.era-modal .m-btns .e-ok:hover{background:color-mix(in srgb,var(--portal) 17%,transparent)}',
].join('\n');
document.head.appendChild(eraStyle);

var eraBg = document.createElement('div');
eraBg.className = 'era-bg';
document.body.appendChild(eraBg);

function confirmModal(o) {
  o = o || {};
  var body = o.bodyHtml != null ? String(o.bodyHtml) : '<p>' + esc(o.body) + '</p>';
  eraBg.innerHTML = '<div class="era-modal" role="dialog" aria-modal="true"><h3>' + esc(o.title) + '</h3>' + body +
    '<div class="m-btns"><button type="button" class="e-cancel">CANCEL</button>' +
    '<button type="button" class="e-ok">' + esc(o.ok) + '</button></div></div>';
  var close = function (fn) {
    eraBg.classList.remove('show');
    eraBg.onclick = null;
    if (typeof fn === 'function') fn();
  };
  eraBg.querySelector('.e-cancel').addEventListener('click', function () { close(o.onCancel); });
  eraBg.querySelector('.e-ok').addEventListener('click', function () { close(o.onOk); });
  eraBg.onclick = function (e) { if (e.target === eraBg) close(o.onCancel); };
  eraBg.classList.add('show');
}
