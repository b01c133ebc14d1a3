#!/usr/bin/python3
"""Python module speed beside its peers, in one run, on the real JSON documents.

Each peer reads and writes its own encoding of the same document, made once
with its own module. Prints the time of every operation and the ratios the
module is meant to reach; --strict makes a missed ratio the exit status.

    bench/python_bench.py [--strict] [--cpu N] [BUILD_DIR]

BUILD_DIR is a build folder whose python/ holds the module (default:
build/release). The documents come from $TULVEX_CORPUS_DIR/json or, by
default, ../shared/corpus/json beside the checkout.
"""

import argparse
import gc
import json
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The document, and one key three levels deep in it, read through View.
DOCUMENTS = [
    ("twitter.json", ("statuses", 0, "id")),
    ("citm_catalog.json", ("events", "138586751", "name")),
    ("canada.json", ("features", 0, "type")),
]

# (name, what is compared, peer's time over ours must reach this)
TARGETS = [
    ("loads vs msgpack.unpackb", "unpack", 1.5),
    ("loads vs json.loads", "json_loads", 3.0),
    ("dumps vs msgpack.packb", "pack", 1.0),
    ("View key vs msgpack.unpackb", "lookup", 100.0),
]


def fail(message):
    sys.stderr.write("python_bench: " + message + "\n")
    sys.exit(2)


def calls_for(function, min_seconds):
    """How many calls of `function` last about min_seconds."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            function()
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds / 4:
            return max(1, int(number * (min_seconds / elapsed)))
        number *= 4


def median_times(functions, min_seconds=0.1, rounds=9):
    """Seconds per call of each function: the median of `rounds` runs. The
    runs of all functions take turns, so that a burst of load on a shared
    machine slows every contender alike instead of one of them, and the
    median leaves out the runs that such a burst hit."""
    numbers = {name: calls_for(f, min_seconds) for name, f in functions.items()}
    runs = {name: [] for name in functions}
    gc.disable()
    try:
        for _ in range(rounds):
            for name, function in functions.items():
                number = numbers[name]
                start = time.perf_counter()
                for _ in range(number):
                    function()
                runs[name].append((time.perf_counter() - start) / number)
    finally:
        gc.enable()
    return {name: statistics.median(r) for name, r in runs.items()}


def lookup(view, path):
    for step in path:
        view = view[step]
    return view.value()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--strict", action="store_true", help="exit 1 when a ratio is missed")
    parser.add_argument("--cpu", type=int, metavar="N",
                        help="run on CPU N only, as taskset -c N would (steadier figures)")
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    module_dir = os.path.join(os.path.abspath(args.build_dir), "python")
    sys.path.insert(0, module_dir)
    try:
        import tulvex
    except ImportError as e:
        fail("cannot import tulvex from %s (%s); build the module first" % (module_dir, e))
    try:
        import msgpack
    except ImportError:
        fail("msgpack is missing (Debian: python3-msgpack)")
    try:
        import cbor2
    except ImportError:
        fail("cbor2 is missing (Debian: python3-cbor2)")

    corpus = os.environ.get("TULVEX_CORPUS_DIR",
                            os.path.join(ROOT, "..", "shared", "corpus"))
    corpus = os.path.join(corpus, "json")

    print("tulvex from %s, Python %s" % (tulvex.__file__, sys.version.split()[0]))
    print("%-18s %-22s %12s" % ("document", "operation", "time"))
    missed = []
    ratios = {}
    for name, path in DOCUMENTS:
        file = os.path.join(corpus, name)
        if not os.path.isfile(file):
            fail("corpus document %s is missing" % file)
        with open(file, "rb") as f:
            text = f.read()
        document = json.loads(text)
        ours = tulvex.dumps(document)
        packed = msgpack.packb(document)
        cbor = cbor2.dumps(document)
        if tulvex.loads(ours) != document:
            fail("tulvex.loads(tulvex.dumps(x)) differs from x for " + name)
        view = tulvex.View(ours)
        expected = document
        for step in path:
            expected = expected[step]
        if lookup(view, path) != expected:
            fail("View lookup of %r gives the wrong value in %s" % (path, name))

        times = median_times({
            "tulvex.loads": lambda: tulvex.loads(ours),
            "msgpack.unpackb": lambda: msgpack.unpackb(packed),
            "cbor2.loads": lambda: cbor2.loads(cbor),
            "json.loads": lambda: json.loads(text),
            "tulvex.dumps": lambda: tulvex.dumps(document),
            "msgpack.packb": lambda: msgpack.packb(document),
            "cbor2.dumps": lambda: cbor2.dumps(document),
            "tulvex.View()": lambda: tulvex.View(ours),
            "View key": lambda: lookup(view, path),
        })
        for operation, seconds in times.items():
            print("%-18s %-22s %9.1f us" % (name, operation, seconds * 1e6))
        ratios[name] = {
            "unpack": times["msgpack.unpackb"] / times["tulvex.loads"],
            "json_loads": times["json.loads"] / times["tulvex.loads"],
            "pack": times["msgpack.packb"] / times["tulvex.dumps"],
            "lookup": times["msgpack.unpackb"] / times["View key"],
        }
        print("%-18s sizes: tulvex %d, msgpack %d, cbor %d, json %d bytes"
              % (name, len(ours), len(packed), len(cbor), len(text)))

    print()
    print("%-30s %8s  %s" % ("ratio (peer time / ours)", "target",
                             "  ".join("%14s" % n for n, _ in DOCUMENTS)))
    for title, key, target in TARGETS:
        cells = []
        for name, _ in DOCUMENTS:
            value = ratios[name][key]
            ok = value >= target
            if not ok:
                missed.append("%s on %s: %.2f < %.1f" % (title, name, value, target))
            cells.append("%13.2f%s" % (value, " " if ok else "!"))
        print("%-30s %8.1f  %s" % (title, target, "  ".join(cells)))
    if missed:
        print("\nbelow target (!):\n  " + "\n  ".join(missed))
        if args.strict:
            sys.exit(1)
    else:
        print("\nevery ratio meets its target")


if __name__ == "__main__":
    main()
