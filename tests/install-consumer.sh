#!/usr/bin/env bash
# Checks an installed tulvex as a user of it would: the tools run, and
# programs outside this tree build and run against the library through
# find_package(tulvex) and through plain pkg-config.
#   install-consumer.sh PREFIX SOURCE_DIR
# PREFIX is where it was installed (make install PREFIX=..., or the usr/ of
# unpacked Debian packages); the libraries may sit in lib/ or lib/<triplet>/.
set -euo pipefail
prefix=$(cd "${1:?usage: install-consumer.sh PREFIX SOURCE_DIR}" && pwd)
source=$(cd "${2:?usage: install-consumer.sh PREFIX SOURCE_DIR}" && pwd)
work=$(mktemp -d /tmp/tulvex-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "install-consumer: $*" >&2
  exit 1
}
# same EXPECTED COMMAND...: runs the command and compares what it prints.
same() {
  local expected=$1 actual
  shift
  actual=$("$@") || fail "failed: $*"
  [ "$actual" = "$expected" ] || fail "$*: printed '$actual', not '$expected'"
}

pc=$(find "$prefix/lib" -name tulvex.pc -printf '%h\n' | head -n 1)
[ -n "$pc" ] || fail "no tulvex.pc under $prefix/lib"
libdir=$(dirname "$pc")
[ -f "$prefix/include/tulvex/Slice.h" ] || fail "no headers in $prefix/include"
[ -f "$libdir/libtulvex.a" ] || fail "no static library in $libdir"
# The shared library with its soname, as the dynamic loader and the linker find it.
soname=$(readelf -d "$libdir/libtulvex.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
{ [ "$soname" = libtulvex.so.0 ] && [ -e "$libdir/$soname" ]; } || fail "soname '$soname' in $libdir"

# The tools, linked statically against the library, run from anywhere.
same "The tulvex in infile '/proc/self/fd/0' is valid" \
  bash -c "printf 18 | '$prefix/bin/tulvex-validate' --hex"
if [ -x "$prefix/bin/tulvex-from-json" ]; then
  same '{"a":[1,2]}' bash -c "echo '{\"a\":[1,2]}' | '$prefix/bin/tulvex-from-json' |
    '$prefix/bin/tulvex-to-json'"
fi

# Validating and reading needs the core alone: no JSON parser, no threads.
cmake -S "$source/tests/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
if ninja -C "$work/cmake" -t commands consumer | grep -E 'simdjson|pthread'; then
  fail "the core consumer links more than the core"
fi
same tulvex "$work/cmake/consumer"

export PKG_CONFIG_PATH="$pc"
# shellcheck disable=SC2046
g++ -o "$work/pc-consumer" "$source/tests/consumer/main.cpp" $(pkg-config --cflags --libs tulvex)
same tulvex env LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
# --static adds what the static library needs itself.
# shellcheck disable=SC2046
g++ -static -o "$work/pc-static-consumer" "$source/tests/consumer/main.cpp" \
  $(pkg-config --static --cflags --libs tulvex)
same tulvex "$work/pc-static-consumer"

if [ -f "$pc/tulvex-json.pc" ]; then
  json='{"name":"tulvex","tags":["fast","small"]}'
  cmake -S "$source/tests/consumer-json" -B "$work/cmake-json" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cmake-json" >/dev/null
  same "$json" "$work/cmake-json/json-consumer"
  # shellcheck disable=SC2046
  g++ -o "$work/pc-json-consumer" "$source/tests/consumer-json/main.cpp" \
    $(pkg-config --cflags --libs tulvex-json)
  same "$json" env LD_LIBRARY_PATH="$libdir" "$work/pc-json-consumer"
fi
# The Python module, where it was built: Debian's python3 imports it from the
# folder it was installed to (lib/python3/dist-packages under /usr,
# lib/python3.X/dist-packages elsewhere).
module=$(find "$prefix/lib" -path '*dist-packages/tulvex*.so' | head -n 1)
if [ -n "$module" ]; then
  same '{"a":[1,2]}' env PYTHONPATH="$(dirname "$module")" /usr/bin/python3 -c \
    'import tulvex; print(tulvex.View(tulvex.dumps({"a": [1, 2]})).to_json())'
fi
echo "installed tulvex in $prefix works through CMake, pkg-config and Python"
