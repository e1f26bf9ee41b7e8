#!/usr/bin/env bash
# The demo: starts quillarc against a small local mirror.
#
# Checks the Debian packages, makes a key pair in a scratch folder (never a
# committed key), builds quillarc (a test build) with that public key as its
# main key and the publisher beside it in one build folder, publishes a small
# signed demo client to a local nginx mirror and starts quillarc against it.
# Without a display it runs under Xvfb, installs the demo client through the
# page, saves a screenshot of the finished install and prints where it is.
#
# Everything it makes stays in build-demo/ (the program is
# build-demo/quillarc; QX_DEMO_DIR moves the scratch folder); run it again to
# start over with the same key and mirror. One demo at a time per clone: a
# second one is refused while the first holds build-demo/demo.lock.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bash scripts/demo.sh
  Builds quillarc against a key pair of its own, publishes a small demo
  client to a local nginx mirror and starts quillarc against it (without a
  display: installs it under Xvfb and saves a screenshot). It takes no
  options; QX_DEMO_DIR moves the scratch folder, QX_DEMO_HEADLESS=1 installs
  headless even with a display. README.md, "Run", says more.
EOF
}
case "${1-}" in
  "") ;;
  -h | --help) usage; exit 0 ;;
  *) printf 'demo: unknown option %s\n' "$1" >&2; usage >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-demo
scratch=${QX_DEMO_DIR:-$build/scratch}
jobs=$(nproc)

say() { printf 'demo: %s\n' "$*"; }

# Two demos in one clone would share the build folder, the key and the
# mirror: the second is refused at once. The lock lives as long as this shell
# (descriptor 9, closed for the programs the demo leaves running).
mkdir -p "$build"
exec 9>"$build/demo.lock"
if ! flock -n 9; then
  say "another demo is running in this folder ($build/demo.lock is held); wait for it to end or stop it" >&2
  exit 1
fi

say "checking the Debian packages the build needs (scripts/setup.sh)"
bash scripts/setup.sh

# The key pair comes first, so that one build can compile its public half in.
# The seed file is qx-publish's own format (64 hex characters, owner-only).
mkdir -p "$scratch/keys"
seed=$scratch/keys/main.seed
if [ ! -f "$seed" ]; then
  say "making the demo's key pair in $scratch/keys"
  (umask 077 && node -e 'process.stdout.write(require("crypto").randomBytes(32).toString("hex") + "\n")' >"$seed")
fi
# The Ed25519 public key of a seed: PKCS #8 wraps the seed, SPKI ends with
# the 32 bytes of the public key.
main_key=$(node -e '
  const c = require("crypto");
  const seed = Buffer.from(require("fs").readFileSync(process.argv[1], "utf8").trim().slice(0, 64), "hex");
  const der = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]);
  const key = c.createPublicKey(c.createPrivateKey({ key: der, format: "der", type: "pkcs8" }));
  console.log(key.export({ format: "der", type: "spki" }).subarray(-32).toString("hex"));' "$seed")

# Turns ninja's "[done/total] ..." lines into one progress line every 5 %,
# as they come; anything else (a compiler's message) goes through as it is.
progress_lines() {
  local line done total last_total=0 pct next=0
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      ((total == last_total)) || { last_total=$total; next=0; }
      pct=$((total > 0 ? 100 * done / total : 100))
      if ((done > 0 && (pct >= next || done == total))); then
        printf 'demo:   %3d%%  (%d of %d steps)\n' "$pct" "$done" "$total"
        next=$((pct - pct % 5 + 5))
      fi
    elif [[ $line == "ninja: no work to do." ]]; then
      say "  nothing to build"
    else
      printf '%s\n' "$line"
    fi
  done
}

build_with_progress() {
  local start=$SECONDS
  if ! NINJA_STATUS='[%f/%t] ' cmake --build "$build" -j "$jobs" --target "$@" 2>&1 9>&- | progress_lines; then
    say "the build failed (the compiler's messages are above)"
    exit 1
  fi
  say "built in $((SECONDS - start)) s"
}

# One build folder for the program and the publisher: quillarc carries the
# demo's key, and the publisher (a test tool, so this is a test build) signs
# with it. The demo's driver needs the test build's automation too.
say "configuring $build with the demo's public key as QX_MAIN_KEY"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DQX_MAIN_KEY="$main_key" >"$scratch/configure.log" 2>&1; then
  cat "$scratch/configure.log"
  say "configuring failed (its output is above)"
  exit 1
fi
say "building quillarc and the publisher qx-publish (a first build takes several minutes)"
build_with_progress quillarc qx-publish
quillarc=$build/quillarc
publish=$build/tests/tools/qx-publish
if [ "$("$publish" pubkey "@$seed")" != "$main_key" ]; then
  say "the publisher and the build disagree about the demo's public key"
  exit 1
fi

# A small client: some data files in folders, a settings file kept once.
release=$scratch/release
if [ ! -d "$release" ]; then
  say "making the demo client"
  mkdir -p "$release/data/texture" "$release/data/sound" "$release/System"
  for i in 1 2 3 4 5 6; do head -c $((3 << 20)) /dev/urandom >"$release/data/texture/pack$i.dat"; done
  for i in 1 2 3; do head -c $((1 << 20)) /dev/urandom >"$release/data/sound/bgm$i.ogg"; done
  printf '[Demo]\nWindowed=1\n' >"$release/Setup.ini"
  printf 'QUILLARC demo client\n' >"$release/System/readme.txt"
fi
mirror=$scratch/mirror
rm -rf "$mirror"
say "publishing the demo client to $mirror"
"$publish" v1 --src "$release" --out "$mirror" --product client --version 1 \
  --title "QUILLARC demo client 2026-12-16" --seed-once Setup.ini --key "@$seed" >/dev/null

# nginx on a free loopback port, stopped with the demo.
free_port() {
  local port
  for port in $(seq 18480 18580); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  return 1
}
port=$(free_port)
web=$scratch/nginx
rm -rf "$web" && mkdir -p "$web/tmp"
nginx_user=""
[ "$(id -u)" -eq 0 ] && nginx_user="user root root;"
cat >"$web/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $web/nginx.pid;
error_log $web/error.log;
$nginx_user
events { worker_connections 64; }
http {
  access_log $web/access.log;
  client_body_temp_path $web/tmp/body;
  proxy_temp_path $web/tmp/proxy;
  fastcgi_temp_path $web/tmp/fastcgi;
  uwsgi_temp_path $web/tmp/uwsgi;
  scgi_temp_path $web/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $mirror; }
}
EOF
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
nginx -c "$web/nginx.conf" -p "$web" 9>&- &
pids+=($!)
say "demo mirror at http://127.0.0.1:$port/ (access log $web/access.log)"

export XDG_CONFIG_HOME=$scratch/config
export QUILLARC_MIRRORS=http://127.0.0.1:$port
mkdir -p "$XDG_CONFIG_HOME" "$scratch/gates"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QX_DEMO_HEADLESS:-}" ]; then
  say "starting $quillarc: create a gate in $scratch/gates, enter it and press INSTALL"
  "$quillarc" 9>&-
  exit 0
fi

# Headless: a fresh player each time, so the run shows a whole install.
say "no display: installing the demo client under Xvfb"
rm -rf "$XDG_CONFIG_HOME" "$scratch/gates"
gate=$scratch/gates/demo-client
mkdir -p "$XDG_CONFIG_HOME" "$gate"
shot=$scratch/demo-installed.png
rm -f "$shot" "${shot%.png}-failed.png"
# The private session bus and the services it starts write to the output
# they were given, which here is a file; the driver keeps the demo's own
# output and error streams (passed to it as descriptors 3 and 4).
bus_log=$scratch/session-bus.log
if ! NO_AT_BRIDGE=1 QX_BUILD_DIR=$build dbus-run-session -- sh -c 'exec "$@" >&3 2>&4 3>&- 4>&-' sh \
  node scripts/lib/demo_install.mjs "$gate" "$shot" 3>&1 4>&2 >"$bus_log" 2>&1 9>&-; then
  say "the demo client did not finish installing (the reasons are above; the session bus's messages are in $bus_log); the mirror's last requests:"
  tail -n 5 "$web/access.log" 2>/dev/null | sed 's/^/demo:   /' || true
  exit 1
fi
if (cd "$release" && find . -type f -print0 | xargs -0 sha256sum) | (cd "$gate" && sha256sum -c --quiet -); then
  say "the gate holds the demo client byte for byte"
  say "the program: $quillarc (a test build that trusts the demo's key; README.md says what that means and how to build for a real mirror)"
else
  say "the gate does not match the demo client"
  exit 1
fi
