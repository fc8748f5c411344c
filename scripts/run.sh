#!/usr/bin/env bash
# Installs what is needed, builds the client and runs its main job from $HOME's configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillo-headless
exec build/tools/quillo-headless "$@"
