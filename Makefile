# Quick start:
#   make run    build the library and the tools (release build) and validate every file in examples/
#   make test   build and run every test in the release build and in a sanitizer build, walk the
#               user's path (install, consumers, the README's commands, packages), fuzz briefly
# Other targets: bench, fuzz, tsan, install (PREFIX=...), package, format, test-normal, clean.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 15

# Debian packages the build, the tests, the benchmarks and the fuzzers need.
PACKAGES := g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev \
  libbenchmark-dev libxxhash-dev libsimdjson-dev libbson-dev rapidjson-dev \
  libdouble-conversion-dev libfmt-dev clang libfuzzer-14-dev libclang-rt-14-dev time \
  dpkg-dev clang-format python3 python3-dev pybind11-dev python3-pytest python3-msgpack python3-cbor2

RELEASE := $(BUILD)/release
# Warnings are errors in every build made here; a hand configure gets warnings only.
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTULVEX_WERROR=ON

.PHONY: all deps format format-check run test test-normal test-sanitize test-release test-debug-deep bench fuzz fuzz-smoke tsan \
  install package clean

all: run

# Installs missing packages when running as root; otherwise prints the line to run.
deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = "0" ]; then \
	    echo "Installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	  else \
	    echo "Missing Debian packages. Run as root:"; \
	    echo "  apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

$(RELEASE)/build.ninja: | deps
	cmake -S . -B $(RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release

# The libraries and the tools only; test-release builds the rest of the tree.
run: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target programs
	@bash examples/run-examples.sh $(RELEASE)/tulvex-validate

# The release tree is the one users build, so it runs every test; the sanitizer
# tree covers -O2. test-normal (RelWithDebInfo, without sanitizers) is for debugging.
test: deps format-check test-release test-sanitize test-debug-deep fuzz-smoke

# The C++ sources keep the layout of .clang-format; `make format` applies it.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')
format-check: deps
	clang-format --dry-run --Werror $(FORMAT_FILES)

format: deps
	clang-format -i $(FORMAT_FILES)

test-normal: deps
	cmake -S . -B $(BUILD)/normal $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULVEX_BENCH=OFF
	cmake --build $(BUILD)/normal -j $(JOBS)
	cd $(BUILD)/normal && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(BUILD)/sanitize $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULVEX_SANITIZE=ON -DTULVEX_BENCH=OFF
	cmake --build $(BUILD)/sanitize -j $(JOBS)
	cd $(BUILD)/sanitize && ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The walks over nested values keep their levels on the heap, so the stack a
# value needs must not depend on the optimisation level: the deep-nesting
# tests (small thread stacks) also run unoptimised.
DEEP_TESTS := ValidatorDeepTest WalkDeepTest JsonImportDeepTest
space := $(subst ,, )
test-debug-deep: deps
	cmake -S . -B $(BUILD)/debug $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTULVEX_BENCH=OFF -DTULVEX_PYTHON=OFF
	cmake --build $(BUILD)/debug -j $(JOBS) --target $(DEEP_TESTS)
	cd $(BUILD)/debug && ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(DEEP_TESTS)))$$'

# Runs every fuzz harness briefly with a fixed seed when clang is there.
fuzz-smoke: deps
	@if command -v clang++ >/dev/null && [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) FUZZ_SEED=1; \
	else echo "fuzz-smoke: skipped (no clang++ or no harnesses)"; fi

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTULVEX_FUZZ=ON -DTULVEX_SANITIZE=ON -DTULVEX_TESTS=OFF -DTULVEX_BENCH=OFF
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	@bash fuzz/run-fuzzers.sh $(BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_SEED)

tsan: deps
	cmake -S . -B $(BUILD)/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULVEX_TSAN=ON -DTULVEX_BENCH=OFF
	cmake --build $(BUILD)/tsan -j $(JOBS)
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure \
	  -R 'Thread|AsmFunctions|Utf8|ValidatorTest|ToolSupport|ValidateTool'

bench: deps
	cmake -S . -B $(BUILD)/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTULVEX_TESTS=OFF -DTULVEX_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	@bash bench/run-benchmarks.sh $(BUILD)/bench
	/usr/bin/python3 bench/python_bench.py $(BUILD)/bench

install: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target programs
	cmake --install $(RELEASE) --prefix $(PREFIX)

# Debian packages of the release build in $(RELEASE)/packages.
package: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target programs
	cd $(RELEASE) && cpack -G DEB -B packages

# What a user does: the whole release tree builds and passes every test, the
# README's commands among them; an install into a fresh prefix and the unpacked
# Debian packages serve consumers through find_package and pkg-config.
test-release: deps $(RELEASE)/build.ninja
	cmake -S . -B $(RELEASE) -DTULVEX_WERROR=ON
	cmake --build $(RELEASE) -j $(JOBS)
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)
	@tmp=$$(mktemp -d /tmp/tulvex-user-XXXXXX) && trap 'rm -rf "$$tmp"' EXIT && set -e && \
	  $(MAKE) --no-print-directory install PREFIX=$$tmp/prefix >/dev/null && \
	  bash tests/install-consumer.sh $$tmp/prefix . && \
	  rm -rf $(RELEASE)/packages && $(MAKE) --no-print-directory package >/dev/null && \
	  for deb in $(RELEASE)/packages/*.deb; do dpkg -x $$deb $$tmp/root; done && \
	  bash tests/install-consumer.sh $$tmp/root/usr .

clean:
	rm -rf $(BUILD)
