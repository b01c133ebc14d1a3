#!/usr/bin/env bash
# Runs every benchmark executable of a build directory, then the end-to-end
# tool benchmark, and prints one Markdown table of ratios (also written to
# bench/results/latest.md).
#
#   bash bench/run-benchmarks.sh [BUILD_DIR]      (default: build/bench)
#
# Environment:
#   TULVEX_BENCH_REPETITIONS  repetitions per benchmark (default 5)
#   TULVEX_BENCH_FILTER       --benchmark_filter regex (default: all)
#   TULVEX_BENCH_ARGS         further Google Benchmark arguments
#   TULVEX_BENCH_ONLY         run only executables whose name matches this regex
#   TULVEX_BENCH_TOOL=0       skip the end-to-end tool benchmark
#   TULVEX_BENCH_CPU=N        pin every run to CPU N (taskset)

set -u
set -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build/bench}
results=${TULVEX_BENCH_RESULTS:-$here/results}
reps=${TULVEX_BENCH_REPETITIONS:-5}

if [ ! -d "$build" ]; then
  echo "run-benchmarks: no build directory '$build'" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
mkdir -p "$results"
# Results of an earlier run must not mix with this one's.
rm -f "$results"/*Bench.json "$results"/tool.json "$results"/tool.md "$results"/latest.md

pin=()
if [ -n "${TULVEX_BENCH_CPU:-}" ] && command -v taskset >/dev/null; then
  pin=(taskset -c "$TULVEX_BENCH_CPU")
fi

mapfile -t benches < <(find "$build" -maxdepth 2 -type f -perm -u+x -name '*Bench' | sort)
if [ ${#benches[@]} -eq 0 ]; then
  echo "run-benchmarks: no *Bench executables under $build (configure with -DTULVEX_BENCH=ON)" >&2
fi

failed=()
for exe in "${benches[@]}"; do
  name=$(basename "$exe")
  if [ -n "${TULVEX_BENCH_ONLY:-}" ] && ! [[ $name =~ $TULVEX_BENCH_ONLY ]]; then
    continue
  fi
  echo
  echo "=== $name"
  args=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true
        --benchmark_enable_random_interleaving=true
        --benchmark_out="$results/$name.json" --benchmark_out_format=json)
  if [ -n "${TULVEX_BENCH_FILTER:-}" ]; then
    args+=(--benchmark_filter="$TULVEX_BENCH_FILTER")
  fi
  # shellcheck disable=SC2206
  extra=(${TULVEX_BENCH_ARGS:-})
  if ! "${pin[@]}" "$exe" "${args[@]}" "${extra[@]}"; then
    echo "run-benchmarks: $name failed" >&2
    failed+=("$name")
  fi
done

if [ "${TULVEX_BENCH_TOOL:-1}" != "0" ]; then
  echo
  echo "=== tool-bench"
  if ! TULVEX_BENCH_RESULTS="$results" bash "$here/tool-bench.sh" "$build"; then
    echo "run-benchmarks: tool-bench failed" >&2
    failed+=("tool-bench")
  fi
fi

echo
shopt -s nullglob
files=("$results"/*Bench.json)
if [ -f "$results/tool.json" ]; then
  files+=("$results/tool.json")
fi
python3 "$here/summarize.py" --out "$results/latest.md" --append "$results/tool.md" "${files[@]}"
echo "(written to $results/latest.md)"

if [ ${#failed[@]} -gt 0 ]; then
  echo "run-benchmarks: failed: ${failed[*]}" >&2
  exit 1
fi
