#!/usr/bin/env bash
# Builds and starts the local stand-in server (quillo-devserver) on 127.0.0.1. Its files live in
# $QUILLO_DEVSERVER_STORAGE (default $HOME/QuilloSyncDemo/server, the same storage that
# scripts/run.sh gives its server; run one of the two at a time). Without an account option it
# serves the account demo with the password demo. Further options are passed on (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillo-devserver >/dev/null
storage=${QUILLO_DEVSERVER_STORAGE:-${QUILLO_DEMO_HOME:-$HOME/QuilloSyncDemo}/server}
args=("$@")
has_account=0
for a in "${args[@]}"; do
  case "$a" in --account|--accounts-file|--guest) has_account=1 ;; esac
done
if [ "$has_account" = 0 ]; then
  echo "No account given: serving the account demo with the password demo" >&2
  args+=(--account demo:demo)
fi
exec build/devserver/quillo-devserver --storage "$storage" "${args[@]}"
