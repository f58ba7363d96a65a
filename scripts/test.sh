#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: a plain build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh            both builds, all tests
#   scripts/test.sh --fast     plain build, tests not labelled slow
#   scripts/test.sh --tsan     a ThreadSanitizer build, all tests
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
scripts/install-deps.sh

jobs=$(nproc)
# Lets ccache reuse objects across checkouts of the same tree.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build_and_test() {
  local dir=$1 ctest_args=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" $ctest_args)
}

case "$mode" in
  --fast)
    build_and_test build "-LE slow"
    ;;
  --tsan)
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      build_and_test build-tsan "" -DTARNWICK_SANITIZE=thread -DTARNWICK_BUILD_BENCH=OFF
    ;;
  all)
    build_and_test build ""
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
      build_and_test build-asan "" "-DTARNWICK_SANITIZE=address;undefined" -DTARNWICK_BUILD_BENCH=OFF
    ;;
  *)
    echo "usage: scripts/test.sh [--fast|--tsan]" >&2
    exit 2
    ;;
esac
