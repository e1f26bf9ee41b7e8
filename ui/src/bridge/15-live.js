// The live model per channel: what the native side last said about it, kept
// by bx.take (ui/src/bridge/55-live-model.js, which lists its fields); gen is
// raised on each start click and phase event, and a status answer is taken
// only when gen is unchanged since it was asked.
bx.ensureLive = ensureLive;
bx.noteVerifiedStatus = noteVerifiedStatus;

bx.live = {};

function ensureLive(ch) {
  if (!bx.live[ch]) bx.live[ch] = { status: null, phase: null, message: '', prog: null, gen: 0 };
  return bx.live[ch];
}
bx.ensureLive('client');
bx.ensureLive('ragexe');

// The rail's signature tick follows the channel on show (bx.paintRail).
function noteVerifiedStatus() {
  bx.paintRail();
}
