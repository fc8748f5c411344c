#!/usr/bin/env bash
# Runs a command inside a private desktop session: an X display (Xvfb), a D-Bus session bus, an
# unlocked Secret Service (gnome-keyring), a tray host and a notification service. Everything it
# starts ends with the command, and Ctrl-C or SIGTERM ends the command and all of it at once.
set -euo pipefail
export NO_AT_BRIDGE=1
if [ "${QUILLO_IN_DESKTOP:-}" = 1 ]; then exec "$@"; fi
export QUILLO_IN_DESKTOP=1
source "$(dirname "$0")/lib/steps.sh"
# The keyring and the display's authority file; xvfb-run's own temporary folder would stay behind
# when a signal ends it.
session_home=$(mktemp -d)
remove_session_home() { rm -rf "$session_home"; }
trap remove_session_home EXIT
end_steps_on_signals remove_session_home
XDG_DATA_HOME="$session_home" run_step xvfb-run -a -f "$session_home/Xauthority" \
  -s "-screen 0 1024x768x24 -nolisten tcp" \
  dbus-run-session -- bash -c '
    echo -n quillo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    trayer --edge top --align right --widthtype pixel --width 120 --height 28 --SetDockType true --transparent false >/dev/null 2>&1 & tray=$!
    dunst >/dev/null 2>&1 & notifier=$!
    sleep 1
    rc=0; "$@" || rc=$?
    kill $tray $notifier 2>/dev/null || true
    wait 2>/dev/null || true
    exit $rc' bash "$@"
