// Step badges, painted after every render next to the skins' painters.

bx.applyStepBadges = applyStepBadges;

function tabDone(ch) { return qx.state.tabState[ch] === 'uptodate' || qx.state.tabState[ch] === 'complete'; }
function finished(st) {
  try { return !!(st && st.installed && !st.update && st.phase === 'idle'); } catch (e) { return false; }
}

// The step each chip stands for: done (and current), the one to do next, or
// still ahead. The guided path walks gate, client, translation only.
function stepStates() {
  var langSt = null, quillSt = null;
  try { langSt = typeof bx.lang === 'object' ? bx.lang : null; } catch (e) { langSt = null; }
  try { quillSt = typeof bx.quill === 'object' ? bx.quill : null; } catch (e) { quillSt = null; }
  var done = { client: tabDone('client'), lang: finished(langSt), ragexe: tabDone('ragexe'), quill: finished(quillSt) };
  var cur = !bx.activeGateId ? 'gate' : !done.client ? 'client' : !done.lang ? 'lang' : null;
  var out = {};
  ['client', 'lang', 'ragexe', 'quill'].forEach(function (k) {
    out[k] = done[k] ? 'done' : cur === k ? 'current' : 'pending';
  });
  return out;
}

function setBadge(el, state, text) {
  if (!el) return;
  el.classList.remove('done', 'current', 'pending');
  el.classList.add(state);
  el.textContent = state === 'done' ? '✓' : text;
}

function applyStepBadges() {
  var st = stepStates();
  var present = false;
  try { present = !!bx.clientPresent(); } catch (e) { present = false; }
  document.body.classList.toggle('no-client', !present);
  setBadge(document.getElementById('gc-step'), bx.activeGateId ? 'done' : 'current', '1');
  [['client', '2'], ['lang', '3'], ['ragexe', '4'], ['quill', '5']].forEach(function (p) {
    var chip = document.getElementById('sel-' + p[0]);
    setBadge(chip ? chip.querySelector('.sel-step') : null, st[p[0]], p[1]);
  });
}
