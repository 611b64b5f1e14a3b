"""What a benchmark's queries answered, written to a file (--dump FILE), so two
builds can be compared byte for byte on the same trees: each query's result as
one JSON line, and after the scans the rows of the index tables.

Left out because they differ from run to run by nature: times (duration_ms,
elapsed_ms), the process id in names a bench makes up (written as PID), the
temporary directory a bench works in (written as <tmp>), and the row columns
that hold clock times.
"""
from __future__ import annotations

import hashlib
import json
import os
import sqlite3
from pathlib import Path

# Clock times; everything else of a row is the scan's result.
TIME_COLUMNS = {"created_at", "updated_at"}
TABLES = ("artifacts", "imports", "calls")


class Dump:
    """A no-op when path is None, so a bench calls it unconditionally."""

    def __init__(self, path: Path | None, tmp: Path | str | None = None):
        self._out = open(path, "w", encoding="utf-8") if path else None
        self._replace = [(str(os.getpid()), "PID")]
        if tmp is not None:
            self._replace.insert(0, (os.fspath(tmp), "<tmp>"))

    def __enter__(self) -> "Dump":
        return self

    def __exit__(self, *exc) -> None:
        if self._out:
            self._out.close()

    def add(self, label: str, value) -> None:
        if not self._out:
            return
        text = json.dumps(_without_times(value), sort_keys=True, default=str, ensure_ascii=False)
        for old, new in self._replace:
            text = text.replace(old, new)
        self._out.write(f"{label}\t{text}\n")
        self._out.flush()

    def index(self, label: str, project: Path | str) -> None:
        """The rows of the index tables in a stable order (a digest per table, and the row count)."""
        if not self._out:
            return
        conn = sqlite3.connect(Path(project) / ".qorra" / "atlas.sqlite")
        try:
            for table in TABLES:
                columns = [c[1] for c in conn.execute(f"PRAGMA table_info({table})") if c[1] not in TIME_COLUMNS]
                rows = conn.execute(f"SELECT {', '.join(columns)} FROM {table}").fetchall()
                # Row ids too: a rescan that keeps rows keeps their ids. The
                # second digest leaves them out (a full scan numbers afresh).
                keep = [i for i, c in enumerate(columns) if c != "id"]
                self.add(f"{label}:{table}", {"rows": len(rows), "sha256": _digest(rows),
                                              "sha256_without_ids": _digest([[r[i] for i in keep] for r in rows])})
        finally:
            conn.close()


def _digest(rows) -> str:
    text = "\n".join(sorted(repr(tuple(r)) for r in rows))
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def _without_times(value):
    if isinstance(value, dict):
        return {k: _without_times(v) for k, v in value.items() if k not in ("duration_ms", "elapsed_ms")}
    if isinstance(value, (list, tuple)):
        return [_without_times(v) for v in value]
    return value
