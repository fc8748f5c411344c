#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the normal build, then the
# sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer) of the libraries and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

build_and_test() { # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  bash scripts/with-desktop.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

build_and_test build
if [ "${QUILLO_SKIP_SANITIZE:-}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test build-asan -DQUILLO_SANITIZE=ON -DQUILLO_BUILD_DESKTOP=OFF -DQUILLO_BENCH=OFF
fi
