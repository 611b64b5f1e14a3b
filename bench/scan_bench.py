"""Scan speed against the interpreter's own parser.

Copies the standard library (without site-packages) to a temporary project,
then, in one process and one run: times plain ast.parse over exactly the files
the scan indexes, a scan into a fresh index, a rescan of the unchanged
project, and searches that pass the staleness gate without rescanning.
Prints the figures; asserts nothing.

With --dump FILE the scans' results, the searches' answers and the index rows
are written to FILE (bench_dump.py), to compare two builds byte for byte.

Usage: python bench/scan_bench.py [--keep] [--dump FILE]
"""
import ast
import resource
import shutil
import statistics
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_dump import Dump  # noqa: E402

import qorra_native  # noqa: E402


def main() -> None:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    dump_path = Path(sys.argv[sys.argv.index("--dump") + 1]) if "--dump" in sys.argv else None
    tmp = Path(tempfile.mkdtemp(prefix="qorra-scan-bench-"))
    dump = Dump(dump_path, tmp=tmp)
    project = tmp / "stdlib"
    shutil.copytree(stdlib, project, ignore=shutil.ignore_patterns("site-packages", "__pycache__", "*.pyc"))
    try:
        atlas = qorra_native.Atlas(str(project))
        files = atlas.glob_python_files("*", limit=10**9)
        size = sum((project / f).stat().st_size for f in files)

        start = time.perf_counter()
        parsed = failed = 0
        for rel in files:
            try:
                ast.parse((project / rel).read_bytes())
                parsed += 1
            except (SyntaxError, ValueError):
                failed += 1
        parse_s = time.perf_counter() - start

        start = time.perf_counter()
        result = atlas.scan()
        scan_s = time.perf_counter() - start

        # A rescan of the unchanged project replaces every row.
        start = time.perf_counter()
        rescan = atlas.scan()
        rescan_s = time.perf_counter() - start
        dump.add("scan", result)
        dump.add("rescan", rescan)
        dump.index("after rescan", project)

        def median_ms(query: str, runs: int = 50) -> float:
            times = []
            for _ in range(runs):
                t0 = time.perf_counter()
                atlas.search(query)
                times.append(time.perf_counter() - t0)
            return statistics.median(times) * 1000

        # The first search after a scan also loads the searched columns into memory.
        t0 = time.perf_counter()
        atlas.search("open")
        first_ms = (time.perf_counter() - t0) * 1000
        dump.add("search open", atlas.search("open"))
        dump.add("search get_%s", atlas.search("get_%s"))
        search_ms = median_ms("open")
        wildcard_ms = median_ms("get_%s")
        peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

        stats = result["stats"]
        print(f"files: {len(files)} ({size / 1e6:.1f} MB); ast.parse ok {parsed}, failed {failed}")
        print(f"scan: {stats['files_parsed']} parsed, {stats['files_failed']} failed, "
              f"{stats['artifacts_found']} artifacts")
        print(f"ast.parse alone: {parse_s * 1000:.0f} ms")
        print(f"scan:            {scan_s * 1000:.0f} ms  ({scan_s / parse_s:.2f} x ast.parse)")
        print(f"rescan:          {rescan_s * 1000:.0f} ms  ({rescan_s / parse_s:.2f} x ast.parse)")
        print(f"search median:   {search_ms:.2f} ms (gate passing, 50 runs)")
        print(f"search 'get_%s': {wildcard_ms:.2f} ms median; first search after the scan {first_ms:.1f} ms")
        print(f"peak RSS:        {peak_mb:.0f} MB")
    finally:
        dump.__exit__()
        if "--keep" not in sys.argv:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
