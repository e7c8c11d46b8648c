#!/usr/bin/env bash
# Installs what the build, the tests and `make run` need and is missing: Debian packages, then the
# npm workspace. Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config curl
  libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev libsodium-dev libgumbo-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev brotli
  valgrind xvfb xauth dbus fonts-dejavu-core fonts-noto-color-emoji xdotool x11-utils imagemagick librsvg2-bin icnsutils
  chromium webkit2gtk-driver
  postgresql redis-server
  minisign rpm openssl file
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

command -v node >/dev/null || { echo "bootstrap: Node.js 20 is required" >&2; exit 1; }
stamp=node_modules/.bootstrap-stamp
if [[ ! -f $stamp || package-lock.json -nt $stamp || service/package.json -nt $stamp ]]; then
  echo "bootstrap: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  touch "$stamp"
fi
# The pages' dependency bundles (public/js/lib/, not committed) from the pinned packages.
scripts/bundles.sh
