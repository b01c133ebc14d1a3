#!/usr/bin/env bash
# End-to-end benchmark of tulvex-validate on a generated value of about 1 GiB
# and on its hex text: wall time against `cat FILE > /dev/null` on the same
# file (warm cache), the split between reading and validating, and the peak
# resident memory reported by /usr/bin/time -v.
#
#   bash bench/tool-bench.sh [BUILD_DIR]     (default: build/bench)
#
# Environment:
#   TULVEX_TOOL              the tool to measure (default: BUILD_DIR/tulvex-validate)
#   TULVEX_TOOL_BENCH_BYTES  size of the generated value (default 1073741824)
#   TULVEX_TOOL_BENCH_RUNS   timed runs of each command; medians are reported (default 5)
#   TULVEX_TOOL_BENCH_DIR    scratch directory (default: a new directory under /tmp)
#   TULVEX_BENCH_RESULTS     where tool.json and tool.md go (default: bench/results)
#
# The generated files are deleted when the script ends.

set -u
set -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-build/bench}" && pwd) || exit 1
results=${TULVEX_BENCH_RESULTS:-$here/results}
tool=${TULVEX_TOOL:-$build/tulvex-validate}
bytes=${TULVEX_TOOL_BENCH_BYTES:-1073741824}
runs=${TULVEX_TOOL_BENCH_RUNS:-5}

die() {
  echo "tool-bench: $*" >&2
  exit 1
}

[ -x "$tool" ] || die "no tool at $tool (build the tulvex-validate target)"
[ -f "$build/libtulvex.a" ] || die "no $build/libtulvex.a"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian package 'time')"
mkdir -p "$results"

work=${TULVEX_TOOL_BENCH_DIR:-$(mktemp -d /tmp/tulvex-tool-bench.XXXXXX)}
mkdir -p "$work"
trap 'rm -f "$work/value.tv" "$work/value.hex" "$work/helper" "$work/figures.tsv"; rmdir "$work" 2>/dev/null' EXIT

# The helper generates the input and times the phases inside one process.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
cxx=${cxx:-c++}
"$cxx" -O3 -DNDEBUG -std=c++20 -I"$src/include" "$here/tool-bench-helper.cpp" \
  "$src/tools/support/ConcurrentValidation.cpp" -pthread "$build/libtulvex.a" $(pkg-config --libs libxxhash) -lsimdjson -o "$work/helper" ||
  die "cannot build the helper"

echo "generating a value of about $bytes bytes and its hex text in $work"
"$work/helper" gen "$work/value.tv" "$work/value.hex" "$bytes" || die "generation failed"
bin_size=$(stat -c %s "$work/value.tv")
hex_size=$(stat -c %s "$work/value.hex")

# Seconds of wall time of one run of "$@" (stdout discarded).
wall() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null || return 1
  t1=$EPOCHREALTIME
  echo "$t0 $t1" | awk '{ printf "%.6f\n", $2 - $1 }'
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Median wall time of $runs runs of a command.
timed() {
  local i
  for ((i = 0; i < runs; i++)); do
    wall "$@" || { echo "tool-bench: failed: $*" >&2; echo nan; return; }
  done | median
}

# Peak resident set size in KiB of one run, from /usr/bin/time -v.
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p'
}

# Median of one field (read=, decode=, validate=) over $runs helper runs.
phases() {
  local out i
  out=$(for ((i = 0; i < runs; i++)); do "$work/helper" read "$@"; done)
  for f in read decode validate; do
    echo "$out" | sed -n "s/.*\\b$f=\\([0-9.]*\\).*/\\1/p" | median
  done
}

check_valid() {
  local out
  out=$("$tool" "$@" 2>&1) || die "the tool rejects the generated input: $out"
}

check_valid "$work/value.tv"
check_valid --hex "$work/value.hex"

# Two processors of those this process may use, for the two-processor run.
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

# Warm the page cache for both files.
cat "$work/value.tv" "$work/value.hex" >/dev/null

tsv="$work/figures.tsv"
: >"$tsv"
for kind in binary hex; do
  if [ $kind = binary ]; then
    file=$work/value.tv; size=$bin_size; flag=(); hexarg=()
  else
    file=$work/value.hex; size=$hex_size; flag=(--hex); hexarg=(hex)
  fi
  echo "measuring $kind input ($size bytes), $runs runs each"
  t_cat=$(timed cat "$file")
  t_tool=$(timed "$tool" "${flag[@]}" "$file")
  # The same on two processors, the smallest machine this runs on.
  if [ -n "$two_cpus" ]; then
    t_tool2=$(timed taskset -c "$two_cpus" "$tool" "${flag[@]}" "$file")
  else
    t_tool2=nan
  fi
  mapfile -t p_loop < <(phases "$file" loop "${hexarg[@]}")
  mapfile -t p_tool < <(phases "$file" tool "${hexarg[@]}")
  m_tool=$(peak_kib "$tool" "${flag[@]}" "$file")
  m_cat=$(peak_kib cat "$file")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$size" "$bin_size" \
    "$t_cat" "$t_tool" "${p_loop[0]}" "${p_loop[1]}" "${p_loop[2]}" \
    "${p_tool[0]}" "${p_tool[1]}" "${p_tool[2]}" "$m_tool" "$m_cat" "$t_tool2" >>"$tsv"
done

python3 - "$tsv" "$results" "$tool" "$runs" <<'EOF'
import json, os, sys

tsv, results, tool, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
MiB = 1 << 20
rows = []
with open(tsv) as f:
    for line in f:
        (kind, size, bin_size, t_cat, t_tool, s_read, s_dec, s_val, h_read, h_dec, h_val,
         m_tool, m_cat, t_tool2) = line.rstrip("\n").split("\t")
        rows.append(dict(kind=kind, size=int(size), bin_size=int(bin_size),
                         t_cat=float(t_cat), t_tool=float(t_tool),
                         s_read=float(s_read), s_dec=float(s_dec), s_val=float(s_val),
                         h_read=float(h_read), h_dec=float(h_dec), h_val=float(h_val),
                         m_tool=int(m_tool or 0) * 1024, m_cat=int(m_cat or 0) * 1024,
                         t_tool2=float(t_tool2)))

def entry(name, seconds, size, **counters):
    e = {"name": name + "_median", "run_name": name, "run_type": "aggregate",
         "aggregate_name": "median", "repetitions": runs, "iterations": 1,
         "real_time": seconds * 1e9, "cpu_time": seconds * 1e9, "time_unit": "ns",
         "bytes_per_second": size / seconds if seconds > 0 else 0}
    e.update(counters)
    return e

bench = []
for r in rows:
    inp = f"{r['kind']}-{r['size'] / MiB:.0f}MiB"
    bench.append(entry(f"BM_Tool/{inp}/tulvex-validate", r["t_tool"], r["size"]))
    bench.append(entry(f"BM_Tool/{inp}/cat", r["t_cat"], r["size"], target_ratio=0.25))
    if r["t_tool2"] == r["t_tool2"]:  # not NaN
        bench.append(entry(f"BM_Tool2Cpus/{inp}/tulvex-validate", r["t_tool2"], r["size"]))
        bench.append(entry(f"BM_Tool2Cpus/{inp}/cat", r["t_cat"], r["size"], target_ratio=0.25))
    # Reading (and hex decoding) alone, without validation.
    bench.append(entry(f"BM_ToolRead/{inp}/tulvex_loop", r["s_read"] + r["s_dec"], r["size"]))
    bench.append(entry(f"BM_ToolRead/{inp}/tulvex_tool", r["h_read"] + r["h_dec"], r["size"]))
    bench.append(entry(f"BM_ToolRead/{inp}/cat", r["t_cat"], r["size"]))
with open(os.path.join(results, "tool.json"), "w") as f:
    json.dump({"context": {"executable": "tool-bench"}, "benchmarks": bench}, f, indent=1)

def ms(s):
    return f"{s * 1000:.0f} ms"

md = ["## tulvex-validate end to end", "",
      f"Tool: `{tool}`. Medians of {runs} runs, warm page cache. \"x cat\" is the tool's wall "
      "time over `cat FILE > /dev/null` (target: at most 4x), on every processor this run may "
      "use and on two of them. The phases are timed inside one process: \"loop\" is the plain "
      "way on one thread (32768-byte reads into a std::string, hex decoded into a new string, "
      "one validate call), \"tool\" what the tool does (ranges read side by side into "
      "huge-page memory, or hex text decoded in pieces while it is read, shown as decoding; "
      "members validated by several threads).", "",
      "| Input | Bytes | cat | tulvex-validate | x cat | 2 CPUs | x cat | Read (loop) "
      "| Decode (loop) | Validate (loop) | Read (tool) | Decode (tool) | Validate (tool) "
      "| Peak RSS | Limit | Memory |",
      "|" + "---|" * 16]
for r in rows:
    if r["kind"] == "binary":
        limit = r["size"] + 16 * MiB
    else:
        limit = r["size"] + r["bin_size"] + 16 * MiB
    xcat = r["t_tool"] / r["t_cat"] if r["t_cat"] > 0 else float("nan")
    status = "ok" if 0 < r["m_tool"] <= limit else "OVER"
    xcat2 = r["t_tool2"] / r["t_cat"] if r["t_cat"] > 0 else float("nan")
    verdict = lambda x: "ok" if x <= 4 else ("ABOVE" if x == x else "")
    md.append(f"| {r['kind']} | {r['size']} | {ms(r['t_cat'])} | {ms(r['t_tool'])} | "
              f"{xcat:.2f}x {verdict(xcat)} | {ms(r['t_tool2'])} | {xcat2:.2f}x {verdict(xcat2)} | "
              f"{ms(r['s_read'])} | {ms(r['s_dec'])} | {ms(r['s_val'])} | {ms(r['h_read'])} | "
              f"{ms(r['h_dec'])} | {ms(r['h_val'])} | "
              f"{r['m_tool'] / MiB:.0f} MiB | {limit / MiB:.0f} MiB | {status} |")
with open(os.path.join(results, "tool.md"), "w") as f:
    f.write("\n".join(md) + "\n")
print("\n".join(md))
EOF
