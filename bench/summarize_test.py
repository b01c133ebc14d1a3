#!/usr/bin/env python3
"""Checks of the ratio table's pairing and target accounting (run by run-benchmarks.sh)."""

import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarize  # noqa: E402


def runs(name, times_ns, **counters):
    """Repetitions of one benchmark and their median aggregate, as Google Benchmark writes."""
    out = [dict(name=name, run_name=name, run_type="iteration", real_time=t, time_unit="ns",
                **counters) for t in times_ns]
    median = sorted(times_ns)[len(times_ns) // 2]
    out.append(dict(name=name + "_median", run_name=name, run_type="aggregate",
                    aggregate_name="median", real_time=median, time_unit="ns", **counters))
    return out


class SummarizeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.targets = os.path.join(self.dir.name, "targets.txt")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, benchmarks):
        path = os.path.join(self.dir.name, name + ".json")
        with open(path, "w") as f:
            json.dump({"context": {"executable": name}, "benchmarks": benchmarks}, f)
        return path

    def summarize(self, targets, *paths, partial=False):
        with open(self.targets, "w") as f:
            f.write(targets)
        argv = ["summarize.py", "--targets", self.targets] + (["--partial"] if partial else [])
        out = io.StringIO()
        old = sys.argv
        sys.argv = argv + list(paths)
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                status = summarize.main()
        finally:
            sys.argv = old
        return status, out.getvalue()

    def test_layouts_pair_with_the_documents_peers_and_every_target_counts(self):
        path = self.write("PeersBench",
                          runs("BM_Validate/doc-sorted/tulvex", [100, 110, 120])
                          + runs("BM_Validate/doc-compact/tulvex", [300, 300, 300])
                          + runs("BM_Validate/doc/simdjson", [200, 220, 240]))
        status, text = self.summarize(
            "Validate doc-{sorted,compact} tulvex simdjson 1.5\n", path)
        self.assertEqual(status, 0)
        self.assertIn("1 of 2 targets met.", text)
        self.assertIn("| Validate | doc-sorted | tulvex | simdjson | 2.00x | 1.67x - 2.40x "
                      "| >= 1.5x | ok |", text)
        self.assertIn("| Validate | doc-compact | tulvex | simdjson | 0.73x", text)
        self.assertIn("BELOW", text)

    def test_a_missing_or_failed_contender_is_a_missed_target_and_fails_the_run(self):
        path = self.write("PeersBench",
                          runs("BM_Validate/a-sorted/tulvex", [100])
                          + [dict(name="BM_Validate/b-sorted/tulvex",
                                  run_name="BM_Validate/b-sorted/tulvex", error_occurred=True,
                                  error_message="cannot read b")]
                          + runs("BM_Validate/b/bson", [100]))
        targets = "Validate {a,b,c}-sorted tulvex bson 3\n"
        status, text = self.summarize(targets, path)
        self.assertEqual(status, 1)
        self.assertIn("0 of 3 targets met.", text)
        self.assertIn("BM_Validate/a-sorted: tulvex against bson (target >= 3x) not run: bson",
                      text)
        self.assertIn("BM_Validate/b-sorted: tulvex against bson (target >= 3x) failed", text)
        self.assertIn("cannot read b", text)
        self.assertIn("BM_Validate/c-sorted: tulvex against bson (target >= 3x) not run: "
                      "tulvex, bson", text)
        status, text = self.summarize(targets, path, partial=True)
        self.assertEqual(status, 0)
        self.assertIn("0 of 0 targets met.", text)

    def test_pairs_stay_within_one_executable_and_counter_targets_count(self):
        a = self.write("ABench", runs("BM_Dtoa/x/tulvex", [100])
                       + runs("BM_Dtoa/x/fmt", [300], target_ratio=2.0))
        b = self.write("BBench", runs("BM_Dtoa/x/snprintf", [50]))
        status, text = self.summarize("", a, b)
        self.assertEqual(status, 0)
        self.assertIn("1 of 1 targets met.", text)
        self.assertNotIn("snprintf", text)

    def test_failed_checks_count_as_missed(self):
        path = os.path.join(self.dir.name, "tool.json")
        with open(path, "w") as f:
            json.dump({"context": {"executable": "tool-bench"}, "benchmarks": [],
                       "checks": [{"name": "memory a", "ok": True, "text": "1 MiB"},
                                  {"name": "memory b", "ok": False, "text": "9 MiB"}]}, f)
        status, text = self.summarize("", path)
        self.assertEqual(status, 0)
        self.assertIn("1 of 2 targets met.", text)
        self.assertIn("- tool-bench memory b: 9 MiB", text)


if __name__ == "__main__":
    unittest.main()
