#!/usr/bin/env bash
# The house's rules that a reader would otherwise check by hand:
#   - no function of the product's C++ (engine/src, app/src, app/desktop,
#     app/headless) longer than 100 lines (scripts/long_functions.sh);
#   - no function of the page's sources (ui/src) longer than 100 lines, read
#     by a JavaScript parser (scripts/lib/long_functions_page.mjs);
#   - no call of the operating system in engine/src or app/src outside
#     engine/src/base and app/src/platform, save the files
#     scripts/system_calls_allowed.txt names with their reasons
#     (scripts/system_calls.sh).
# Each breach is printed as "lines file:line name". Ends with the summary line
# "house: N passed, M failed" over the rules; exit 1 when any rule fails.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/ui_modules.bash

limit=100
passed=0
failed=0

# check <rule> <command...>: the rule holds when the command prints nothing
# and succeeds.
check() {
  local rule=$1 out status
  shift
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -eq 0 ] && [ -z "$out" ]; then
    passed=$((passed + 1))
    echo "house: $rule holds"
  else
    failed=$((failed + 1))
    echo "house: $rule is broken by:"
    printf '%s\n' "$out" | sed 's/^/  /'
  fi
}

check "no C++ function over $limit lines" \
  env QX_LONG_FUNCTION_LINES=$limit bash scripts/long_functions.sh engine/src app/src app/desktop app/headless
ensure_ui_modules >/dev/null
mapfile -t page_sources < <(find ui/src -name '*.js' | sort)
check "no page function over $limit lines" node scripts/lib/long_functions_page.mjs "$limit" "${page_sources[@]}"

check "no system call outside base/ and platform/" bash scripts/system_calls.sh

echo "house: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
