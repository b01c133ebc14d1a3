#!/usr/bin/env bash
# Memory and time of tulvex-from-json on large generated inputs made of the
# corpus documents:
#
#  1. one JSON array of the corpus documents over and over (about 94 MB):
#     peak resident memory (from /usr/bin/time -v) against the JSON size, at
#     most 2.5 times it;
#  2. newline-delimited JSON of about 1 GB (each corpus document on one line,
#     and the records of their large arrays a line each, over and over) read
#     with --lines, to standard output (the value built in memory) and into a
#     file with -o (written as it is made): wall time, peak resident memory
#     against the longest line plus the value (or, into a file, plus 8 bytes
#     a line), tulvex-validate's verdict and the same bytes from both.
#
#   bash bench/from-json-bench.sh [BUILD_DIR]     (default: build/bench)
#
# Environment:
#   TULVEX_FROM_JSON_DOCUMENT_BYTES  size of the array document (default 94000000)
#   TULVEX_FROM_JSON_LINES_BYTES     size of the NDJSON text (default 1000000000)
#   TULVEX_FROM_JSON_BENCH_DIR       scratch directory (default: a new one under /tmp)
#
# Needs about three times the NDJSON size on disk; everything is deleted at
# the end. Exit status 1 when a bound is exceeded or a step fails.

set -u
set -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-build/bench}" && pwd) || exit 1
corpus=$src/../shared/corpus/json
[ -d "$corpus" ] || corpus=/work/shared/corpus/json
documentBytes=${TULVEX_FROM_JSON_DOCUMENT_BYTES:-94000000}
linesBytes=${TULVEX_FROM_JSON_LINES_BYTES:-1000000000}

die() {
  echo "from-json-bench: $*" >&2
  exit 1
}

for tool in tulvex-from-json tulvex-to-json tulvex-validate; do
  [ -x "$build/$tool" ] || die "no $tool in $build (build the tools)"
done
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian package 'time')"
docs=("$corpus"/*.json)
[ -f "${docs[0]}" ] || die "no corpus documents in $corpus"

work=${TULVEX_FROM_JSON_BENCH_DIR:-$(mktemp -d /tmp/tulvex-from-json-bench.XXXXXX)}
mkdir -p "$work"
trap 'rm -f "$work"/*.json "$work"/*.ndjson "$work"/*.tlv "$work"/time.txt; rmdir "$work" 2>/dev/null' EXIT

# Each corpus document on one line, as tulvex-to-json writes it; and, as
# most JSON lines are records of a few KB, the members of the documents'
# large arrays of records (tweets, performances) a line each, four times.
: >"$work/documents.ndjson"
: >"$work/block.ndjson"
for doc in "${docs[@]}"; do
  "$build/tulvex-from-json" "$doc" | "$build/tulvex-to-json" >>"$work/documents.ndjson" ||
    die "cannot turn $doc into one line"
  tail -n 1 "$work/documents.ndjson" >>"$work/block.ndjson"
  for pointer in /statuses /performances; do
    "$build/tulvex-from-json" "$doc" |
      "$build/tulvex-to-json" --lines --pointer "$pointer" >"$work/records.ndjson" 2>/dev/null &&
      cat "$work/records.ndjson" "$work/records.ndjson" "$work/records.ndjson" \
        "$work/records.ndjson" >>"$work/block.ndjson"
  done
done
blockBytes=$(stat -c %s "$work/block.ndjson")
longest=$(LC_ALL=C awk '{ if (length($0) > n) n = length($0) } END { print n + 1 }' "$work/block.ndjson")

# Runs a command under /usr/bin/time -v; sets seconds and peakKiB.
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" || die "failed: $*"
  peakKiB=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.txt")
  seconds=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
}

failed=0

# 1. One array document: "[" doc "," doc ... "]".
{
  printf '['
  written=1
  first=1
  while [ "$written" -lt "$documentBytes" ]; do
    while IFS= read -r line; do
      [ "$first" = 1 ] || printf ','
      first=0
      printf '%s' "$line"
      written=$((written + ${#line} + 1))
      [ "$written" -lt "$documentBytes" ] || break
    done <"$work/documents.ndjson"
  done
  printf ']'
} >"$work/document.json"
jsonBytes=$(stat -c %s "$work/document.json")
measure "$build/tulvex-from-json" -o "$work/document.tlv" "$work/document.json"
ratio=$(awk -v p="$peakKiB" -v j="$jsonBytes" 'BEGIN { printf "%.2f", p * 1024 / j }')
echo "document: $jsonBytes bytes of JSON, $(stat -c %s "$work/document.tlv") bytes written," \
  "${seconds} s, peak $((peakKiB / 1024)) MiB = ${ratio}x the JSON (bound 2.5x)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 2.5) }' || {
  echo "from-json-bench: peak memory of the document above 2.5x its size" >&2
  failed=1
}
rm -f "$work/document.json" "$work/document.tlv"

# 2. NDJSON of at least linesBytes, whole lines: the block over and over.
: >"$work/lines.ndjson"
size=0
while [ "$size" -lt "$linesBytes" ]; do
  cat "$work/block.ndjson" >>"$work/lines.ndjson"
  size=$((size + blockBytes))
done
ndjsonBytes=$(stat -c %s "$work/lines.ndjson")
lineCount=$(wc -l <"$work/lines.ndjson")
cat "$work/lines.ndjson" >/dev/null
# To standard output the value is built in memory; into a new file (-o) it
# is written as it is made.
measure "$build/tulvex-from-json" --lines "$work/lines.ndjson" >"$work/lines.tlv"
valueBytes=$(stat -c %s "$work/lines.tlv")
bound=$((longest + valueBytes + 16 * 1024 * 1024))
echo "lines: $ndjsonBytes bytes of NDJSON in $lineCount lines (longest $longest bytes)," \
  "$valueBytes bytes written"
echo "  to standard output: ${seconds} s, peak $((peakKiB / 1024)) MiB" \
  "(longest line + value written + 16 MiB: $((bound / 1048576)) MiB)"
[ $((peakKiB * 1024)) -le "$bound" ] || {
  echo "from-json-bench: peak memory of --lines above the longest line plus the value" >&2
  failed=1
}
"$build/tulvex-validate" "$work/lines.tlv" || failed=1
measure "$build/tulvex-from-json" --lines -o "$work/streamed.tlv" "$work/lines.ndjson"
bound=$((longest + 8 * lineCount + 48 * 1024 * 1024))
echo "  into a file (-o): ${seconds} s, peak $((peakKiB / 1024)) MiB" \
  "(longest line + 8 bytes a line + 48 MiB: $((bound / 1048576)) MiB)"
[ $((peakKiB * 1024)) -le "$bound" ] || {
  echo "from-json-bench: peak memory of --lines -o above the longest line plus its offsets" >&2
  failed=1
}
cmp -s "$work/lines.tlv" "$work/streamed.tlv" || {
  echo "from-json-bench: --lines -o wrote other bytes than --lines to standard output" >&2
  failed=1
}

exit "$failed"
