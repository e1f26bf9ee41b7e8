// The bridge function's own first lines; every other file of the bridge runs
// in a function of its own and shares its names through `bx`, private to
// the bridge (the page-wide names live in window.qx).

// No shell interface: standalone demonstration, nothing of the bridge runs.
if (!window.__QX_SHELL__) return;

var bx = {};
