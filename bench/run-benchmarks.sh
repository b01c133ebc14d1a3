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
#   TULVEX_BENCH_CPU=N        pin every benchmark executable to CPU N (default: the
#                             last processor this script may use; "none": no pinning)
#
# Exits with status 1 when a benchmark fails or a target of bench/targets.txt
# has no result (a missing corpus file or peer), unless only part of the
# benchmarks was asked for.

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
# The table must not flatter: check its pairing and counting first.
if ! python3 -B "$here/summarize_test.py" >/dev/null 2>&1; then
  python3 -B "$here/summarize_test.py"
  echo "run-benchmarks: the summariser fails its own checks" >&2
  exit 1
fi
mkdir -p "$results"
# Results of an earlier run must not mix with this one's.
rm -f "$results"/*Bench.json "$results"/tool.json "$results"/tool.md "$results"/latest.md

# Every executable runs on one processor, so that ours and the peers are
# measured alike, without moving between processors.
cpu=${TULVEX_BENCH_CPU:-}
if [ -z "$cpu" ]; then
  cpu=$(taskset -pc $$ 2>/dev/null | sed -n 's/.*: //p' | tr ',' '\n' | tail -n 1 | sed 's/.*-//')
fi
pin=()
if [ "$cpu" != none ]; then
  command -v taskset >/dev/null || { echo "run-benchmarks: taskset is missing" >&2; exit 1; }
  [ -n "$cpu" ] || { echo "run-benchmarks: cannot tell the processors of this process" >&2; exit 1; }
  pin=(taskset -c "$cpu")
  echo "run-benchmarks: benchmarks pinned to processor $cpu"
fi

mapfile -t benches < <(find "$build" -maxdepth 2 -type f -perm -u+x -name '*Bench' | sort)
if [ ${#benches[@]} -eq 0 ]; then
  echo "run-benchmarks: no *Bench executables under $build (configure with -DTULVEX_BENCH=ON)" >&2
  exit 1
fi

failed=()
for exe in "${benches[@]}"; do
  name=$(basename "$exe")
  if [ -n "${TULVEX_BENCH_ONLY:-}" ] && ! [[ $name =~ $TULVEX_BENCH_ONLY ]]; then
    continue
  fi
  echo
  echo "=== $name"
  # The console shows the aggregates; the file keeps every repetition too,
  # for the spread.
  args=(--benchmark_repetitions="$reps" --benchmark_display_aggregates_only=true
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
partial=()
if [ -n "${TULVEX_BENCH_FILTER:-}${TULVEX_BENCH_ONLY:-}" ] || [ "${TULVEX_BENCH_TOOL:-1}" = "0" ]; then
  partial=(--partial)
fi
if ! python3 -B "$here/summarize.py" "${partial[@]}" --out "$results/latest.md" \
  --append "$results/tool.md" "${files[@]}"; then
  failed+=("summarize")
fi
echo "(written to $results/latest.md)"

if [ ${#failed[@]} -gt 0 ]; then
  echo "run-benchmarks: failed: ${failed[*]}" >&2
  exit 1
fi
