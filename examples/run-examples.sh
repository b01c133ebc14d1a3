#!/usr/bin/env bash
# Validates every example; files named invalid-* are meant to fail (status 1),
# all others to pass (status 0). Files ending in .hex are read with --hex.
set -u
tool=${1:?usage: run-examples.sh PATH/TO/tulvex-validate}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
cd "$(dirname "$0")/.." || exit 1
dir=examples
failures=0
for f in "$dir"/*.tv "$dir"/*.hex; do
  [ -e "$f" ] || continue
  name=$(basename "$f")
  args=()
  [[ $name == *.hex ]] && args+=(--hex)
  expected=0
  [[ $name == invalid-* ]] && expected=1
  "$tool" "${args[@]}" "$f" 2>&1
  status=$?
  if [ "$status" -eq "$expected" ]; then
    echo "  -> exit status $status (as meant)"
  else
    echo "  -> exit status $status, but $expected was meant"
    failures=$((failures + 1))
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "$failures example(s) did not give the status they are meant to give"
  exit 1
fi
echo "All examples gave the status they are meant to give."
