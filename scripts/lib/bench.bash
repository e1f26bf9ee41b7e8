# Shared by the whole-process benchmarks. They set `work` (their scratch
# folder) and `runs` (how many runs each side gets) before calling these.

# Runs a command under time; prints "<seconds> <peak KiB>".
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.log" "$@" >/dev/null
  cat "$work/time.log"
}

# Best of $runs: prints "<seconds> <peak KiB of that run>". Before each run
# the set-up command (the first argument, a function name) runs and
# everything is flushed, so no run waits for another's writes.
best_of() {
  local setup=$1 best="" line
  shift
  for _ in $(seq "$runs"); do
    "$setup"
    sync
    line=$(measure "$@")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}
