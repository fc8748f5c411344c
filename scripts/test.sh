#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the normal build, a short run of
# each fuzz target (built with clang), then the sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer) of the libraries and tests.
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

# The libFuzzer targets, built with clang, each run for a few seconds over the saved corpus (new
# inputs go to a scratch folder, never into the corpus), so that the fuzz build keeps working.
fuzz_briefly() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_FUZZ=ON \
    -DQUILLO_SUBDIRS="basekit;tests" -DQUILLO_TEST_SUBDIRS=fuzz >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_row fuzz_message fuzz_statusset
  local target scratch
  for target in row message statusset; do
    scratch=$(mktemp -d)
    echo "fuzz_$target: 5 seconds over tests/fuzz/corpus/$target"
    if ! build-fuzz/tests/fuzz/"fuzz_$target" -max_total_time=5 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/fuzz_$target-" "$scratch" "tests/fuzz/corpus/$target" 2>"build-fuzz/fuzz_$target.log"; then
      cat "build-fuzz/fuzz_$target.log" >&2
      rm -rf "$scratch"
      return 1
    fi
    rm -rf "$scratch"
  done
}

build_and_test build
fuzz_briefly
if [ "${QUILLO_SKIP_SANITIZE:-}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test build-asan -DQUILLO_SANITIZE=ON -DQUILLO_BUILD_DESKTOP=OFF -DQUILLO_BENCH=OFF
fi
