# ensure_ui_modules: installs tests/ui's pinned npm packages when they are
# absent or older than the lock file, so a machine that has them runs without
# the network. Run from the repository's top folder.
ensure_ui_modules() {
  local stamp=tests/ui/node_modules/.package-lock.json
  if [ ! -d tests/ui/node_modules/playwright-core ] || [ ! -d tests/ui/node_modules/acorn ] ||
    [ ! -f "$stamp" ] || [ tests/ui/package-lock.json -nt "$stamp" ]; then
    (cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
