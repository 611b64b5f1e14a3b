"""Router topology and truth capsules on the generated FastAPI service.

Writes the service of bench/fastapi_gen.py (500 endpoints in 50 router
modules by default) to a temporary project and, in one process and one run:
times full scans of it into a fresh index (a rescan of the unchanged project
would keep every file and parse none), then analyze_fastapi_router_topology
(which walks and parses the project itself) side by side, then
fastapi_truth_capsule by
handler name and by method and path for a spread of endpoints. The capsule
calls read the index with the staleness gate passing: the bench checks that
none of them rescanned. Prints the figures; asserts nothing else.

With --dump FILE the scans' results, the topology, the capsules and the index
rows are written to FILE (bench_dump.py), to compare two builds byte for byte.

Usage: python bench/capsule_bench.py [--routers N] [--endpoints-per-router M] [--repeat R] [--keep]
                                     [--dump FILE]
"""
import argparse
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fastapi_gen  # noqa: E402
from bench_dump import Dump  # noqa: E402

import qorra_native  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def scan_runs(project: Path) -> int:
    with sqlite3.connect(project / ".qorra" / "atlas.sqlite") as conn:
        return conn.execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--routers", type=int, default=50)
    parser.add_argument("--endpoints-per-router", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5, help="scans and topology runs each")
    parser.add_argument("--keep", action="store_true", help="keep the generated project")
    parser.add_argument("--dump", type=Path, help="write the results and the index rows to this file")
    args = parser.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="qorra-capsule-bench-"))
    dump = Dump(args.dump, tmp=tmp)
    project = tmp / "service"
    try:
        endpoints = fastapi_gen.write_service(project, args.routers, args.endpoints_per_router)

        # Alternate the two so that both see the same machine load.
        scans, topologies = [], []
        atlas = stats = topology = None
        for _ in range(args.repeat):
            atlas = None  # closes the index before it is removed
            shutil.rmtree(project / ".qorra", ignore_errors=True)
            atlas = qorra_native.Atlas(str(project))
            elapsed, stats = timed(atlas.scan)
            scans.append(elapsed)
            elapsed, topology = timed(atlas.analyze_fastapi_router_topology)
            topologies.append(elapsed)
            dump.add("scan", stats)
            dump.add("topology", topology)
        dump.index("scanned", project)
        scan_ms = statistics.median(scans) * 1000
        topo_ms = statistics.median(topologies) * 1000
        routes = [e for r in topology["routers"] for e in r["endpoints"]]
        print(f"service: {endpoints} endpoints, {stats['files_scanned']} files, {stats['artifacts_found']} artifacts")
        print(f"full scan, fresh index (median of {args.repeat}):    {scan_ms:8.1f} ms")
        print(f"analyze_fastapi_router_topology (median of {args.repeat}): {topo_ms:8.1f} ms "
              f"({len(topology['routers'])} routers, {len(routes)} endpoints)")
        print(f"topology / scan: {topo_ms / scan_ms:.2f} (limit 1.5)")

        # About fifty endpoints spread over the service, by handler and by method and path.
        sample = routes[:: max(1, len(routes) // 50)]
        runs_before = scan_runs(project)
        by_handler, by_route = [], []
        items = 0
        for route in sample:
            elapsed, capsule = timed(lambda: atlas.fastapi_truth_capsule(handler_qualified_name=route["qualified_name"]))
            by_handler.append(elapsed)
            items += sum(len(g) for g in capsule["groups"].values())
            dump.add(f"capsule {route['qualified_name']}", capsule)
            method = route["http_methods"][0] if route["http_methods"] else "get"
            elapsed, capsule = timed(lambda: atlas.fastapi_truth_capsule(method=method, path=route["route_path"]))
            dump.add(f"capsule {method} {route['route_path']}", capsule)
            by_route.append(elapsed)
        rescans = scan_runs(project) - runs_before
        print(f"fastapi_truth_capsule by handler, median of {len(by_handler)}:     "
              f"{statistics.median(by_handler) * 1000:6.1f} ms (max {max(by_handler) * 1000:.1f} ms, "
              f"{items / len(sample):.1f} items per capsule)")
        print(f"fastapi_truth_capsule by method+path, median of {len(by_route)}: "
              f"{statistics.median(by_route) * 1000:6.1f} ms (max {max(by_route) * 1000:.1f} ms) (limit 100)")
        print(f"rescans during the capsule calls: {rescans} (the staleness gate passed)" if rescans == 0
              else f"rescans during the capsule calls: {rescans} (the figures include scans)")
    finally:
        dump.__exit__()
        if args.keep:
            print(f"kept {project}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
