#!/usr/bin/env bash
# Installs the Debian packages the client, its tests and its tools need. Safe to run again:
# when every package is already present it returns in about a second.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  libwxgtk3.2-dev libpoco-dev libboost-dev libnotify-dev libwxsqlite3-3.2-dev libsqlite3-dev libssl-dev
  libsecret-1-dev gnome-keyring libsecret-tools dbus
  xvfb xauth x11-apps imagemagick trayer dunst xdotool libnotify-bin
  sqlite3 curl openssl rsync clang-14 libfuzzer-14-dev libclang-rt-14-dev
)

# One query for all of them: a program per package takes seconds on a loaded machine.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
