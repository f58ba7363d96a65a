#!/bin/bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan+UBSan) and runs each on a copy of
# its seed corpus: `scripts/fuzz.sh SECONDS` for that long per target, or `scripts/fuzz.sh --runs
# N` for N inputs per target. The targets are built in build-fuzz, or in the tree given with
# `--build-dir DIR` when one configured with -DTARNWICK_FUZZ=ON exists (scripts/test.sh's
# sanitizer build, which then runs a short fixed run).
# Prints each target's runs, runs per second and the outcome; exits 1 when one found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build-fuzz
limit=(-max_total_time=60)
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) limit=(-runs="${2:-2000}"); shift ;;
    --build-dir) build=$2; shift ;;
    *) limit=(-max_total_time="$1") ;;
  esac
  shift
done

if [ "$build" = build-fuzz ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARNWICK_FUZZ=ON \
    -DTARNWICK_BUILD_CLIENT=OFF -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
fi
targets=(record_codec_fuzz management_line_fuzz text_codec_fuzz allow_list_fuzz
         parse_line_fuzz country_list_fuzz profile_editor_fuzz)
cmake --build "$build" -j2 --target "${targets[@]}"

failed=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus" "$build/findings/$t"
  cp -n "$root/tests/fuzz/corpus/$t"/* "$corpus/" 2>/dev/null || true
  log="$build/$t.log"
  if "$build/bin/$t" "${limit[@]}" -max_len=70000 -print_final_stats=1 \
       -artifact_prefix="$build/findings/$t/" "$corpus" >"$log" 2>&1; then
    outcome=ok
  else
    outcome="FAILED (see $log)"
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rate=$([ -n "$secs" ] && [ "$secs" -gt 0 ] && echo $(( ${runs:-0} / secs )) || echo "-")
  printf '%-22s runs %-10s runs/s %-8s %s\n' "$t" "${runs:-?}" "$rate" "$outcome"
done
exit $failed
