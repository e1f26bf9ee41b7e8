#!/usr/bin/env bash
# The page in headless Chromium: Debian's /usr/bin/chromium driven by
# playwright-core (never a browser download), node's own test runner.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/ui_modules.bash
cd tests/ui

command -v node >/dev/null || { echo "ui tests: node is missing" >&2; exit 1; }
[ -x "${QX_CHROMIUM:-/usr/bin/chromium}" ] || { echo "ui tests: chromium is missing (scripts/setup.sh installs it)" >&2; exit 1; }

# The pinned packages, installed only when absent or older than the lock file.
(cd ../.. && ensure_ui_modules)

rm -rf out
# One file at a time: each launches its own browser, and a 2-core machine
# runs them faster in a row than side by side.
# A hung browser fails its test after 3 minutes instead of stalling CI.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
node --test --test-concurrency=1 --test-timeout=180000 --test-reporter=spec ./*.test.mjs 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
# The spec reporter ends with "ℹ pass N" and "ℹ fail M".
pass=$(grep -aE '^[^ ]+ pass [0-9]+$' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
fail=$(grep -aE '^[^ ]+ fail [0-9]+$' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
if [ -z "$pass" ] || [ -z "$fail" ]; then
  echo "ui: no summary from node's test runner; 0 passed, 1 failed"
  exit 1
fi
echo "ui: $pass passed, $fail failed"
exit "$status"
