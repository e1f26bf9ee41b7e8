#!/usr/bin/env bash
# What the page costs between paints: the renderer's main-thread time on a
# settled screen before any job and after a 6,000-file install, per skin, in
# headless Chromium against the fake native side (tests/ui/bench/idle.mjs).
# A benchmark: it prints figures and fails only when it cannot run.
# QX_IDLE_SPELL_MS sets the quiet spell measured (10000 by default).
set -euo pipefail
cd "$(dirname "$0")/../tests/ui"
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error
node bench/idle.mjs
