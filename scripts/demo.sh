#!/usr/bin/env bash
# The demo: starts quillarc against a small local mirror.
#
# Builds what is missing, makes a key pair in a scratch folder (never a
# committed key), builds quillarc with that public key as its main key,
# publishes a small signed demo client to a local nginx mirror and starts
# quillarc against it. Without a display it runs under Xvfb, installs the demo
# client through the page, saves a screenshot of the finished install and
# prints where it is.
#
# Everything it makes stays in build-demo/ (QX_DEMO_DIR moves the scratch
# folder); run it again to start over with the same key and mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scratch=${QX_DEMO_DIR:-$root/build-demo/scratch}
jobs=$(nproc)

say() { printf 'demo: %s\n' "$*"; }

bash scripts/setup.sh

# The publisher comes from the test build; the demo's quillarc from a build of
# its own, configured with the demo key.
say "building the publisher"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs" --target qx-publish >/dev/null
publish=$root/build/tests/tools/qx-publish

mkdir -p "$scratch"
seed=$scratch/keys/main.seed
[ -f "$seed" ] || "$publish" keygen --out "$seed" >/dev/null
main_key=$("$publish" pubkey "@$seed")

say "building quillarc with the demo key"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DQX_MAIN_KEY="$main_key" >/dev/null
cmake --build build-demo -j "$jobs" --target quillarc >/dev/null
quillarc=$root/build-demo/quillarc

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
"$publish" v1 --src "$release" --out "$mirror" --product client --version 1 \
  --title "QUILLARC demo client 2026-12-16" --seed-once Setup.ini --key "@$seed"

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
nginx -c "$web/nginx.conf" -p "$web" &
pids+=($!)
say "demo mirror at http://127.0.0.1:$port/ (access log $web/access.log)"

export XDG_CONFIG_HOME=$scratch/config
export QUILLARC_MIRRORS=http://127.0.0.1:$port
mkdir -p "$XDG_CONFIG_HOME" "$scratch/gates"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QX_DEMO_HEADLESS:-}" ]; then
  say "starting quillarc: create a gate in $scratch/gates, enter it and press INSTALL"
  "$quillarc"
  exit 0
fi

# Headless: a fresh player each time, so the run shows a whole install.
say "no display: installing the demo client under Xvfb"
rm -rf "$XDG_CONFIG_HOME" "$scratch/gates"
gate=$scratch/gates/demo-client
mkdir -p "$XDG_CONFIG_HOME" "$gate"
shot=$scratch/demo-installed.png
rm -f "$shot" "${shot%.png}-failed.png"
if ! NO_AT_BRIDGE=1 QX_BUILD_DIR=$root/build-demo dbus-run-session -- node scripts/lib/demo_install.mjs "$gate" "$shot"; then
  say "the demo client did not finish installing (the reasons are above); the mirror's last requests:"
  tail -n 5 "$web/access.log" 2>/dev/null | sed 's/^/demo:   /' || true
  exit 1
fi
if (cd "$release" && find . -type f -print0 | xargs -0 sha256sum) | (cd "$gate" && sha256sum -c --quiet -); then
  say "the gate holds the demo client byte for byte"
else
  say "the gate does not match the demo client"
  exit 1
fi
