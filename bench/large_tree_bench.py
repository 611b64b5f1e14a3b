"""Large code bases: the figures of a coding assistant's calls on real trees.

The corpus is the Python source of three large projects, taken from their
wheels on the package index (fetched once with
`pip download --no-deps --only-binary=:all:` into a cache outside the
repository and reused), copied 1x, 2x and 4x into trees under that cache. The
.py files are data for the scan only: nothing in them is imported or run.

Each figure is printed beside its target; nothing is asserted. A figure is the
best (minimum) of --repeat runs. Measures (--only picks some, by name):

  edits     a search after one file changed (the rescan included), six files
            appended to at random one after another, and how many the search saw
  files     a search after one file is added, then after it is deleted again
            (the rescan included), and whether the search saw each
  fresh     search median with nothing changed
  first     the first search of a new process (import, Atlas() and search(),
            timed in the process) beside the plain search statement run by
            the sqlite3 program in a new process (its whole run), medians, and
            whether the two agree on the results
  open      Atlas() on the subject's current index (opened, switched to
            the log), then dropping it (the index back at rest), medians
  create    Atlas() on a new project, which creates its index (the schema
            written), median
  rss       peak RSS of a full scan into a fresh index, 1x / 2x / 4x, each
            measured in a child process (getrusage of the children)
  spans     search_spans("read_csv"), warm, median
  grep      grep_spans of a text found nowhere, median
  deep      full scan of a tree 800 directories deep (and 200), one small file
            per level
  stdlib    full scan of the standard library beside ast.parse alone over the
            same files, in one run

The 4x tree is the subject unless --scale 1x is given (a 4x full scan takes
about a minute). The trees keep their index (.qorra) between runs; a measure
that needs a scanned index scans once when it is missing or stale.

With --dump FILE each query's answer and the index rows after the scans are
written to FILE (bench_dump.py), to compare two builds byte for byte.

Usage: python bench/large_tree_bench.py [--only grep,spans] [--scale 1x] [--repeat 3]
                                         [--cache DIR] [--dump FILE]
"""
from __future__ import annotations

import argparse
import ast
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time
import json
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_dump import Dump  # noqa: E402

import qorra_native  # noqa: E402

PROJECTS = ("Django", "SQLAlchemy", "pandas")
MEASURES = ("edits", "files", "fresh", "first", "open", "create", "rss", "spans", "grep", "deep", "stdlib")
NOWHERE = "qorra bench: this text occurs in no file"
DUMP = Dump(None)


def default_cache() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "qorra-bench"


# --- corpus ---------------------------------------------------------------

def fetch_wheels(cache: Path) -> list[Path]:
    wheels_dir = cache / "wheels"
    wheels_dir.mkdir(parents=True, exist_ok=True)
    wheels = []
    for name in PROJECTS:
        prefix = name.lower() + "-"
        found = sorted(p for p in wheels_dir.glob("*.whl") if p.name.lower().startswith(prefix))
        if not found:
            print(f"fetching the {name} wheel into {wheels_dir}", flush=True)
            subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--only-binary=:all:",
                            name, "-d", str(wheels_dir)], check=True)
            found = sorted(p for p in wheels_dir.glob("*.whl") if p.name.lower().startswith(prefix))
        if not found:
            sys.exit(f"no wheel for {name} in {wheels_dir}")
        wheels.append(found[-1])
    return wheels


def extract_sources(cache: Path, wheels: list[Path]) -> Path:
    """The .py members of every wheel, under src/<wheel stem>/ (done once)."""
    src = cache / "src"
    done = src / ".complete"
    if done.exists():
        return src
    shutil.rmtree(src, ignore_errors=True)
    for wheel in wheels:
        dest = src / wheel.name.split("-")[0].lower()
        with zipfile.ZipFile(wheel) as zf:
            for info in zf.infolist():
                name = info.filename
                if not name.endswith(".py") or name.startswith("/") or ".." in Path(name).parts:
                    continue
                target = dest / name
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(zf.read(info))
    done.touch()
    return src


def copy_tree(src: Path, dest: Path, copies: int) -> Path:
    """dest holds `copies` copies of src (dest/copy<i>/...), built once."""
    done = dest / ".qorra-bench-complete"
    if done.exists():
        return dest
    shutil.rmtree(dest, ignore_errors=True)
    dest.mkdir(parents=True)
    for i in range(copies):
        shutil.copytree(src, dest / f"copy{i}", ignore=shutil.ignore_patterns(".complete"))
    done.touch()
    return dest


def build_corpus(cache: Path, scales: list[int]) -> dict[int, Path]:
    wheels = fetch_wheels(cache)
    src = extract_sources(cache, wheels)
    return {n: copy_tree(src, cache / f"tree-{n}x", n) for n in scales}


def build_deep_tree(cache: Path, depth: int) -> Path:
    root = cache / f"deep-{depth}"
    done = root / ".qorra-bench-complete"
    if done.exists():
        return root
    shutil.rmtree(root, ignore_errors=True)
    level = root
    for i in range(depth):
        level = level / f"d{i}"
        level.mkdir(parents=True)
        (level / f"m{i}.py").write_text(f"def f{i}(x):\n    return x + {i}\n")
    done.touch()
    return root


def build_stdlib_tree(cache: Path) -> Path:
    dest = cache / "stdlib"
    done = dest / ".qorra-bench-complete"
    if done.exists():
        return dest
    shutil.rmtree(dest, ignore_errors=True)
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    shutil.copytree(stdlib, dest, ignore=shutil.ignore_patterns("site-packages", "__pycache__", "*.pyc"))
    done.touch()
    return dest


def fresh_index(tree: Path) -> None:
    shutil.rmtree(tree / ".qorra", ignore_errors=True)


# --- measuring -------------------------------------------------------------

def median_ms(call, runs: int) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def ready_atlas(tree: Path) -> qorra_native.Atlas:
    """An Atlas whose index is current (scans once when it is missing or stale)."""
    atlas = qorra_native.Atlas(str(tree))
    atlas.search("qorra_bench_warmup", limit=1)
    return atlas


def report(label: str, value: str, target: str = "") -> None:
    line = f"  {label:<52} {value:>16}"
    if target:
        line += f"   target {target}"
    print(line, flush=True)


def measure_edits(tree: Path, repeat: int) -> None:
    """Six files at random, one after another: each gets a new function appended,
    and the next search looks for it by name. Each round has its own six files;
    the figure is the best round's median."""
    atlas = ready_atlas(tree)
    files = atlas.glob_python_files("*", limit=10**9)
    seen = 0
    medians, worst = [], 0.0
    for round_ in range(max(repeat, 1)):
        rng = random.Random(15 + round_)
        times = []
        originals: dict[Path, bytes] = {}
        try:
            for n in range(6):
                rel = rng.choice(files)
                path = tree / rel
                originals.setdefault(path, path.read_bytes())
                name = f"qorra_bench_edit_{os.getpid()}_{round_}_{n}"
                with open(path, "a", encoding="utf-8") as f:
                    f.write(f"\n\ndef {name}():\n    return {n}\n")
                t0 = time.perf_counter()
                found = atlas.search(name, limit=5)
                times.append(time.perf_counter() - t0)
                seen += any(a["symbol_name"] == name for a in found)
                DUMP.add(f"edits {round_} {n} {rel}", found)
        finally:
            for path, data in originals.items():
                path.write_bytes(data)
        # The restored files are changes too: take them in before the next round.
        atlas.search("qorra_bench_warmup", limit=1)
        DUMP.index(f"edits {round_} restored", tree)
        medians.append(statistics.median(times))
        worst = max(worst, max(times))
    total = 6 * len(medians)
    report(f"edits seen by the next search (of {total})", f"{seen}", f"{total}")
    report("search after one file changed, median", f"{min(medians) * 1000:.0f} ms", "<= 1000 ms")
    report("search after one file changed, max", f"{worst * 1000:.0f} ms")


def measure_files(tree: Path, repeat: int) -> None:
    """One new file with a new function, found by the next search; then the file
    deleted, and the next search no longer finds it."""
    atlas = ready_atlas(tree)
    added, deleted = [], []
    seen = 0
    for n in range(max(repeat, 1)):
        name = f"qorra_bench_added_{os.getpid()}_{n}"
        path = tree / "copy0" / f"{name}.py"
        try:
            path.write_text(f"def {name}():\n    return {n}\n", encoding="utf-8")
            t0 = time.perf_counter()
            found = atlas.search(name, limit=5)
            added.append(time.perf_counter() - t0)
            seen += any(a["symbol_name"] == name for a in found)
            DUMP.add(f"files {n} added", found)
        finally:
            path.unlink(missing_ok=True)
        t0 = time.perf_counter()
        found = atlas.search(name, limit=5)
        deleted.append(time.perf_counter() - t0)
        seen += not any(a["symbol_name"] == name for a in found)
        DUMP.add(f"files {n} deleted", found)
    DUMP.index("files", tree)
    report(f"files added and deleted seen by the next search (of {2 * len(added)})", f"{seen}",
           f"{2 * len(added)}")
    report("search after one file added", f"{min(added) * 1000:.0f} ms", "<= 1000 ms")
    report("search after one file deleted", f"{min(deleted) * 1000:.0f} ms", "<= 1000 ms")


def measure_fresh(tree: Path, repeat: int) -> None:
    atlas = ready_atlas(tree)
    DUMP.add("fresh get_object", atlas.search("get_object"))
    best = min(median_ms(lambda: atlas.search("get_object"), 30) for _ in range(repeat))
    report("search median, nothing changed", f"{best:.1f} ms", "<= 15 ms")


# The search statement of the index with its columns, for the sqlite3 program.
ARTIFACT_COLUMNS = (
    "symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, feature, "
    "tags, hash, line_start, line_end, http_method, route_path, router_prefix, "
    "direct_dependencies, dependency_chain, security_dependencies, request_models, "
    "response_models, pydantic_fields_summary, pydantic_validators_summary")
FIRST_QUERIES = ("get_object", "read_csv", "Model", "session")

FIRST_CHILD = """
import json, sys, time
t0 = time.perf_counter()
import qorra_native
found = qorra_native.Atlas(sys.argv[1]).search(sys.argv[2], limit=100)
print(json.dumps([time.perf_counter() - t0, [a["qualified_name"] for a in found]]))
"""


def search_statement(query: str, limit: int) -> str:
    def literal(text: str) -> str:
        return "'" + text.replace("'", "''") + "'"
    pattern, exact = literal(f"%{query}%"), literal(query)
    return (f"SELECT {ARTIFACT_COLUMNS} FROM artifacts "
            f"WHERE symbol_name LIKE {pattern} OR qualified_name LIKE {pattern} OR module_path LIKE {pattern} "
            f"OR file_path LIKE {pattern} "
            f"ORDER BY CASE WHEN symbol_name = {exact} THEN 1 WHEN qualified_name = {exact} THEN 2 "
            f"WHEN symbol_name LIKE {exact} || '%' THEN 3 WHEN qualified_name LIKE {exact} || '%' THEN 4 "
            f"ELSE 5 END, symbol_name, id LIMIT {limit};")


def measure_first(tree: Path, repeat: int) -> None:
    """A tool that starts a new interpreter per question: its first search
    (the index current, so no scan) beside the statement that search stands
    for, run by the sqlite3 program in a new process, each query alternating
    between the two so both see the same page cache."""
    sqlite3_program = shutil.which("sqlite3")
    if sqlite3_program is None:
        report("first search of a new process", "skipped: no sqlite3 program on PATH")
        return
    ready_atlas(tree)
    db = tree / ".qorra" / "atlas.sqlite"
    runs = max(repeat, 1) * 3
    for query in FIRST_QUERIES:
        ours, theirs, agree = [], [], True
        for _ in range(runs):
            out = subprocess.run([sys.executable, "-c", FIRST_CHILD, str(tree), query], check=True,
                                 capture_output=True, text=True).stdout
            secs, names = json.loads(out)
            ours.append(secs)
            t0 = time.perf_counter()
            rows = subprocess.run([sqlite3_program, "-json", "-readonly", str(db), search_statement(query, 100)],
                                  check=True, capture_output=True, text=True).stdout
            theirs.append(time.perf_counter() - t0)
            agree = agree and names == [row["qualified_name"] for row in json.loads(rows or "[]")]
        DUMP.add(f"first {query}", names)
        first, plain = statistics.median(ours), statistics.median(theirs)
        report(f'first search "{query}" of a new process, median', f"{first * 1000:.0f} ms",
               f"<= {plain * 1000:.0f} ms")
        report(f'  plain statement, sqlite3 in a new process', f"{plain * 1000:.0f} ms")
        report(f'  ratio; same results', f"{first / plain:.2f} x; {'yes' if agree else 'NO'}")



def measure_open(tree: Path, repeat: int) -> None:
    ready_atlas(tree)
    opens, closes = [], []
    for _ in range(max(repeat, 1) * 5):
        t0 = time.perf_counter()
        atlas = qorra_native.Atlas(str(tree))
        t1 = time.perf_counter()
        del atlas
        closes.append(time.perf_counter() - t1)
        opens.append(t1 - t0)
    report("Atlas() on the current index, median", f"{statistics.median(opens) * 1000:.1f} ms")
    report("dropping it (the index back at rest), median", f"{statistics.median(closes) * 1000:.1f} ms")


def measure_create(cache: Path, repeat: int) -> None:
    project = cache / "new-project"
    times = []
    for _ in range(max(repeat, 1) * 5):
        shutil.rmtree(project, ignore_errors=True)
        project.mkdir(parents=True)
        t0 = time.perf_counter()
        qorra_native.Atlas(str(project))
        times.append(time.perf_counter() - t0)
    shutil.rmtree(project, ignore_errors=True)
    report("Atlas() on a new project (index created), median", f"{statistics.median(times) * 1000:.0f} ms")


RSS_CHILD = """
import sys, time, qorra_native
t0 = time.perf_counter()
result = qorra_native.Atlas(sys.argv[1]).scan()
stats = result["stats"]
print(stats["files_scanned"], stats["files_parsed"], time.perf_counter() - t0)
if len(sys.argv) > 2:
    import json
    with open(sys.argv[2], "w") as f:
        json.dump({k: v for k, v in result.items() if k != "duration_ms"}, f, sort_keys=True)
"""

RSS_PARENT = """
import resource, subprocess, sys
out = subprocess.run([sys.executable, "-c", *sys.argv[1:]], check=True, capture_output=True,
                     text=True).stdout.split()
print(*out, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def measure_rss(trees: dict[int, Path], repeat: int) -> None:
    # ru_maxrss of the children is the largest child ever waited for, so each
    # scan runs under its own parent process that reports it.
    peaks = {}
    for n, tree in sorted(trees.items()):
        best = None
        for _ in range(repeat):
            fresh_index(tree)
            result_file = tree.parent / f".scan-result-{n}x.json"
            out = subprocess.run([sys.executable, "-c", RSS_PARENT, RSS_CHILD, str(tree), str(result_file)],
                                 check=True, capture_output=True, text=True).stdout.split()
            DUMP.add(f"rss {n}x scan", json.loads(result_file.read_text()))
            result_file.unlink()
            files, parsed, secs, kb = int(out[0]), int(out[1]), float(out[2]), int(out[3])
            if best is None or kb < best[3]:
                best = (files, parsed, secs, kb)
        DUMP.index(f"rss {n}x", tree)
        peaks[n] = best[3] / 1024
        report(f"full scan {n}x: {best[0]} files", f"{best[2]:.1f} s")
        report(f"peak RSS of a full scan {n}x", f"{peaks[n]:.0f} MB", "<= 350 MB (4x)" if n == 4 else "")
    if len(peaks) > 1:
        lo, hi = min(peaks), max(peaks)
        report(f"peak RSS growth {lo}x -> {hi}x", f"{peaks[hi] / peaks[lo]:.2f} x", f"< {hi / lo:.0f} x")


def measure_spans(tree: Path, repeat: int) -> None:
    atlas = ready_atlas(tree)
    DUMP.add("spans read_csv", atlas.search_spans("read_csv"))  # warm
    best = min(median_ms(lambda: atlas.search_spans("read_csv"), 7) for _ in range(repeat))
    report('search_spans("read_csv"), warm, median', f"{best:.0f} ms", "<= 150 ms")


def measure_grep(tree: Path, repeat: int) -> None:
    atlas = qorra_native.Atlas(str(tree))
    assert atlas.grep_spans(NOWHERE, limit=10) == []
    DUMP.add("grep read_csv(", atlas.grep_spans("read_csv(", limit=50))
    best = min(median_ms(lambda: atlas.grep_spans(NOWHERE, limit=10), 7) for _ in range(repeat))
    report("grep_spans of a text found nowhere, median", f"{best:.0f} ms", "<= 150 ms")


def measure_deep(cache: Path, repeat: int) -> None:
    for depth, target in ((200, ""), (800, "<= 500 ms")):
        tree = build_deep_tree(cache, depth)
        best = None
        for _ in range(repeat):
            fresh_index(tree)
            atlas = qorra_native.Atlas(str(tree))
            t0 = time.perf_counter()
            result = atlas.scan()
            secs = time.perf_counter() - t0
            del atlas
            DUMP.add(f"deep {depth} scan", result)
            best = secs if best is None else min(best, secs)
        DUMP.index(f"deep {depth}", tree)
        report(f"full scan of a tree {depth} directories deep", f"{best * 1000:.0f} ms", target)


def measure_stdlib(cache: Path, repeat: int) -> None:
    tree = build_stdlib_tree(cache)
    files = qorra_native.Atlas(str(tree)).glob_python_files("*", limit=10**9)
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        for rel in files:
            try:
                ast.parse((tree / rel).read_bytes())
            except (SyntaxError, ValueError):
                pass
        parse_s = time.perf_counter() - t0
        fresh_index(tree)
        atlas = qorra_native.Atlas(str(tree))
        t0 = time.perf_counter()
        result = atlas.scan()
        scan_s = time.perf_counter() - t0
        del atlas
        DUMP.add("stdlib scan", result)
        if best is None or scan_s / parse_s < best[1] / best[0]:
            best = (parse_s, scan_s)
    parse_s, scan_s = best
    DUMP.index("stdlib", tree)
    report(f"stdlib: ast.parse alone, {len(files)} files", f"{parse_s * 1000:.0f} ms")
    report("stdlib: full scan", f"{scan_s * 1000:.0f} ms")
    report("stdlib: scan / ast.parse (same run)", f"{scan_s / parse_s:.2f} x", "<= 1.25 x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default=",".join(MEASURES),
                        help="comma-separated measures: " + ", ".join(MEASURES))
    parser.add_argument("--scale", choices=("1x", "4x"), default="4x",
                        help="the tree the search measures run on; 1x also limits rss to 1x")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is printed")
    parser.add_argument("--cache", type=Path, default=default_cache(),
                        help="where wheels and trees are kept (default ~/.cache/qorra-bench)")
    parser.add_argument("--dump", type=Path, help="write each query's answer and the index rows to this file")
    args = parser.parse_args()
    only = [m.strip() for m in args.only.split(",") if m.strip()]
    unknown = [m for m in only if m not in MEASURES]
    if unknown:
        parser.error(f"unknown measure(s): {', '.join(unknown)}")

    global DUMP
    DUMP = Dump(args.dump, tmp=None)
    cache = args.cache.expanduser().resolve()
    scale = 1 if args.scale == "1x" else 4
    scales = {scale}
    if "rss" in only:
        scales |= {1} if scale == 1 else {1, 2, 4}
    needs_corpus = any(m in only for m in ("edits", "files", "fresh", "first", "open", "rss", "spans", "grep"))
    trees = build_corpus(cache, sorted(scales)) if needs_corpus else {}

    print(f"qorra_native {qorra_native.__version__}; {os.cpu_count()} cores; "
          f"load average {os.getloadavg()[0]:.1f}; best of {args.repeat}; subject: the {scale}x tree", flush=True)
    # rss first: its last scan leaves the subject's index current for the rest.
    for measure in ("rss", "edits", "files", "fresh", "first", "open", "create", "spans", "grep", "deep", "stdlib"):
        if measure not in only:
            continue
        if measure == "rss":
            measure_rss(trees, args.repeat)
        elif measure == "deep":
            measure_deep(cache, args.repeat)
        elif measure == "create":
            measure_create(cache, args.repeat)
        elif measure == "stdlib":
            measure_stdlib(cache, args.repeat)
        else:
            globals()[f"measure_{measure}"](trees[scale], args.repeat)


if __name__ == "__main__":
    main()
