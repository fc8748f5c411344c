#!/usr/bin/env bash
# Builds and starts the local stand-in server (quillo-devserver) on 127.0.0.1. Its files live in
# $QUILLO_DEVSERVER_STORAGE (default $HOME/QuilloSyncDemo/server, the same storage that
# scripts/run.sh gives its server; run one of the two at a time). Without an account option it
# serves the account demo with the password demo. Further options are passed on (see --help).
# QUILLO_BUILD_JOBS sets the build's job count (default: one per core). Ctrl-C or SIGTERM ends
# it at any moment, the package check and the build included.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/steps.sh
end_steps_on_signals
jobs=$(build_jobs)
run_step bash scripts/install-deps.sh
configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_step cmake --build build -j "$jobs" --target quillo-devserver >/dev/null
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
