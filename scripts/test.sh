#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: a plain build (gcc), then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (clang) whose fuzz targets then run briefly;
# then the Windows build, run under Wine.
#   scripts/test.sh            both builds, all tests
#   scripts/test.sh --fast     plain build, tests not labelled slow
#   scripts/test.sh --tsan     a ThreadSanitizer build, all tests
#   --no-windows               (with any of the above) leaves out the Windows stage
# At the end it checks that no process the tests started is still running, and fails if one is.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
windows=1
for arg in "$@"; do
  case "$arg" in
    --fast | --tsan) mode=$arg ;;
    --no-windows) windows=0 ;;
    *)
      echo "usage: scripts/test.sh [--fast|--tsan] [--no-windows]" >&2
      exit 2
      ;;
  esac
done
scripts/install-deps.sh

jobs=$(nproc)
# Lets ccache reuse objects across checkouts of the same tree.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Every process the tests start inherits this mark in its environment.
run_mark="TARNWICK_TEST_RUN=$$-$(date +%s%N)"
build_dirs=()
started=$(date +%s)

build_and_test() {
  local dir=$1 ctest_args=$2 at status=0
  shift 2
  build_dirs+=("$PWD/$dir/")
  at=$(date +%s)
  cmake -S . -B "$dir" -G Ninja "$@" || return
  cmake --build "$dir" -j "$jobs" || return
  echo "test.sh: $dir built in $(($(date +%s) - at)) s"
  at=$(date +%s)
  # shellcheck disable=SC2086
  (cd "$dir" && env "$run_mark" ctest --output-on-failure --timeout 600 -j "$jobs" $ctest_args) ||
    status=$?
  echo "test.sh: $dir tests finished in $(($(date +%s) - at)) s with status $status"
  return "$status"
}

# A tree configured with another compiler is configured afresh (CMake cannot switch one).
use_compiler() {
  local dir=$1 compiler=$2
  if [[ -f $dir/CMakeCache.txt ]] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$compiler\$" \
    "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
}

# Pids of the processes that carry this run's mark, or whose program lies in its build trees
# (a program may clear its environment).
leftovers() {
  env -u TARNWICK_TEST_RUN grep -lzxF -- "$run_mark" /proc/[0-9]*/environ 2>/dev/null |
    cut -d/ -f3
  local proc program dir
  for proc in /proc/[0-9]*; do
    program=
    read -r -d '' program 2>/dev/null <"$proc/cmdline"
    for dir in "${build_dirs[@]}"; do
      [[ -n "$program" && $program == "$dir"* ]] && echo "${proc#/proc/}" && break
    done
  done
}

# The Windows build, cross-built with mingw-w64; its tests run under Wine in a throwaway prefix
# inside build-win, whose wineserver is ended afterwards whatever happened.
windows_stage() {
  local started_at status=0
  started_at=$(date +%s)
  # The client's pictures and icons are drawn from SVG by the Linux build's tool (Qt), which a
  # cross-build cannot run: they are made in build/ first and taken from there.
  if cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target client_art; then
    build_and_test build-win "" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DTARNWICK_ART_DIR="$PWD/build/bin" || status=$?
  else
    status=1
  fi
  if [[ -d build-win/wineprefix ]]; then
    # -k fails when the server has already gone by itself; -w waits until it has.
    WINEPREFIX="$PWD/build-win/wineprefix" wineserver -k 2>/dev/null || true
    WINEPREFIX="$PWD/build-win/wineprefix" wineserver -w || status=1
  fi
  echo "test.sh: Windows stage finished in $(($(date +%s) - started_at)) s with status $status"
  return "$status"
}

nothing_left_running() {
  local pids pid tries=20
  pids=$(leftovers | sort -un)
  # A process in the middle of its exit gets a moment.
  while [[ -n "$pids" && $tries -gt 0 ]]; do
    sleep 0.5
    tries=$((tries - 1))
    pids=$(leftovers | sort -un)
  done
  if [[ -z "$pids" ]]; then
    echo "test.sh: no process started by the tests is still running"
    return 0
  fi
  echo "test.sh: processes started by the tests are still running:" >&2
  for pid in $pids; do
    echo "  $pid $(tr '\0\n' '  ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-200)" >&2
  done
  return 1
}

status=0
case "$mode" in
  --fast)
    build_and_test build "-LE slow" || status=$?
    ;;
  --tsan)
    # Suppressions cover only races inside uninstrumented system libraries (see the file).
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp" \
      build_and_test build-tsan "" -DTARNWICK_SANITIZE=thread -DTARNWICK_BUILD_BENCH=OFF ||
      status=$?
    ;;
  all)
    build_and_test build "" || status=$?
    if [[ $status -eq 0 ]]; then
      # The sanitizer build is clang's (a second compiler's warnings and checks beside gcc's),
      # at -O1 as the sanitizers advise, and holds the fuzz targets too.
      use_compiler build-asan clang++
      CC=clang CXX=clang++ ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
        UBSAN_OPTIONS="print_stacktrace=1" build_and_test build-asan "" \
        "-DTARNWICK_SANITIZE=address;undefined" -DTARNWICK_FUZZ=ON -DTARNWICK_BUILD_BENCH=OFF \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" || status=$?
    fi
    if [[ $status -eq 0 ]]; then
      # Every fuzz target for a short fixed run on its seeds (scripts/fuzz.sh SECONDS for more).
      scripts/fuzz.sh --build-dir build-asan --runs 2000 || status=$?
    fi
    ;;
esac
if [[ $windows -eq 1 ]]; then
  windows_stage || status=$?
fi
nothing_left_running || status=1
echo "test.sh: $mode finished in $(($(date +%s) - started)) s with status $status"
exit "$status"
