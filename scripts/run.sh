#!/usr/bin/env bash
# Installs what is needed, builds the client and a local stand-in server, and syncs a demo sync
# folder with that server until Ctrl-C or SIGTERM, together with a second device: a headless client
# on the same account with a sync folder of its own, so that a file dropped into either folder
# shows up in the other.
#
# The demo keeps all of its data apart from a real set-up: its own home folder
# ($QUILLO_DEMO_HOME, default $HOME/QuilloSyncDemo) holds its configuration file, its data
# folder, its sync folder, the second device's home (SecondDevice, laid out the same way) and the
# server's storage, so a client set up in the user's own home is never touched. One demo runs on
# that folder at a time; a second run is refused before it starts anything. The server (quillo-devserver) listens on 127.0.0.1 only, with the account demo
# and a fresh random password each run, handed over in files and pipes only. The password lives
# in a private Secret Service (gnome-keyring on a private D-Bus session bus) that ends with the run.
#
# Ctrl-C or SIGTERM stops both clients, then the server, the Secret Service and the bus, removes the
# run's temporary folder, prints the closing line and exits 0.
#
# With a display ($DISPLAY set) the client is the tray application quillo-sync on that display;
# without one (or with QUILLO_HEADLESS=1) it is the headless client, and the script says why.
#
# It builds only the programs it runs (quillo-headless, quillo-devserver and, with a display,
# quillo-sync) in build/, and configures that folder only when it has no build yet or one made
# with other options; Ctrl-C or SIGTERM during the package check or the build ends it at once.
#
# Environment: QUILLO_DEMO_HOME, QUILLO_HEADLESS, QUILLO_DEVSERVER_PORT (default: a free port),
# QUILLO_DEVSERVER_STORAGE (default $QUILLO_DEMO_HOME/server), QUILLO_BUILD_DIR (use the programs
# of this build folder as they are: no package install, no build), QUILLO_BUILD_JOBS (the build's
# job count; default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source "$root/scripts/lib/session.sh"

demo=${QUILLO_DEMO_HOME:-$HOME/QuilloSyncDemo}
mkdir -p "$demo"
chmod 700 "$demo"
demo=$(cd "$demo" && pwd)
# A second demo on the same folder would start a second server on the same storage and fight the
# first one's clients for their data folders. The lock goes with this script's process; the
# processes it starts get the descriptor closed, so nothing they leave behind keeps it.
exec {demo_lock}>>"$demo/.demo.lock"
if ! flock -n "$demo_lock"; then
  echo "A Quillo Sync demo is already running with $demo: stop it first (Ctrl-C in its terminal), or name another folder in QUILLO_DEMO_HOME." >&2
  exit 1
fi

mode=desktop
if [ -z "${DISPLAY:-}" ]; then
  mode=headless
  echo "No display (DISPLAY is not set): running the headless client instead of the tray application."
elif [ "${QUILLO_HEADLESS:-}" = 1 ]; then
  mode=headless
  echo "QUILLO_HEADLESS=1: running the headless client instead of the tray application."
fi
programs=(quillo-headless quillo-devserver)
[ "$mode" = desktop ] && programs+=(quillo-sync)

if [ -n "${QUILLO_BUILD_DIR:-}" ]; then
  build=$(cd "$QUILLO_BUILD_DIR" && pwd)
else
  jobs=$(build_jobs)
  end_steps_on_signals
  run_step bash scripts/install-deps.sh {demo_lock}>&-
  configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo {demo_lock}>&-
  run_step cmake --build build -j "$jobs" --target "${programs[@]}" {demo_lock}>&-
  build=$root/build
fi
if [ "$mode" = desktop ] && [ ! -x "$build/desktop/quillo-sync" ]; then
  mode=headless
  echo "$build has no tray application (built without the desktop): running the headless client instead."
fi
headless="$build/tools/quillo-headless"
devserver="$build/devserver/quillo-devserver"
program=$headless
[ "$mode" = desktop ] && program="$build/desktop/quillo-sync"

second=$demo/SecondDevice
storage=${QUILLO_DEVSERVER_STORAGE:-$demo/server}
port=${QUILLO_DEVSERVER_PORT:-0}
profile=demo
mkdir -p "$storage" "$second"
chmod 700 "$storage" "$second"
storage=$(cd "$storage" && pwd)

client_pid="" second_pid="" server_pid="" keyring_pid="" session_bus_pid=""
run_dir=$(private_run_folder)

# The clients go first, so that they can end their cycles and give the server's lock back.
finish() {
  local rc=$1
  trap '' INT TERM
  trap - EXIT
  stop_children 60 "$client_pid" "$second_pid"
  stop_child "$server_pid" 20
  end_session "$run_dir"
  echo "Quillo Sync demo stopped. Its files stay in $demo."
  exit "$rc"
}
trap 'finish 0' INT TERM
trap 'finish $?' EXIT

start_session_bus "$run_dir" {demo_lock}>&-
start_keyring "$run_dir/keyring" "$run_dir/runtime" "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')" {demo_lock}>&-

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s:%s\n' "$profile" "$password" >"$run_dir/accounts"
server_args=(--storage "$storage" --accounts-file "$run_dir/accounts")
[ "$port" != 0 ] && server_args+=(--port "$port")
(trap '' INT; exec "$devserver" "${server_args[@]}") >"$run_dir/server.out" 2>"$storage/devserver.log" {demo_lock}>&- &
server_pid=$!

url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on //p' "$run_dir/server.out" | head -n 1)
  [ -n "$url" ] && break
  if ! child_running "$server_pid"; then
    echo "quillo-devserver did not start: $(cat "$storage/devserver.log")" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "quillo-devserver did not report its address; see $storage/devserver.log" >&2
  exit 1
fi

# Each client sees its device's home folder as its own: the demo's, and the second device's in it.
client() {
  local home=$1
  shift
  (trap '' INT; HOME="$home" exec "$headless" "$@") {demo_lock}>&-
}
for home in "$demo" "$second"; do
  printf '%s\n' "$password" | client "$home" --set-account "$url" "$profile" >/dev/null
done
summary=$(client "$demo" --summary)
second_summary=$(client "$second" --summary)
field() { sed -n "s/^$1: *//p" <<<"${2:-$summary}"; }

# The one place where the client programs are started for the run. Their process ids are the ones
# that are stopped, so each must be the program itself, not a shell around it.
(HOME="$demo" exec "$program") >"$run_dir/client.out" 2>&1 {demo_lock}>&- &
client_pid=$!
(HOME="$second" exec "$headless") >"$run_dir/second.out" 2>&1 {demo_lock}>&- &
second_pid=$!

cat <<EOT
Quillo Sync is running (a demo with data of its own).
  Server:             $url (account $profile), started by this script
  Configuration file: $(field "Configuration file")
  Sync folder:        $(field "Sync folder")
  Data folder:        $(field "Data folder")
  Server storage:     $storage/$profile/files
  Client log:         $(field "Log")      (tail -f it to watch the cycles)
  Server log:         $storage/devserver.log
The second device: a headless client on the same account, in a home folder of its own.
  Home folder:        $second
  Sync folder:        $(field "Sync folder" "$second_summary")
  Client log:         $(field "Log" "$second_summary")
A file dropped into either sync folder reaches the server storage within a minute and appears in
the other sync folder at the other client's next cycle, up to about two minutes later.
EOT
if [ "$mode" = desktop ]; then
  echo "The client is the tray icon in your desktop's tray. Press Ctrl-C to stop, or use its menu's Exit."
else
  echo "Press Ctrl-C to stop."
fi

rc=0 ended=""
wait -n -p ended "$client_pid" "$second_pid" || rc=$?
if [ "$ended" = "$second_pid" ]; then
  second_pid=""
  echo "The second device's client ended by itself (status $rc):" >&2
  cat "$run_dir/second.out" >&2
  finish "$rc"
fi
client_pid=""
# The tray menu's Exit is how a user ends the desktop client.
[ "$mode" = desktop ] && [ "$rc" = 0 ] && finish 0
echo "The client ended by itself (status $rc):" >&2
cat "$run_dir/client.out" >&2
finish "$rc"
