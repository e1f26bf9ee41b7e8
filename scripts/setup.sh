#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: runs
# apt-get only when something is missing.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bash scripts/setup.sh
  Installs every Debian package the build and the tests need that is not
  installed yet (apt-get, through sudo unless run as root). No options.
EOF
}
case "${1-}" in
  "") ;;
  -h | --help) usage; exit 0 ;;
  *) printf 'setup: unknown option %s\n' "$1" >&2; usage >&2; exit 2 ;;
esac

packages=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libssl-dev libsodium-dev libzstd-dev
  libdeflate-dev libicu-dev libcurl4-openssl-dev libexpected-dev
  nginx-light openssl zstd zip libarchive-tools 7zip aria2 time curl strace
  chromium imagemagick fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji libglib2.0-dev dbus
  libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev xvfb webkit2gtk-driver x11-utils
  libzip-dev
  libx11-dev
)

missing=()
# The machine image ships Node.js; Debian's own is the fallback.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
