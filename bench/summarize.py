#!/usr/bin/env python3
"""Turns Google Benchmark JSON files into one Markdown table of ratios.

Benchmark names follow BM_<Group>/<input>/<contender>. Contenders whose name
starts with "tulvex" are ours; every other contender with the same group and
input in the same file is a peer. Each of our contenders is paired with each
peer, and the ratio is peer time / our time (median real time), so a ratio
above 1 means we are faster. A peer may carry the counter "target_ratio": the
ratio we aim for against it. Counters whose names start with "ratio" are
listed as reported by the benchmark itself.

Usage: summarize.py [--out FILE] [--append FILE.md ...] RESULT.json...
"""

import argparse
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


def load_runs(path):
    """Median entry per run name of one JSON file, in the order of first appearance."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    suite = os.path.basename(data.get("context", {}).get("executable", path))
    medians = {}
    iterations = {}
    order = []
    for b in data.get("benchmarks", []):
        run_name = b.get("run_name", b.get("name", ""))
        if run_name not in order:
            order.append(run_name)
        if b.get("error_occurred"):
            medians.setdefault(run_name, {"error": b.get("error_message", "error")})
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[run_name] = b
        else:
            iterations.setdefault(run_name, []).append(b)
    runs = []
    for run_name in order:
        entry = medians.get(run_name)
        if entry is None and run_name in iterations:
            entry = median_of(iterations[run_name])
        if entry is not None:
            runs.append((run_name, entry))
    return suite, runs


def median_of(entries):
    """A synthetic median entry when the file holds single repetitions only."""
    if len(entries) == 1:
        return entries[0]
    out = dict(entries[0])
    for key, value in entries[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            values = [e[key] for e in entries if isinstance(e.get(key), (int, float))]
            out[key] = statistics.median(values)
    return out


def time_ns(entry):
    unit = TIME_UNIT_NS.get(entry.get("time_unit", "ns"), 1.0)
    return entry["real_time"] * unit


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_gbs(entry):
    bps = entry.get("bytes_per_second")
    if not bps:
        return ""
    return f"{bps / 1e9:.2f}"


def fmt_ratio(r):
    if r is None or math.isnan(r):
        return "n/a"
    return f"{r:.2f}x"


def build_rows(paths):
    rows = []
    self_reported = []
    skipped = []
    for path in paths:
        try:
            suite, runs = load_runs(path)
        except (OSError, ValueError) as e:
            skipped.append(f"{os.path.basename(path)}: cannot read ({e})")
            continue
        suite = re.sub(r"Bench$", "", suite)
        keyed = {}
        keys = []
        for run_name, entry in runs:
            parsed = split_name(run_name)
            if "error" in entry:
                skipped.append(f"{suite} {run_name}: {entry['error']}")
                continue
            for counter, value in entry.items():
                if counter.startswith("ratio") and isinstance(value, (int, float)):
                    self_reported.append((suite, run_name, counter, value))
            if parsed is None:
                continue
            group, inp, contender = parsed
            if (group, inp) not in keyed:
                keyed[(group, inp)] = []
                keys.append((group, inp))
            keyed[(group, inp)].append((contender, entry))
        for group, inp in keys:
            members = keyed[(group, inp)]
            ours = [m for m in members if is_ours(m[0])]
            peers = [m for m in members if not is_ours(m[0])]
            for our_name, our in ours:
                for peer_name, peer in peers:
                    t_ours = time_ns(our)
                    t_peer = time_ns(peer)
                    ratio = t_peer / t_ours if t_ours > 0 else float("nan")
                    target = peer.get("target_ratio")
                    status = ""
                    if isinstance(target, (int, float)) and target > 0:
                        status = "ok" if ratio >= target else "BELOW"
                        target_text = f">= {target:g}x"
                    else:
                        target_text = ""
                    rows.append([suite, group, inp, our_name, peer_name, fmt_ratio(ratio),
                                 target_text, status, fmt_gbs(our), fmt_gbs(peer),
                                 fmt_time(t_ours), fmt_time(t_peer)])
    # Random interleaving shuffles the order of the runs; sort for a stable table.
    rows.sort(key=lambda r: tuple(r[:5]))
    self_reported.sort()
    return rows, self_reported, skipped


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c) for c in r) + " |")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="also write the Markdown to this file")
    ap.add_argument("--append", action="append", default=[],
                    help="Markdown file appended after the table (if it exists)")
    ap.add_argument("results", nargs="*")
    args = ap.parse_args()

    rows, self_reported, skipped = build_rows(args.results)
    out = ["# Benchmark ratios", "",
           "Ratio = peer time / our time (medians of repeated runs, same process); "
           "above 1 means we are faster. GB/s is each contender's own input.", ""]
    if rows:
        below = [r for r in rows if r[7] == "BELOW"]
        with_target = sum(1 for r in rows if r[7])
        out.append(f"{with_target - len(below)} of {with_target} targets met.")
        if below:
            out += ["", "Below target:", ""]
            out += [f"- {r[0]} {r[1]}/{r[2]}: {r[3]} against {r[4]} {r[5]} (target {r[6]})"
                    for r in below]
        out.append("")
        out += markdown_table(
            ["Suite", "Group", "Input", "Ours", "Peer", "Ratio", "Target", "", "Ours GB/s",
             "Peer GB/s", "Ours time", "Peer time"], rows)
    else:
        out.append("No pairs of our benchmarks and peers found.")
    if self_reported:
        out += ["", "## Ratios reported by the benchmarks", ""]
        out += markdown_table(["Suite", "Benchmark", "Counter", "Value"],
                              [[s, n, c, f"{v:.3g}"] for s, n, c, v in self_reported])
    if skipped:
        out += ["", "## Not measured", ""] + [f"- {s}" for s in skipped]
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
