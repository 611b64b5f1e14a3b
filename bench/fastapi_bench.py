"""FastAPI scaling analysis speed against a full scan of the same project.

Writes a generated FastAPI service (bench/fastapi_gen.py: by default 500
endpoints in 50 router modules) to a temporary directory, then, in one
process and one run, alternates full scans into a fresh index with scaling
analyses of the scanned, unchanged project (which pass the staleness gate
without rescanning), and prints the medians and their ratio (target: the
analysis at most 1.5 x the scan). Asserts nothing.

With --dump FILE the scans' results, the analysis reports and the index rows
are written to FILE (bench_dump.py), to compare two builds byte for byte.

Usage: python bench/fastapi_bench.py [--runs N] [--routers N] [--endpoints-per-router M] [--keep]
                                     [--dump FILE]
"""
import argparse
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fastapi_gen  # noqa: E402
from bench_dump import Dump  # noqa: E402

import qorra_native  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--routers", type=int, default=50)
    parser.add_argument("--endpoints-per-router", type=int, default=10)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--dump", type=Path, help="write the results and the index rows to this file")
    args = parser.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="qorra-fastapi-bench-"))
    dump = Dump(args.dump, tmp=tmp)
    project = tmp / "service"
    endpoints = fastapi_gen.write_service(project, args.routers, args.endpoints_per_router)
    try:
        scans, analyses = [], []
        report = scan = None
        for _ in range(args.runs):
            shutil.rmtree(project / ".qorra", ignore_errors=True)
            atlas = qorra_native.Atlas(str(project))
            t0 = time.perf_counter()
            scan = atlas.scan()
            scans.append(time.perf_counter() - t0)

            t0 = time.perf_counter()
            report = atlas.analyze_fastapi_scaling()
            analyses.append(time.perf_counter() - t0)
            del atlas
            dump.add("scan", scan)
            dump.add("analyze_fastapi_scaling", report)
            dump.index("scanned", project)

        scan_ms = statistics.median(scans) * 1000
        analysis_ms = statistics.median(analyses) * 1000
        stats = report["stats"]
        print(f"service: {endpoints} endpoints in {args.routers} router modules, "
              f"{scan['files_scanned']} files, {scan['artifacts_found']} artifacts")
        print(f"report: {stats['total_definitions']} definitions, {stats['total_endpoints']} endpoints, "
              f"{len(report['violations'])} findings, {len(report['auth_wiring'])} auth entries, "
              f"{len(report['db_patterns'])} db patterns, {len(report['test_links'])} test links")
        print(f"full scan (fresh index):  {scan_ms:.1f} ms median of {args.runs}")
        print(f"analyze_fastapi_scaling:  {analysis_ms:.1f} ms median of {args.runs}")
        print(f"ratio: {analysis_ms / scan_ms:.2f} x the scan (target <= 1.5)")
    finally:
        dump.__exit__()
        if args.keep:
            print(f"kept {project}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
