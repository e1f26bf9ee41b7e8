#!/usr/bin/env bash
# The command lines of the scripts and of the publisher answer alike: an
# unknown option or command gets the usage on stderr and status 2, before
# anything runs; and a second demo in one clone is refused at once, in one
# line, while the first holds its lock.
#
# Usage: command_lines_test.sh QX_PUBLISH
# The scripts run from a copy in a scratch folder, with stand-ins for the
# programs they would start (package tools, cmake, node, nginx) that only
# note their call and fail, so nothing is installed, built or served.
set -uo pipefail
publish=${1:?usage: command_lines_test.sh QX_PUBLISH}
source_root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/root/scripts" "$scratch/bin"
cp "$source_root/scripts/demo.sh" "$source_root/scripts/setup.sh" "$scratch/root/scripts/"
calls=$scratch/calls.log
: >"$calls"
for tool in apt-get sudo dpkg-query cmake node nginx dbus-run-session; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$calls" >"$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done
export PATH=$scratch/bin:$PATH

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

# Each row: a name, then the command line.
cases=(
  "demo.sh|bash $scratch/root/scripts/demo.sh --bogus"
  "setup.sh|bash $scratch/root/scripts/setup.sh --bogus"
  "qx-publish without a command|$publish"
  "qx-publish unknown command|$publish bogus"
  "qx-publish keys|$publish keys --bogus"
  "qx-publish keygen|$publish keygen --bogus"
  "qx-publish keygen, option without its value|$publish keygen --out"
  "qx-publish pubkey|$publish pubkey --bogus"
  "qx-publish v1|$publish v1 --src $scratch --bogus"
  "qx-publish v1, a required option missing|$publish v1 --src $scratch"
  "qx-publish recipe|$publish recipe --bogus"
  "qx-publish recipe, after its file|$publish recipe $scratch/r.json --bogus"
  "qx-publish sign|$publish sign --bogus"
  "qx-publish sign, after its file|$publish sign $scratch/f --bogus"
  "qx-publish zip|$publish zip --bogus"
)
for row in "${cases[@]}"; do
  name=${row%%|*}
  command=${row#*|}
  : >"$calls"
  # shellcheck disable=SC2086 # the rows are split into words on purpose
  $command >"$scratch/out" 2>"$scratch/err"
  status=$?
  [ "$status" -eq 2 ] || fail "$name: status $status, not 2 ($(head -c 300 "$scratch/err"))"
  grep -q '^usage:' "$scratch/err" || fail "$name: no usage on stderr"
  [ ! -s "$scratch/out" ] || fail "$name: wrote to stdout: $(head -c 300 "$scratch/out")"
  [ ! -s "$calls" ] || fail "$name: ran $(tr '\n' ';' <"$calls")"
done
[ -z "$(ls -A "$scratch/root" | grep -v '^scripts$')" ] || fail "a refused script left files: $(ls "$scratch/root")"

# A second demo while the first holds the lock: one line, at once, before
# any package check or build.
: >"$calls"
mkdir -p "$scratch/root/build-demo"
exec 8>"$scratch/root/build-demo/demo.lock"
flock -n 8 || fail "the test could not take the demo's lock"
bash "$scratch/root/scripts/demo.sh" >"$scratch/out" 2>&1 8>&-
status=$?
exec 8>&-
[ "$status" -ne 0 ] || fail "second demo: status 0"
[ "$(wc -l <"$scratch/out")" -eq 1 ] || fail "second demo: not one line: $(head -c 600 "$scratch/out")"
grep -q 'another demo is running' "$scratch/out" || fail "second demo: $(head -c 300 "$scratch/out")"
[ ! -s "$calls" ] || fail "second demo ran $(tr '\n' ';' <"$calls")"

# With the lock free the demo goes on (here to the package check, which the
# stand-ins fail).
: >"$calls"
bash "$scratch/root/scripts/demo.sh" >"$scratch/out" 2>&1
grep -q '^dpkg-query' "$calls" || fail "a demo with the lock free did not start: $(head -c 300 "$scratch/out")"

if ((failures)); then
  printf '%d failure(s)\n' "$failures"
  exit 1
fi
echo "command lines: all answered alike"
