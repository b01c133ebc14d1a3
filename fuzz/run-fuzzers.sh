#!/usr/bin/env bash
# Runs every fuzz harness for a while and fails when any of them finds a crash.
#
#   fuzz/run-fuzzers.sh BUILD_DIR SECONDS [SEED]
#
# BUILD_DIR is a build tree configured with -DTULVEX_FUZZ=ON (the harnesses are
# in BUILD_DIR/fuzz). Each harness runs SECONDS seconds on a starting corpus
# written from fuzz/seeds/<harness>.txt into a temporary directory, so the
# checkout is never modified.
# With SEED the runs use -seed=SEED. Crash reproducers are kept in
# BUILD_DIR/fuzz-artifacts/<harness>/ and printed as hex.

set -u

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [SEED]" >&2
  exit 2
fi
if [ ! -d "$1" ]; then
  echo "$0: no build directory $1" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
seconds=$2
seed=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

# Every fuzz/*Fuzzer.cpp is a harness; each must have been built.
harnesses=()
for source in "$here"/*Fuzzer.cpp; do
  harnesses+=("$(basename "$source" .cpp)")
done

# Extra libFuzzer flags per harness. The string primitives are checked at
# every limit of every input, so their inputs are kept shorter.
flags_for() {
  case "$1" in
    JsonPrimitivesFuzzer) echo "-max_len=512" ;;
    DtoaFuzzer) echo "-max_len=64" ;;
    *) echo "-max_len=4096" ;;
  esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tulvex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts="$build_dir/fuzz-artifacts"
seed_writer="$build_dir/fuzz/fuzz-seed-writer"
if [ ! -x "$seed_writer" ]; then
  echo "$0: no seed writer $seed_writer" >&2
  exit 2
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
total=0
printf '%-26s %12s %10s  %s\n' "harness" "executions" "exec/s" "result"
for name in "${harnesses[@]}"; do
  flags=$(flags_for "$name")
  exe="$build_dir/fuzz/$name"
  if [ ! -x "$exe" ]; then
    printf '%-26s %12s %10s  %s\n' "$name" "-" "-" "MISSING ($exe)"
    failed+=("$name")
    continue
  fi
  corpus="$work/corpus-$name"
  rm -rf "$artifacts/$name"
  mkdir -p "$corpus" "$artifacts/$name"
  seeds="$here/seeds/$name.txt"
  if [ ! -f "$seeds" ] || ! "$seed_writer" "$seeds" "$corpus"; then
    printf '%-26s %12s %10s  %s\n' "$name" "-" "-" "NO SEEDS ($seeds)"
    failed+=("$name")
    continue
  fi
  log="$work/$name.log"
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 -print_final_stats=1
        -artifact_prefix="$artifacts/$name/" $flags)
  if [ -n "$seed" ]; then
    args+=(-seed="$seed")
  fi
  (cd "$work" && TMPDIR="$work" "$exe" "${args[@]}" "$corpus") >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  execs=${execs:-0}
  total=$((total + execs))
  if [ $rc -eq 0 ]; then
    printf '%-26s %12s %10s  %s\n' "$name" "$execs" "${rate:--}" "ok"
  else
    printf '%-26s %12s %10s  %s\n' "$name" "$execs" "${rate:--}" "FAILED (exit $rc)"
    failed+=("$name")
    echo "---- $name: last lines of the log ----"
    tail -n 60 "$log"
    for crash in "$artifacts/$name"/crash-* "$artifacts/$name"/leak-* \
                 "$artifacts/$name"/timeout-* "$artifacts/$name"/oom-*; do
      [ -f "$crash" ] || continue
      echo "---- reproducer $crash ($(wc -c <"$crash") bytes) ----"
      od -An -tx1 -v "$crash" | head -n 40
    done
    cp "$log" "$artifacts/$name/last-run.log"
  fi
done
echo "total executions: $total"

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "all harnesses ran clean"
