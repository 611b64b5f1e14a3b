"""Speed of the code-intelligence analyses on a large real index.

Copies the standard library (tests included, without site-packages) to a
temporary project, scans it once, then times each analysis over several runs
and prints the median: detect_cycles, analyze_function_impact of the indexed
function with the most distinct callers, analyze_file_impact of the most
imported file, find_duplicates and detect_patterns (each should stay within
100 ms). As a stress figure it also times the impact of the callee text with
the most callers of all (a test assertion helper with thousands of callers).
Prints the figures; asserts nothing.

Usage: python bench/analysis_bench.py [--runs N] [--keep]
"""
import argparse
import shutil
import sqlite3
import statistics
import sysconfig
import tempfile
import time
from pathlib import Path

import qorra_native


def median_ms(call, runs):
    call()  # the first call also warms the database pages
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    stdlib = Path(sysconfig.get_paths()["stdlib"])
    tmp = Path(tempfile.mkdtemp(prefix="qorra-analysis-bench-"))
    project = tmp / "stdlib"
    shutil.copytree(stdlib, project, ignore=shutil.ignore_patterns("site-packages", "__pycache__", "*.pyc"))
    try:
        atlas = qorra_native.Atlas(str(project))
        stats = atlas.scan()["stats"]
        conn = sqlite3.connect(project / ".qorra" / "atlas.sqlite")
        counts = {table: conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
                  for table in ("artifacts", "imports", "calls")}
        function, function_callers = conn.execute(
            "SELECT callee_qualified_name, COUNT(DISTINCT caller_qualified_name) AS n FROM calls "
            "WHERE callee_qualified_name IN (SELECT qualified_name FROM artifacts) "
            "GROUP BY callee_qualified_name ORDER BY n DESC LIMIT 1").fetchone()
        callee, callee_callers = conn.execute(
            "SELECT callee_qualified_name, COUNT(DISTINCT caller_qualified_name) AS n FROM calls "
            "GROUP BY callee_qualified_name ORDER BY n DESC LIMIT 1").fetchone()
        file, importers = conn.execute(
            "SELECT target_file, COUNT(DISTINCT source_file) AS n FROM imports "
            "GROUP BY target_file ORDER BY n DESC LIMIT 1").fetchone()
        conn.close()

        print(f"index: {stats['files_parsed']} files, {counts['artifacts']} artifacts, "
              f"{counts['imports']} import edges, {counts['calls']} call edges")
        print(f"median of {args.runs} runs (target <= 100 ms each):")
        cases = [
            ("detect_cycles()", atlas.detect_cycles),
            (f"analyze_function_impact({function!r}) [{function_callers} direct callers]",
             lambda: atlas.analyze_function_impact(function)),
            (f"analyze_file_impact({file!r}) [{importers} direct importers]",
             lambda: atlas.analyze_file_impact(file)),
            ("find_duplicates()", atlas.find_duplicates),
            ("detect_patterns()", atlas.detect_patterns),
        ]
        for label, call in cases:
            print(f"  {median_ms(call, args.runs):8.1f} ms  {label}")
        stress = median_ms(lambda: atlas.analyze_function_impact(callee), max(5, args.runs // 4))
        print(f"stress: {stress:8.1f} ms  analyze_function_impact({callee!r}) [{callee_callers} direct callers]")
        print(f"results: {len(atlas.detect_cycles())} cycles, {len(atlas.find_duplicates())} duplicate pairs, "
              f"{len(atlas.detect_patterns())} patterns")
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
