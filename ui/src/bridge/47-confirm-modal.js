// The page's one generic confirmation: a title, a body and CANCEL beside a
// confirming button. A second call while one is open replaces it, and the
// replaced one's callbacks never run.

bx.confirmModal = confirmModal;

var eraBg = document.createElement('div');
eraBg.className = 'era-bg';
document.body.appendChild(eraBg);

// opts: {title, body, bodyHtml, ok, onOk, onCancel}. title, ok and body are
// plain text; bodyHtml is the page's own markup, used unchanged.
function confirmModal(opts) {
  opts = opts || {};
  var body = opts.bodyHtml != null ? String(opts.bodyHtml) : '<p>' + bx.escText(opts.body) + '</p>';
  eraBg.innerHTML = '<div class="era-modal" role="alertdialog" aria-modal="true"><h3>' + bx.escText(opts.title) + '</h3>' + body +
    '<div class="m-btns"><button type="button" class="e-cancel">CANCEL</button><button type="button" class="e-ok">' + bx.escText(opts.ok) + '</button></div></div>';
  eraBg.classList.add('show');
  function close(cb) {
    eraBg.classList.remove('show');
    eraBg.onclick = null;
    if (typeof cb === 'function') cb();
  }
  eraBg.onclick = function (e) {
    if (e.target === eraBg || e.target.closest('.e-cancel')) { close(opts.onCancel); return; }
    if (e.target.closest('.e-ok')) close(opts.onOk);
  };
}
