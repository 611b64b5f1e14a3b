"""Scan time of a very deep tree against its depth.

Builds projects of 200, 400 and 800 nested directories, one small Python file
per level, in a temporary directory, and times a full scan of each into a fresh
index (the best of three). A walk whose cost is linear in depth keeps the
time per level flat as the depth grows; prints each figure and, for the
deepest tree, the target beside it. Asserts nothing.

Paths of a tree much deeper than 800 levels pass the system's path length
limit, where the walk stops with an error; such a depth reports that error.

Usage: python bench/deep_tree_bench.py [--depths 200,400,800] [--runs 3]
"""
import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path

import qorra_native

TARGET_800_S = 0.5


def build(root: Path, depth: int) -> None:
    # Nested by descriptor so no path text longer than one name is ever needed.
    root.mkdir(parents=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(depth):
            with open(os.open(f"mod_{level}.py", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
                f.write(f"def f_{level}(x):\n    return x + {level}\n")
            os.mkdir(f"d{level}", dir_fd=fd)
            child = os.open(f"d{level}", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
    finally:
        os.close(fd)


def remove(root: Path, depth: int) -> None:
    # Too deep for a recursive removal by path: step down, then remove bottom up.
    cwd = os.getcwd()
    try:
        os.chdir(root)
        for level in range(depth):
            os.chdir(f"d{level}")
        for level in reversed(range(depth)):
            os.chdir("..")
            os.unlink(f"mod_{level}.py")
            shutil.rmtree(f"d{level}", ignore_errors=True)
    finally:
        os.chdir(cwd)
    shutil.rmtree(root, ignore_errors=True)


def scan_seconds(root: Path, runs: int) -> float:
    best = float("inf")
    for _ in range(runs):
        shutil.rmtree(root / ".qorra", ignore_errors=True)
        atlas = qorra_native.Atlas(str(root))
        start = time.perf_counter()
        atlas.scan()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--depths", default="200,400,800")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    depths = [int(d) for d in args.depths.split(",")]
    tmp = Path(tempfile.mkdtemp(prefix="qorra-deep-bench-"))
    try:
        print(f"cores: {os.cpu_count()}")
        for depth in depths:
            root = tmp / f"deep{depth}"
            build(root, depth)
            try:
                seconds = scan_seconds(root, args.runs)
            except OSError as error:
                remove(root, depth)
                print(f"depth {depth:5d}: {error}"[:200], flush=True)
                continue
            remove(root, depth)
            line = f"depth {depth:5d}: scan {seconds:7.3f} s, {seconds / depth * 1000:6.2f} ms per level"
            if depth == 800:
                line += f"  (target <= {TARGET_800_S} s)"
            print(line, flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
