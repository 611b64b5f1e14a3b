"""Searches from many processes while one rescans a stale index.

Copies the standard library (without site-packages) to a temporary project,
scans it once, then makes the index stale (one file rewritten with a new
function) and starts, at the same moment, one process that scans and N
processes that each search for the new function. Prints each process's
outcome and time, the number of scans the index recorded, and whether every
search answered from the fresh index. Exits non-zero when a search failed or
missed the new function.

Usage: python bench/concurrent_search_bench.py [--searchers N] [--keep]
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import qorra_native

CHILD = r"""
import sys, time, qorra_native
root, mode, go = sys.argv[1], sys.argv[2], float(sys.argv[3])
atlas = qorra_native.Atlas(root)
while time.time() < go:
    time.sleep(0.001)
t0 = time.perf_counter()
try:
    if mode == "scan":
        atlas.scan()
        found = -1
    else:
        found = sum(1 for a in atlas.search("qorra_bench_marker") if a["symbol_name"] == "qorra_bench_marker")
    print(f"ok {found} {time.perf_counter() - t0:.2f}")
except Exception as e:
    print(f"fail {type(e).__name__}: {e} {time.perf_counter() - t0:.2f}")
"""


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--searchers", type=int, default=8)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    stdlib = Path(sysconfig.get_paths()["stdlib"])
    tmp = Path(tempfile.mkdtemp(prefix="qorra-concurrent-bench-"))
    project = tmp / "stdlib"
    shutil.copytree(stdlib, project, ignore=shutil.ignore_patterns("site-packages", "__pycache__", "*.pyc"))
    try:
        start = time.perf_counter()
        qorra_native.Atlas(str(project)).scan()
        first_scan_s = time.perf_counter() - start
        db = project / ".qorra" / "atlas.sqlite"
        runs_before = sqlite3.connect(db).execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]

        # Stale: a file newer than the recorded time, holding a new function.
        target = project / "json" / "__init__.py"
        target.write_text(target.read_text() + "\n\ndef qorra_bench_marker():\n    return 1\n")
        future = time.time() + 5
        os.utime(target, (future, future))

        go = time.time() + 1.0
        procs = [("scan", subprocess.Popen([sys.executable, "-c", CHILD, str(project), "scan", str(go)],
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))]
        for _ in range(args.searchers):
            procs.append(("search", subprocess.Popen([sys.executable, "-c", CHILD, str(project), "search", str(go)],
                                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
        bad = 0
        for mode, proc in procs:
            out, _ = proc.communicate(timeout=600)
            line = out.strip().splitlines()[-1] if out.strip() else f"no output (exit {proc.returncode})"
            ok = line.startswith("ok") and (mode == "scan" or line.split()[1] == "1")
            bad += not ok
            print(f"{mode:6s} {line}")
        runs = sqlite3.connect(db).execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0] - runs_before
        print(f"first scan: {first_scan_s:.2f} s; index {db.stat().st_size / 1e6:.1f} MB")
        print(f"scans recorded while {args.searchers} processes searched: {runs}")
        print(f"failed or stale answers: {bad}")
        return 1 if bad else 0
    finally:
        if args.keep:
            print(f"kept: {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
