# Shell functions shared by scripts/run.sh and scripts/with-keyring.sh (sourced, not run): a
# private D-Bus session bus with a Secret Service (gnome-keyring) on it, started as child
# processes whose ids the caller keeps (stopped with stop_child of steps.sh).
#
# Nothing here daemonises: every process stays a child of the calling script, so that the script
# can stop each one and wait for it.

source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"

# start_session_bus FOLDER: a session bus listening on FOLDER/bus. Sets session_bus_pid and
# exports DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {
  local folder=$1
  (trap '' INT; exec dbus-daemon --session --nofork --nopidfile --address="unix:path=$folder/bus") \
    >/dev/null 2>&1 &
  session_bus_pid=$!
  local _
  for _ in $(seq 1 100); do
    [ -S "$folder/bus" ] && break
    kill -0 "$session_bus_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -S "$folder/bus" ]; then
    echo "The private D-Bus session bus did not start (dbus-daemon)." >&2
    return 1
  fi
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$folder/bus"
}

# start_keyring DATA_FOLDER RUNTIME_FOLDER PASSWORD: the Secret Service on the session bus, its
# keyrings kept under DATA_FOLDER/keyrings and unlocked (or made) with PASSWORD. Sets keyring_pid.
# Fails when the service does not come up or its default keyring stays locked (a wrong password
# for keyrings made earlier).
start_keyring() {
  local data=$1 runtime=$2 password=$3
  mkdir -p "$data" "$runtime"
  chmod 700 "$data" "$runtime"
  printf '%s' "$password" |
    (trap '' INT; XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="$runtime" \
      exec gnome-keyring-daemon --foreground --unlock --components=secrets) >/dev/null 2>&1 &
  keyring_pid=$!
  local _ up=0
  for _ in $(seq 1 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      up=1
      break
    fi
    kill -0 "$keyring_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ "$up" != 1 ]; then
    echo "The Secret Service (gnome-keyring-daemon) did not start." >&2
    return 1
  fi
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
    grep -q "boolean true"; then
    echo "The keyring in $data stays locked: the keyring password does not open it." >&2
    return 1
  fi
}

# A folder for one run's sockets, secrets and logs, readable by the owner alone.
private_run_folder() {
  local folder
  folder=$(mktemp -d)
  chmod 700 "$folder"
  echo "$folder"
}

# end_session RUN_FOLDER: stops the Secret Service and the bus (after the caller's own processes)
# and removes the run's folder.
end_session() {
  stop_child "$keyring_pid" 10
  stop_child "$session_bus_pid" 10
  rm -rf "$1"
}
