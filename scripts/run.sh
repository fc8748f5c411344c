#!/usr/bin/env bash
# Installs what is needed, builds the client and a local stand-in server, and syncs
# $HOME/QuilloSync (or the sync folder of $HOME/syncclientconfig.xml) with that server until Ctrl-C.
#
# Everything runs inside a private desktop session (scripts/with-desktop.sh): a D-Bus session with
# an unlocked Secret Service, where the client keeps the account password. The server
# (quillo-devserver) listens on 127.0.0.1 only and keeps the synced files under
# $QUILLO_DEVSERVER_STORAGE (default $HOME/QuilloSyncData/devserver)/demo/files.
#
# Environment: QUILLO_DEVSERVER_PORT (default: a free port), QUILLO_DEVSERVER_STORAGE.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != "--inside-desktop" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target quillo-headless quillo-devserver
  exec bash scripts/with-desktop.sh bash "$root/scripts/run.sh" --inside-desktop
fi

# --- inside the desktop session ---------------------------------------------------------------
storage=${QUILLO_DEVSERVER_STORAGE:-$HOME/QuilloSyncData/devserver}
port=${QUILLO_DEVSERVER_PORT:-0}
profile=demo
mkdir -p "$storage"
chmod 700 "$storage"

# A fresh password for each run, handed over in files and pipes only, never on a command line.
secret_dir=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$secret_dir"
}
trap cleanup EXIT
chmod 700 "$secret_dir"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s:%s\n' "$profile" "$password" >"$secret_dir/accounts"

server_args=(--storage "$storage" --accounts-file "$secret_dir/accounts")
[ "$port" != 0 ] && server_args+=(--port "$port")
# The server ignores Ctrl-C here: the client stops first, then the EXIT trap stops the server.
(trap '' INT; exec "$root/build/devserver/quillo-devserver" "${server_args[@]}") \
  >"$secret_dir/server.out" 2>"$storage/devserver.log" &
server_pid=$!

url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on //p' "$secret_dir/server.out" | head -n 1)
  [ -n "$url" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "quillo-devserver did not start; see $storage/devserver.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "quillo-devserver did not report its address; see $storage/devserver.log" >&2
  exit 1
fi

headless="$root/build/tools/quillo-headless"
printf '%s\n' "$password" | "$headless" --set-account "$url" "$profile" >/dev/null

summary=$("$headless" --summary)
sync_folder=$(sed -n 's/^Sync folder: *//p' <<<"$summary")
log_file=$(sed -n 's/^Log: *//p' <<<"$summary")

cat <<EOF
Quillo Sync is running.
  Server:          $url (account $profile), started by this script
  Sync folder:     $sync_folder
  Server storage:  $storage/$profile/files
  Client log:      $log_file      (tail -f it to watch the cycles)
  Server log:      $storage/devserver.log
Files dropped into the sync folder reach the server storage within a minute.
Press Ctrl-C to stop.
EOF

rc=0
"$headless" >/dev/null || rc=$?
echo "Stopped."
exit $rc
