"""A rescan against a full scan, from a few changed files to all of them.

For each share of changed files, on a project scanned into a fresh index:
changes that many files (a function appended to each), then times
  rescan     the next scan, which keeps the rows of the unchanged files
  full pass  the same scan with the last scan's records made unusable, so it
             parses every file over the existing index (what a rescan falls
             back to)
  fresh      a scan of the same tree into a fresh index
and checks that all three leave the same rows (ids aside). A figure is the
median of --repeat runs, the three kinds taking turns so that they see the
same machine load; the ratios are given of the medians and of the best runs
(on a shared host one slow run moves a median of three by a tenth or more). The project is the generated FastAPI service of
bench/fastapi_gen.py (--routers 19: 67 files) or the interpreter's standard
library (--project stdlib; --limit N keeps its first N files by path).

Usage: python bench/rescan_bench.py [--project fastapi|stdlib] [--routers N] [--limit N]
                                    [--repeat R] [--shares 0,0.25,...] [--dump FILE] [--keep]
"""
from __future__ import annotations

import argparse
import random
import shutil
import sqlite3
import statistics
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fastapi_gen  # noqa: E402
from bench_dump import Dump, TABLES, TIME_COLUMNS, _digest  # noqa: E402

import qorra_native  # noqa: E402

SHARES = (0.0, 0.1, 0.25, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0)


def rows_without_ids(project: Path) -> dict[str, str]:
    conn = sqlite3.connect(project / ".qorra" / "atlas.sqlite")
    try:
        out = {}
        for table in TABLES:
            columns = [c[1] for c in conn.execute(f"PRAGMA table_info({table})")
                       if c[1] not in TIME_COLUMNS and c[1] != "id"]
            out[table] = _digest(conn.execute(f"SELECT {', '.join(columns)} FROM {table}").fetchall())
        return out
    finally:
        conn.close()


def unusable_records(project: Path) -> None:
    conn = sqlite3.connect(project / ".qorra" / "atlas.sqlite")
    try:
        conn.execute("UPDATE metadata SET value = '' WHERE key = 'scan_file_records_key'")
        conn.commit()
    finally:
        conn.close()


def fresh_index(project: Path) -> None:
    shutil.rmtree(project / ".qorra", ignore_errors=True)


def timed_scan(project: Path) -> tuple[float, dict]:
    atlas = qorra_native.Atlas(str(project))
    t0 = time.perf_counter()
    result = atlas.scan()
    return time.perf_counter() - t0, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--project", choices=("fastapi", "stdlib"), default="fastapi")
    parser.add_argument("--routers", type=int, default=19)
    parser.add_argument("--limit", type=int, help="stdlib: keep only the first N files")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--shares", default=",".join(str(s) for s in SHARES))
    parser.add_argument("--dump", type=Path)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="qorra-rescan-bench-"))
    project = tmp / "project"
    dump = Dump(args.dump, tmp=tmp)
    try:
        if args.project == "fastapi":
            fastapi_gen.write_service(project, args.routers)
        else:
            shutil.copytree(Path(sysconfig.get_paths()["stdlib"]), project,
                            ignore=shutil.ignore_patterns("site-packages", "__pycache__", "*.pyc"))
        files = sorted(str(p) for p in qorra_native.Atlas(str(project)).glob_python_files("*", limit=10**9))
        if args.limit is not None:
            for f in files[args.limit:]:
                (project / f).unlink()
            files = files[:args.limit]
        pristine = {f: (project / f).read_bytes() for f in files}
        print(f"project: {args.project}, {len(files)} files; median of {args.repeat}", flush=True)
        print(f"  {'changed':>13} {'rescan':>10} {'full pass':>10} {'fresh':>10} {'rescan/full':>12} "
              f"{'best':>6} {'rescan/fresh':>13} {'best':>6}  kept", flush=True)

        for share in (float(s) for s in args.shares.split(",")):
            k = round(share * len(files))
            changed = random.Random(7).sample(files, k)
            times = {"rescan": [], "full pass": [], "fresh": []}
            rows = {}
            cached = None
            for _ in range(args.repeat):
                for mode in times:
                    for f, data in pristine.items():
                        (project / f).write_bytes(data)
                    fresh_index(project)
                    # Files changed just before a walk are told by their content:
                    # let the restored ones age past that.
                    time.sleep(0.05)
                    if mode != "fresh":
                        qorra_native.Atlas(str(project)).scan()
                    for n, f in enumerate(changed):
                        with open(project / f, "a", encoding="utf-8") as out:
                            out.write(f"\n\ndef qorra_rescan_bench_{n}():\n    return {n}\n")
                    if mode == "full pass":
                        unusable_records(project)
                    elif mode == "fresh":
                        fresh_index(project)
                    secs, result = timed_scan(project)
                    times[mode].append(secs)
                    rows[mode] = rows_without_ids(project)
                    if mode == "rescan":
                        cached = result["stats"]["files_cached"]
                        dump.add(f"rescan {k}/{len(files)}", {**result, "stats": {
                            key: v for key, v in result["stats"].items() if key != "files_cached"}})
            same = rows["rescan"] == rows["full pass"] == rows["fresh"]
            med = {mode: statistics.median(t) for mode, t in times.items()}
            best = {mode: min(t) for mode, t in times.items()}
            dump.add(f"rows {k}/{len(files)}", {"rows": rows["rescan"], "same": same})
            print(f"  {f'{k}/{len(files)}':>13} {med['rescan'] * 1000:8.0f} ms {med['full pass'] * 1000:7.0f} ms "
                  f"{med['fresh'] * 1000:7.0f} ms {med['rescan'] / med['full pass']:11.2f} x "
                  f"{best['rescan'] / best['full pass']:5.2f} x {med['rescan'] / med['fresh']:12.2f} x "
                  f"{best['rescan'] / best['fresh']:5.2f} x  {cached}"
                  + ("" if same else "   ROWS DIFFER"), flush=True)
    finally:
        dump.__exit__()
        if args.keep:
            print(f"kept {project}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
