// bridge.js — binds the page to the native side through the shell's script
// interface (window.__QX_SHELL__: invoke, listen, currentWindow, bound here as
// inv, listen and appWindow). Without that interface it returns at once and
// the page stays a standalone demonstration.
//
// What tests may rely on:
// - The page's one global, window.qx (ui/src/main/00-globals.js), shared with
//   the main script's files:
//   qx.state: MOCK, STATES, RX, activeTab, tabState, completing, CATALOG,
//     selected, activeKind, water (.level/.target/.mode), sparkTarget,
//     railSigOk, QX_RATE (0 here, then the current download rate).
//   qx.ui: render (wrapped here), setState, startComplete, cfg, setRing,
//     kindOf, markOf, rowFor, renderTabs, positionDD, toggleDD, closeDD,
//     selectBuild, closeDonate, closeGh, drawWater, $, escText, escAttr.
//   qx.hooks: onSelectBuild(kind, ch) (assigned here); canUseTab(kind) (only
//     an exact false vetoes); channel() answers the update channel in force;
//     switchChannel(ch) asks for the confirmed channel switch; openGateHall();
//     dismissIntro() and fitTitlebar() (main script).
// - Body classes: realm | minimal [minimal-light] (none: Cosmic), hide-demo,
//   show-console, show-topnote, streams-off, show-banner, view-quill,
//   view-lang, view-changelog, view-faq, is-velkor28.
// - Console: #console holds one plain div per line, "<stamp>  <message>",
//   at most 200; every line is also invoked as append_log {line}.
// - The title bar (.titlebar) is marked data-qx-drag-region; a primary press on
//   the bar itself calls currentWindow().startDragging().
// - Outbound links: LINKS and FAQ_LINKS in ui/src/bridge/25-links.js, each on
//   the native allow-list (tests/ui/links.test.mjs).
// Everything else in here is private to the bridge function.
