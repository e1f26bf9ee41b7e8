// bridge.js — binds the page to the native side through the shell's script
// interface (window.__QX_SHELL__: invoke, listen, currentWindow). Without that
// interface it returns at once and the page stays a standalone demonstration.
//
// Built from ui/src/bridge/*.js by scripts/build_ui.mjs; edit those files.
//
// What tests may rely on:
// - Main-script globals (index.html), shared with this bridge by name:
//   MOCK, STATES, RX, C_RING, PATH_HTML, EXE_HTML, activeTab, tabState,
//   completing, CATALOG, selected, activeKind, render (wrapped here), setState,
//   startComplete, cfg, setRing, kindOf, markOf, renderTabs, positionDD,
//   toggleDD, closeDD, selectBuild, closeDonate, closeGh, $, esc2,
//   water (.level/.target/.mode), sparkTarget, railSigOk.
// - Hooks: onSelectBuild(kind, ch) (assigned here); canUseTab(kind) (null until
//   a later feature assigns it; only an exact false vetoes); window.QX_RATE (0
//   here); window.qxChannel() answers the update channel in force;
//   window.qxSwitchChannel(ch) asks for the confirmed channel switch.
// - Body classes: realm | minimal [minimal-light] (none: Cosmic), hide-demo,
//   show-console, show-topnote, streams-off, show-banner, view-quill,
//   view-lang, view-changelog, view-faq, is-velkor28.
// - Console: #console holds one plain div per line, "<stamp>  <message>",
//   at most 200; every line is also invoked as append_log {line}.
// - The title bar (.titlebar) is marked data-qx-drag-region; a primary press on
//   the bar itself calls currentWindow().startDragging().
// - Outbound links (open_url must allow exactly these): LINKS.ktv
//   https://velkor28.net/, LINKS.site https://velkor28.net/quillarc/,
//   LINKS.discord https://discord.gg/velkor28, LINKS.coffee
//   https://buymeacoffee.com/velkor28, LINKS.github
//   https://github.com/velkor28/VELKOR28, LINKS.darezuvirar
//   https://github.com/darezuvirar/DArezuvirAR, FAQ_LINKS.directx
//   https://www.microsoft.com/en-us/download/details.aspx?id=35,
//   FAQ_LINKS.vcredist
//   https://www.techpowerup.com/download/visual-c-redistributable-runtime-package-all-in-one/
// Everything else in here is private to the bridge function.
