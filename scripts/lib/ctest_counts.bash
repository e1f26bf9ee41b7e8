# Sourced by the suites in scripts/test.d that run ctest.
#   ctest_counts <log>
# Prints the log's failures and sets `passed` and `failed` from ctest's own
# total; returns non-zero (with both unset) when the log has no total, that
# is when no test ran.
ctest_counts() {
  local log=$1 line total
  unset passed failed
  grep -E '\*\*\*|Not Run|tests passed|^[[:space:]]+[0-9]+ - ' "$log" | tail -n 40
  line=$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  [ -n "$line" ] || return 1
  total=$(grep -oE '[0-9]+$' <<<"$line")
  failed=$(grep -oE '[0-9]+ tests failed' <<<"$line" | grep -oE '^[0-9]+')
  passed=$((total - failed))
}
