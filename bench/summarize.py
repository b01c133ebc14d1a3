#!/usr/bin/env python3
"""Turns Google Benchmark JSON files into one Markdown table of ratios.

Benchmark names follow BM_<Group>/<input>/<contender>. Contenders whose name
starts with "tulvex" are ours; every other contender of the same group in the
same file is a peer when its input is the same, or when our input is
<document>-<layout> and the peer's is <document> (a peer's work does not
depend on our layout). Each of our contenders is paired with each peer, and
the ratio is peer time / our time (medians of the repetitions, real time per
iteration, i.e. per document), so a ratio above 1 means we are faster.

The targets come from a targets file (bench/targets.txt): every pair it names
must be present, and a missing one is listed and makes the exit status 1
(unless --partial says that only part of the benchmarks ran). A peer's counter
"target_ratio" adds a target for pairs the file does not name. A result file
may also hold "checks" (name, ok, text) that count as targets, such as the
memory limits of the tool benchmark. Counters whose names start with "ratio"
are listed as reported by the benchmark itself.

Usage: summarize.py [--targets FILE] [--partial] [--out FILE] [--append FILE.md ...]
                    RESULT.json...
"""

import argparse
import itertools
import json
import math
import os
import re
import statistics
import sys

# Name parts that Google Benchmark appends for run settings; they say nothing
# about the contender and are dropped before the name is split.
SETTING_PART = re.compile(
    r"^(real_time|process_time|manual_time|threads:\d+|iterations:\d+|"
    r"repeats:\d+|min_time:[0-9.e+-]+s?|min_warmup_time:[0-9.e+-]+s?)$")

TIME_UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def is_ours(contender):
    return contender.lower().startswith("tulvex")


def split_name(run_name):
    """Returns (group, input, contender) or None when the name has fewer than two parts."""
    parts = [p for p in run_name.split("/") if not SETTING_PART.match(p)]
    if len(parts) < 2:
        return None
    group = parts[0][3:] if parts[0].startswith("BM_") else parts[0]
    contender = parts[-1]
    inp = "/".join(parts[1:-1]) if len(parts) > 2 else "-"
    return group, inp, contender


def time_ns(entry):
    unit = TIME_UNIT_NS.get(entry.get("time_unit", "ns"), 1.0)
    return entry["real_time"] * unit


class Result:
    """One benchmark of one file: median time, spread, rate and counters."""

    def __init__(self, median_entry, times):
        self.entry = median_entry
        self.median = time_ns(median_entry)
        self.low = min(times) if times else self.median
        self.high = max(times) if times else self.median
        self.repetitions = len(times)

    def counter(self, name):
        value = self.entry.get(name)
        return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def load_file(path):
    """(suite, {run_name: Result}, [(run_name, error)], [checks]) of one JSON file."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    suite = os.path.basename(data.get("context", {}).get("executable", path))
    suite = re.sub(r"Bench$", "", suite)
    medians = {}
    iterations = {}
    errors = []
    order = []
    for b in data.get("benchmarks", []):
        run_name = b.get("run_name", b.get("name", ""))
        if run_name not in order:
            order.append(run_name)
        if b.get("error_occurred"):
            if all(e[0] != run_name for e in errors):
                errors.append((run_name, b.get("error_message", "error")))
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[run_name] = b
        else:
            iterations.setdefault(run_name, []).append(b)
    results = {}
    for run_name in order:
        if any(e[0] == run_name for e in errors):
            continue
        times = [time_ns(e) for e in iterations.get(run_name, [])]
        entry = medians.get(run_name)
        if entry is None and run_name in iterations:
            entry = median_entry(iterations[run_name])
        if entry is not None:
            results[run_name] = Result(entry, times)
    return suite, results, errors, data.get("checks", [])


def median_entry(entries):
    """A synthetic median entry when the file holds single repetitions only."""
    if len(entries) == 1:
        return entries[0]
    out = dict(entries[0])
    for key, value in entries[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            values = [e[key] for e in entries if isinstance(e.get(key), (int, float))]
            out[key] = statistics.median(values)
    return out


def expand(text):
    """Shell-like brace expansion of one word: "{a,b}-x" -> ["a-x", "b-x"]."""
    pieces = re.split(r"(\{[^{}]*\})", text)
    choices = [p[1:-1].split(",") if p.startswith("{") else [p] for p in pieces]
    return ["".join(c) for c in itertools.product(*choices)]


def load_targets(path):
    """{(group, input, ours, peer): ratio} from a targets file."""
    targets = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != 5:
                raise ValueError(f"{path}:{number}: expected GROUP INPUT OURS PEER RATIO")
            group, inp, ours, peer, ratio = fields
            for one in expand(inp):
                targets[(group, one, ours, peer)] = float(ratio)
    return targets


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_spread(result):
    if result.repetitions < 2:
        return fmt_time(result.median)
    return f"{fmt_time(result.median)} ({fmt_time(result.low)} - {fmt_time(result.high)})"


def fmt_gbs(result):
    bps = result.counter("bytes_per_second")
    return f"{bps / 1e9:.2f}" if bps else ""


def fmt_ratio(r):
    if r is None or math.isnan(r):
        return "n/a"
    return f"{r:.2f}x"


def document_of(inp):
    """'twitter-sorted' -> 'twitter': the input a layout-independent peer carries."""
    return inp.rsplit("-", 1)[0] if "-" in inp else None


def build(paths, targets):
    pairs = {}        # (group, input, ours, peer) -> row
    self_reported = []
    errors = []
    checks = []
    present = set()   # (group, input, contender) of every benchmark that ran or failed
    for path in paths:
        try:
            suite, results, file_errors, file_checks = load_file(path)
        except (OSError, ValueError) as e:
            errors.append(f"{os.path.basename(path)}: cannot read ({e})")
            continue
        for run_name, message in file_errors:
            errors.append(f"{suite} {run_name}: {message}")
            parsed = split_name(run_name)
            if parsed:
                present.add(parsed)
        checks += [(suite, c) for c in file_checks]
        by_group = {}
        for run_name, result in results.items():
            for counter, value in result.entry.items():
                if counter.startswith("ratio") and isinstance(value, (int, float)):
                    self_reported.append((suite, run_name, counter, value))
            parsed = split_name(run_name)
            if parsed is None:
                continue
            present.add(parsed)
            group, inp, contender = parsed
            by_group.setdefault(group, {}).setdefault(inp, []).append((contender, result))
        for group, inputs in by_group.items():
            for inp, members in inputs.items():
                peers = [m for m in members if not is_ours(m[0])]
                if not peers and document_of(inp) in inputs:
                    peers = [m for m in inputs[document_of(inp)] if not is_ours(m[0])]
                for our_name, our in members:
                    if not is_ours(our_name):
                        continue
                    for peer_name, peer in peers:
                        key = (group, inp, our_name, peer_name)
                        target = targets.get(key, peer.counter("target_ratio"))
                        pairs[key] = dict(suite=suite, ours=our, peer=peer,
                                          target=target if target and target > 0 else None)
    return pairs, self_reported, errors, checks, present


def pair_row(key, p):
    group, inp, our_name, peer_name = key
    ours, peer = p["ours"], p["peer"]
    ratio = peer.median / ours.median if ours.median > 0 else float("nan")
    low = peer.low / ours.high if ours.high > 0 else float("nan")
    high = peer.high / ours.low if ours.low > 0 else float("nan")
    spread = f"{fmt_ratio(low)} - {fmt_ratio(high)}" if ours.repetitions > 1 else ""
    target = p["target"]
    status = ""
    if target is not None:
        status = "ok" if ratio >= target else "BELOW"
    return [p["suite"], group, inp, our_name, peer_name, fmt_ratio(ratio), spread,
            f">= {target:g}x" if target is not None else "", status, fmt_gbs(ours),
            fmt_gbs(peer), fmt_spread(ours), fmt_spread(peer)]


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c) for c in r) + " |")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--targets", help="targets file (default: targets.txt beside this script)",
                    default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "targets.txt"))
    ap.add_argument("--partial", action="store_true",
                    help="only some benchmarks ran: targets without results are not failures")
    ap.add_argument("--out", help="also write the Markdown to this file")
    ap.add_argument("--append", action="append", default=[],
                    help="Markdown file appended after the table (if it exists)")
    ap.add_argument("results", nargs="*")
    args = ap.parse_args()

    targets = load_targets(args.targets)
    pairs, self_reported, errors, checks, present = build(args.results, targets)
    rows = sorted((pair_row(k, p) for k, p in pairs.items()), key=lambda r: tuple(r[:5]))

    missing = []
    for key in sorted(targets):
        if key in pairs:
            continue
        group, inp, our_name, peer_name = key
        absent = [name for name in (our_name, peer_name)
                  if (group, inp, name) not in present
                  and (name == our_name or (group, document_of(inp), name) not in present)]
        why = ("not run: " + ", ".join(absent)) if absent else "failed (see Not measured)"
        missing.append(f"BM_{group}/{inp}: {our_name} against {peer_name} "
                       f"(target >= {targets[key]:g}x) {why}")

    below = [r for r in rows if r[8] == "BELOW"]
    with_target = sum(1 for r in rows if r[8])
    checks_failed = [(s, c) for s, c in checks if not c.get("ok")]
    total = with_target + len(checks) + (0 if args.partial else len(missing))
    met = with_target - len(below) + len(checks) - len(checks_failed)

    out = ["# Benchmark ratios", "",
           "Ratio = peer time / our time per document (medians of the repetitions, measured "
           "in the same process); above 1 means we are faster. Spread: the ratio's range "
           "over the repetitions (slowest of ours against fastest of the peer's, and the "
           "reverse). Times: median (min - max). GB/s is each contender's own input.", ""]
    out.append(f"{met} of {total} targets met.")
    if missing:
        out += ["", "Targets without results" + (" (partial run):" if args.partial else ":"), ""]
        out += [f"- {m}" for m in missing]
    if below or checks_failed:
        out += ["", "Below target:", ""]
        out += [f"- {r[0]} {r[1]}/{r[2]}: {r[3]} against {r[4]} {r[5]} (target {r[7]})"
                for r in below]
        out += [f"- {s} {c.get('name')}: {c.get('text', '')}" for s, c in checks_failed]
    out.append("")
    if rows:
        out += markdown_table(
            ["Suite", "Group", "Input", "Ours", "Peer", "Ratio", "Spread", "Target", "",
             "Ours GB/s", "Peer GB/s", "Ours time", "Peer time"], rows)
    else:
        out.append("No pairs of our benchmarks and peers found.")
    if checks:
        out += ["", "## Other targets", ""]
        out += markdown_table(["Suite", "Check", "", "Measured"],
                              [[s, c.get("name", ""), "ok" if c.get("ok") else "OVER",
                                c.get("text", "")] for s, c in checks])
    if self_reported:
        out += ["", "## Ratios reported by the benchmarks", ""]
        out += markdown_table(["Suite", "Benchmark", "Counter", "Value"],
                              [[s, n, c, f"{v:.3g}"] for s, n, c, v in sorted(self_reported)])
    if errors:
        out += ["", "## Not measured", ""] + [f"- {e}" for e in errors]
    for extra in args.append:
        if os.path.exists(extra):
            with open(extra, encoding="utf-8") as f:
                out += ["", f.read().rstrip()]
    text = "\n".join(out) + "\n"
    sys.stdout.write(text)
    if args.out:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    if missing and not args.partial:
        print(f"summarize: {len(missing)} targets without results", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
