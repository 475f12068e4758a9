#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan+UBSan and runs each for N seconds
# (default 60). Any crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIN_SANITIZER=address -DTAVRIN_FUZZ=ON -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"
shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
# Targets run side by side, half as many at a time as there are cores (each
# fuzzer is one process), so a short run costs its seconds once per batch.
par=$(( $(nproc) / 2 )); [ "$par" -ge 1 ] || par=1
logs=build-fuzz/logs
mkdir -p "$logs"
run_one() {
  local name=$1 corpus=build-fuzz/corpus/$1 seeds=fuzz/seeds/$1
  mkdir -p "$corpus"
  [ -d "$seeds" ] || seeds=
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 \
    "build-fuzz/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" $seeds >"$logs/$name.log" 2>&1
}
pids=() names=()
status=0
wait_one() {
  local pid=${pids[0]} name=${names[0]} rc=0
  wait "$pid" || rc=$?
  echo "-- $name for ${secs}s: $([ "$rc" -eq 0 ] && echo ok || echo "FAILED ($rc)")"
  tail -n 3 "$logs/$name.log"
  [ "$rc" -eq 0 ] || status=1
  pids=("${pids[@]:1}") names=("${names[@]:1}")
}
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  run_one "$name" &
  pids+=($!) names+=("$name")
  [ "${#pids[@]}" -lt "$par" ] || wait_one
done
while [ "${#pids[@]}" -gt 0 ]; do wait_one; done
exit "$status"
