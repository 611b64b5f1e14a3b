"""Import checking of whole files against a plain-Python line extractor.

Over every .py file of the standard library (without site-packages) that reads
as UTF-8 and that analyze_file reads (a file declaring an unknown encoding is
refused), in one process: Firewall.analyze_file (read, scan for imports,
validate each) beside a plain-Python extractor that reads each file and finds
the lines beginning with "import " or "from " (no validation). Each figure is
the best of --repeat rounds, the two measured in turn in each round; the ratio
is printed beside its target (at least 3 x). Asserts nothing.

Usage: python bench/firewall_imports_bench.py [--repeat 5]
"""
import argparse
import os
import sysconfig
import tempfile
import time

import qorra_native


def python_line_imports(path):
    """The plain line reading: one line at a time, names split at commas."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = []
    for number, line in enumerate(text.split("\n"), 1):
        line = line.strip()
        if line.startswith("import "):
            for piece in line[7:].split(","):
                name = piece.split(" as ", 1)[0].strip()
                if name:
                    found.append((name, number))
        elif line.startswith("from "):
            module, sep, names = line[5:].partition(" import ")
            if sep:
                found.append((module.strip(), number))
    return found


def stdlib_files(fw):
    root = sysconfig.get_paths()["stdlib"]
    files = []
    for directory, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "dist-packages", "__pycache__"))
        for name in sorted(names):
            if not name.endswith(".py"):
                continue
            path = os.path.join(directory, name)
            try:
                with open(path, encoding="utf-8") as f:
                    f.read()
                fw.analyze_file(path)
            except (UnicodeDecodeError, OSError, RuntimeError):
                continue
            files.append(path)
    return files


def best_of_alternating(repeat, runs):
    """The least time of each run over `repeat` rounds; each round runs every
    one once, so a busy spell of the machine touches them alike."""
    best = [float("inf")] * len(runs)
    results = [None] * len(runs)
    for _ in range(repeat):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            results[i] = run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best, results


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as project:
        fw = qorra_native.Firewall(project)  # the production defaults
        files = stdlib_files(fw)
        size = sum(os.path.getsize(p) for p in files)
        (native_s, python_s), (native_found, python_found) = best_of_alternating(
            args.repeat,
            [
                lambda: sum(fw.analyze_file(p)["imports_found"] for p in files),
                lambda: sum(len(python_line_imports(p)) for p in files),
            ],
        )

    print(f"{len(files)} files, {size / 1e6:.1f} MB, best of {args.repeat}")
    print(f"Firewall.analyze_file:        {native_s * 1e3:8.1f} ms  {native_found} imports  "
          f"({size / native_s / 1e6:.0f} MB/s)")
    print(f"plain-Python line extractor:  {python_s * 1e3:8.1f} ms  {python_found} import lines")
    ratio = python_s / native_s
    print(f"analyze_file is {ratio:.1f} x the Python extractor (target >= 3) {'OK' if ratio >= 3 else 'SLOW'}")


if __name__ == "__main__":
    main()
