#!/usr/bin/env bash
# Runs a command inside a private desktop session: an X display (Xvfb), a D-Bus session bus, an
# unlocked Secret Service (gnome-keyring), a tray host and a notification service. Everything it
# starts ends with the command.
set -euo pipefail
export NO_AT_BRIDGE=1
if [ "${QUILLO_IN_DESKTOP:-}" = 1 ]; then exec "$@"; fi
export QUILLO_IN_DESKTOP=1
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
XDG_DATA_HOME="$keyring_home" xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
  dbus-run-session -- bash -c '
    echo -n quillo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    trayer --edge top --align right --widthtype pixel --width 120 --height 28 --SetDockType true --transparent false >/dev/null 2>&1 & tray=$!
    dunst >/dev/null 2>&1 & notifier=$!
    sleep 1
    rc=0; "$@" || rc=$?
    kill $tray $notifier 2>/dev/null || true
    wait 2>/dev/null || true
    exit $rc' bash "$@"
