#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the normal build, a short run of
# each fuzz target (built with clang), then the sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer) of the libraries and tests. QUILLO_BUILD_JOBS sets the job count of
# the builds and of the test runs (default: one per core); a build folder is configured again only
# when it has no build yet or one made with other options. Ctrl-C or SIGTERM ends it at any moment,
# with everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/steps.sh
# A stop during a fuzz run takes its scratch folder with it.
remove_fuzz_scratch() { [ -z "${scratch:-}" ] || rm -rf "$scratch"; }
end_steps_on_signals remove_fuzz_scratch
jobs=$(build_jobs)
run_step bash scripts/install-deps.sh

build_and_test() { # build dir, extra cmake args...
  local dir=$1; shift
  configure_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  run_step cmake --build "$dir" -j "$jobs"
  run_step bash scripts/with-desktop.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# The libFuzzer targets, built with clang, each run for a few seconds over the saved corpus (new
# inputs go to a scratch folder, never into the corpus), so that the fuzz build keeps working.
fuzz_briefly() {
  CC=clang-14 CXX=clang++-14 configure_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_FUZZ=ON \
    -DQUILLO_SUBDIRS="basekit;tests" -DQUILLO_TEST_SUBDIRS=fuzz
  run_step cmake --build build-fuzz -j "$jobs" --target fuzz_row fuzz_message fuzz_statusset
  local target scratch
  for target in row message statusset; do
    scratch=$(mktemp -d)
    echo "fuzz_$target: 5 seconds over tests/fuzz/corpus/$target"
    if ! run_step build-fuzz/tests/fuzz/"fuzz_$target" -max_total_time=5 -print_final_stats=1 \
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
