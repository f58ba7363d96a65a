#!/bin/bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan+UBSan) in build-fuzz and runs each
# on a copy of its seed corpus: `scripts/fuzz.sh SECONDS` for that long per target, or
# `scripts/fuzz.sh --runs N` for N inputs per target (scripts/test.sh uses a short fixed run).
# Prints each target's runs, runs per second and the outcome; exits 1 when one found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
limit=(-max_total_time="${1:-60}")
if [ "${1:-}" = "--runs" ]; then limit=(-runs="${2:-2000}"); fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARNWICK_FUZZ=ON \
  -DTARNWICK_BUILD_CLIENT=OFF -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
targets=(record_codec_fuzz management_line_fuzz text_codec_fuzz allow_list_fuzz
         parse_line_fuzz country_list_fuzz profile_editor_fuzz)
cmake --build build-fuzz -j2 --target "${targets[@]}"

failed=0
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus" "build-fuzz/findings/$t"
  cp -n "$root/tests/fuzz/corpus/$t"/* "$corpus/" 2>/dev/null || true
  log="build-fuzz/$t.log"
  if "build-fuzz/bin/$t" "${limit[@]}" -max_len=70000 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/findings/$t/" "$corpus" >"$log" 2>&1; then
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
