// Skin painters and step badges called after every render. The Minimal and
// Realm screens and the badges fill these in; until then they paint nothing.
function paintMinimal() {}
function paintRealm() {}
function applyStepBadges() {}
function updateMirrors(rows) { /* the mirror views fill this in */ }
