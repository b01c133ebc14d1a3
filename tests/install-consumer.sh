#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs a consumer
# project through find_package(tulvex) and a program through pkg-config.
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d /tmp/tulvex-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/tulvex-validate"
test -f "$prefix/include/tulvex/Slice.h"
cmake -S "$source/tests/consumer" -B "$prefix/consumer-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
"$prefix/consumer-build/consumer"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig"
# shellcheck disable=SC2046
g++ -o "$prefix/pc-consumer" "$source/tests/consumer/main.cpp" \
  $(pkg-config --cflags tulvex) $(pkg-config --libs --static tulvex)
"$prefix/pc-consumer"
echo "installed package works through CMake and pkg-config"
