#!/usr/bin/env bash
# End-to-end benchmark of tulvex-validate on generated values of about
# 512 MiB, one for each outermost layout (indexed array, unindexed array,
# compact array, indexed object, compact object) and the hex text of the
# indexed array: wall time against `cat FILE > /dev/null` on the same warm
# file, on every processor this script may use and on two of them, the peak
# resident memory (from /usr/bin/time -v) against the file size plus 16 MiB,
# and the split between reading and validating.
#
#   bash bench/tool-bench.sh [BUILD_DIR]     (default: build/bench)
#
# Environment:
#   TULVEX_TOOL              the tool to measure (default: BUILD_DIR/tulvex-validate)
#   TULVEX_TOOL_BENCH_BYTES  size of each generated value (default 536870912)
#   TULVEX_TOOL_BENCH_RUNS   timed runs of each command; medians are reported (default 5)
#   TULVEX_TOOL_BENCH_DIR    scratch directory (default: a new directory under /tmp)
#   TULVEX_BENCH_RESULTS     where tool.json and tool.md go (default: bench/results)
#
# One input is on disk at a time (with its hex text, about 1.6 GiB); each is
# deleted when it has been measured.

set -u
set -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-build/bench}" && pwd) || exit 1
results=${TULVEX_BENCH_RESULTS:-$here/results}
tool=${TULVEX_TOOL:-$build/tulvex-validate}
gen=$build/bench/tool-bench-input
bytes=${TULVEX_TOOL_BENCH_BYTES:-536870912}
runs=${TULVEX_TOOL_BENCH_RUNS:-5}
layouts=(indexed-array unindexed-array compact-array indexed-object compact-object)

die() {
  echo "tool-bench: $*" >&2
  exit 1
}

[ -x "$tool" ] || die "no tool at $tool (build the tulvex-validate target)"
[ -x "$gen" ] || die "no input generator at $gen (build the tool-bench-input target)"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian package 'time')"
command -v taskset >/dev/null || die "taskset is missing (Debian package 'util-linux')"
mkdir -p "$results"

work=${TULVEX_TOOL_BENCH_DIR:-$(mktemp -d /tmp/tulvex-tool-bench.XXXXXX)}
mkdir -p "$work"
trap 'rm -f "$work/value.tv" "$work/value.hex" "$work/helper" "$work/figures.tsv"; rmdir "$work" 2>/dev/null' EXIT

# The helper times reading and validating inside one process. Its figures
# are for reference only, so a helper that does not build is left out.
helper=
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
cxx=${cxx:-c++}
if [ -f "$build/libtulvex.a" ] && [ -f "$build/tools/libtulvex_tools.a" ] &&
  "$cxx" -O3 -DNDEBUG -std=c++20 -I"$src/include" -I"$src/tools" "$here/tool-bench-helper.cpp" \
    "$build/tools/libtulvex_tools.a" "$build/libtulvex.a" $(pkg-config --libs libxxhash) -lsimdjson -o "$work/helper"; then
  helper=$work/helper
else
  echo "tool-bench: the phase helper does not build; phases not measured" >&2
fi

# Two processors of those this process may use, for the two-processor runs.
two_cpus=$(taskset -pc $$ 2>/dev/null | sed -n 's/.*: //p' | python3 -c '
import sys
cpus = []
for part in sys.stdin.read().strip().split(","):
    if "-" in part:
        a, b = part.split("-")
        cpus += range(int(a), int(b) + 1)
    elif part:
        cpus.append(int(part))
print(",".join(map(str, cpus[:2])) if len(cpus) >= 2 else "")
' 2>/dev/null)
[ -n "$two_cpus" ] || die "fewer than two processors available: the two-processor runs need two"

# Seconds of wall time of one run of "$@" (stdout discarded).
wall() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null || return 1
  t1=$EPOCHREALTIME
  echo "$t0 $t1" | awk '{ printf "%.6f\n", $2 - $1 }'
}

# The wall times of $runs runs of a command, separated by commas.
timed() {
  local i t out=()
  for ((i = 0; i < runs; i++)); do
    t=$(wall "$@") || { echo "tool-bench: failed: $*" >&2; return 1; }
    out+=("$t")
  done
  (IFS=,; echo "${out[*]}")
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Peak resident set size in KiB of one run, from /usr/bin/time -v.
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p'
}

# Medians of the fields read=, decode=, validate= over $runs helper runs.
phases() {
  local out i f
  if [ -z "$helper" ]; then
    echo nan; echo nan; echo nan
    return
  fi
  out=$(for ((i = 0; i < runs; i++)); do "$helper" read "$@"; done)
  for f in read decode validate; do
    echo "$out" | sed -n "s/.*\\b$f=\\([0-9.]*\\).*/\\1/p" | median
  done
}

# Measures the tool on one file and appends a line to the figures.
measure() {
  local name=$1 file=$2 size
  shift 2
  size=$(stat -c %s "$file")
  local out
  out=$("$tool" "$@" "$file" 2>&1) || die "the tool rejects the generated $name input: $out"
  cat "$file" >/dev/null  # warm the page cache
  echo "measuring $name ($size bytes), $runs runs each"
  local t_cat t_tool t_tool2 m_tool p_loop p_tool
  t_cat=$(timed cat "$file") || exit 1
  t_tool=$(timed "$tool" "$@" "$file") || exit 1
  t_tool2=$(timed taskset -c "$two_cpus" "$tool" "$@" "$file") || exit 1
  m_tool=$(peak_kib "$tool" "$@" "$file")
  local hexarg=()
  [ $# -gt 0 ] && hexarg=(hex)
  mapfile -t p_loop < <(phases "$file" loop "${hexarg[@]}")
  mapfile -t p_tool < <(phases "$file" tool "${hexarg[@]}")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$size" "$t_cat" "$t_tool" \
    "$t_tool2" "$m_tool" "${p_loop[0]}" "${p_loop[1]}" "${p_loop[2]}" "${p_tool[0]}" \
    "${p_tool[1]}" "${p_tool[2]}" >>"$tsv"
}

tsv="$work/figures.tsv"
: >"$tsv"
for layout in "${layouts[@]}"; do
  hexfile=()
  [ "$layout" = indexed-array ] && hexfile=("$work/value.hex")
  "$gen" "$layout" "$bytes" "$work/value.tv" "${hexfile[@]}" || die "generating $layout failed"
  measure "$layout" "$work/value.tv"
  rm -f "$work/value.tv"
  if [ ${#hexfile[@]} -gt 0 ]; then
    measure "$layout-hex" "$work/value.hex" --hex
    rm -f "$work/value.hex"
  fi
done

python3 - "$tsv" "$results" "$tool" "$runs" "$two_cpus" <<'EOF'
import json, os, statistics, sys

tsv, results, tool, runs, two_cpus = sys.argv[1:6]
MiB = 1 << 20
rows = []
with open(tsv) as f:
    for line in f:
        (name, size, t_cat, t_tool, t_tool2, m_tool, l_read, l_dec, l_val, h_read, h_dec,
         h_val) = line.rstrip("\n").split("\t")
        times = lambda text: [float(t) for t in text.split(",")]
        rows.append(dict(name=name, size=int(size), t_cat=times(t_cat), t_tool=times(t_tool),
                         t_tool2=times(t_tool2), m_tool=int(m_tool or 0) * 1024,
                         phases=[float(x) for x in (l_read, l_dec, l_val, h_read, h_dec, h_val)]))

def entries(name, seconds, size):
    """Google Benchmark style: one entry per run and the median."""
    out = []
    for i, s in enumerate(seconds):
        out.append({"name": name, "run_name": name, "run_type": "iteration",
                    "repetition_index": i, "iterations": 1, "real_time": s * 1e9,
                    "cpu_time": s * 1e9, "time_unit": "ns", "bytes_per_second": size / s})
    m = statistics.median(seconds)
    out.append({"name": name + "_median", "run_name": name, "run_type": "aggregate",
                "aggregate_name": "median", "repetitions": len(seconds), "iterations": 1,
                "real_time": m * 1e9, "cpu_time": m * 1e9, "time_unit": "ns",
                "bytes_per_second": size / m})
    return out

bench = []
checks = []
for r in rows:
    for group, tool_times in (("BM_Tool", r["t_tool"]), ("BM_Tool2Cpus", r["t_tool2"])):
        bench += entries(f"{group}/{r['name']}/tulvex-validate", tool_times, r["size"])
        bench += entries(f"{group}/{r['name']}/cat", r["t_cat"], r["size"])
    limit = r["size"] + 16 * MiB
    checks.append({"name": f"peak memory of tulvex-validate, {r['name']}",
                   "ok": 0 < r["m_tool"] <= limit,
                   "text": f"{r['m_tool'] / MiB:.0f} MiB (limit: file {r['size'] / MiB:.0f} MiB"
                           f" + 16 MiB = {limit / MiB:.0f} MiB)"})
with open(os.path.join(results, "tool.json"), "w") as f:
    json.dump({"context": {"executable": "tool-bench"}, "benchmarks": bench, "checks": checks},
              f, indent=1)

def ms(s):
    return "-" if s != s else f"{s * 1000:.0f} ms"

md = ["## tulvex-validate end to end", "",
      f"Tool: `{tool}`. Medians of {runs} runs, warm page cache; \"x cat\" is the tool's wall "
      "time over `cat FILE > /dev/null` on every processor this run may use (target: at most "
      f"2x; hex text 4x) and on processors {two_cpus} (target: at most 4x). The phases are "
      "timed inside one process: \"loop\" is the plain way on one thread (32768-byte reads "
      "into a std::string, hex decoded into a new string, one validate call), \"tool\" what "
      "the tool does (the file mapped read-only, or hex text decoded in "
      "pieces while it is read, shown as decoding; members validated by several threads).", "",
      "| Input | Bytes | cat | tulvex-validate | x cat | 2 CPUs | x cat | Peak RSS | Limit "
      "| Read (loop) | Decode (loop) | Validate (loop) | Read (tool) | Decode (tool) "
      "| Validate (tool) |",
      "|" + "---|" * 15]
for r in rows:
    cat = statistics.median(r["t_cat"])
    t1 = statistics.median(r["t_tool"])
    t2 = statistics.median(r["t_tool2"])
    bound1 = 4 if r["name"].endswith("-hex") else 2
    limit = r["size"] + 16 * MiB
    verdict = lambda x, bound: f"{x:.2f}x " + ("ok" if x <= bound else "ABOVE")
    md.append(f"| {r['name']} | {r['size']} | {ms(cat)} | {ms(t1)} | {verdict(t1 / cat, bound1)} "
              f"| {ms(t2)} | {verdict(t2 / cat, 4)} | {r['m_tool'] / MiB:.0f} MiB "
              f"{'ok' if 0 < r['m_tool'] <= limit else 'OVER'} | {limit / MiB:.0f} MiB | "
              + " | ".join(ms(p) for p in r["phases"]) + " |")
with open(os.path.join(results, "tool.md"), "w") as f:
    f.write("\n".join(md) + "\n")
print("\n".join(md))
EOF
