"""A project as a hostile repository may ship it: links that lead the index
out of the project, another program's database at the index path, files
that start with a byte-order mark, and a corpus of mutated, deeply nested and
oddly encoded Python files that must neither crash nor hang a scan."""
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import qorra_native
from atlas_fixtures import project, rows, write_tree

LINK_OUTSIDE = "link that leads outside the project root"
VICTIM_TEXT = b"precious bytes of another program\n"


def _index_link_to_outside_file(root, outside):
    (outside / "victim.db").write_bytes(VICTIM_TEXT)
    (root / ".qorra").mkdir()
    os.symlink(outside / "victim.db", root / ".qorra" / "atlas.sqlite")


def _index_link_to_missing_outside_file(root, outside):
    (root / ".qorra").mkdir()
    os.symlink(outside / "created.db", root / ".qorra" / "atlas.sqlite")


def _dot_qorra_link_to_outside_dir(root, outside):
    os.symlink(outside, root / ".qorra")


def _dot_qorra_link_to_missing_outside_dir(root, outside):
    os.symlink(outside / "made", root / ".qorra")


def _journal_link_to_outside_file(root, outside):
    (outside / "victim.db").write_bytes(VICTIM_TEXT)
    (root / ".qorra").mkdir()
    os.symlink(outside / "victim.db", root / ".qorra" / "atlas.sqlite-journal")


def _index_link_through_relative_climb(root, outside):
    (outside / "victim.db").write_bytes(VICTIM_TEXT)
    (root / ".qorra").mkdir()
    os.symlink(os.path.join("..", "..", outside.name, "victim.db"), root / ".qorra" / "atlas.sqlite")


def _journal_of_linked_index_links_outside(root, outside):
    (outside / "victim.db").write_bytes(VICTIM_TEXT)
    (root / "data").mkdir()
    (root / ".qorra").mkdir()
    os.symlink(root / "data" / "index.sqlite", root / ".qorra" / "atlas.sqlite")
    os.symlink(outside / "victim.db", root / "data" / "index.sqlite-journal")


def _scan_lock_link_to_outside_file(root, outside):
    (outside / "victim.db").write_bytes(VICTIM_TEXT)
    (root / ".qorra").mkdir()
    os.symlink(outside / "victim.db", root / ".qorra" / "atlas.sqlite.scan-lock")


def _scan_lock_link_to_missing_outside_file(root, outside):
    (root / ".qorra").mkdir()
    os.symlink(outside / "made.lock", root / ".qorra" / "atlas.sqlite.scan-lock")


def _dot_qorra_link_inside(root, outside):
    (root / "cache" / "qorra").mkdir(parents=True)
    os.symlink(root / "cache" / "qorra", root / ".qorra")


def _index_link_inside(root, outside):
    (root / "data").mkdir()
    (root / ".qorra").mkdir()
    os.symlink(os.path.join("..", "data", "index.sqlite"), root / ".qorra" / "atlas.sqlite")


@pytest.mark.parametrize(
    "plant, refused, index_at",
    [
        (_index_link_to_outside_file, True, None),
        (_index_link_to_missing_outside_file, True, None),
        (_dot_qorra_link_to_outside_dir, True, None),
        (_dot_qorra_link_to_missing_outside_dir, True, None),
        (_journal_link_to_outside_file, True, None),
        (_index_link_through_relative_climb, True, None),
        (_journal_of_linked_index_links_outside, True, None),
        # The scan lock is never followed through a link: the index directory is locked instead.
        (_scan_lock_link_to_outside_file, False, ".qorra/atlas.sqlite"),
        (_scan_lock_link_to_missing_outside_file, False, ".qorra/atlas.sqlite"),
        (_dot_qorra_link_inside, False, "cache/qorra/atlas.sqlite"),
        (_index_link_inside, False, "data/index.sqlite"),
    ],
)
def test_the_index_is_never_opened_through_a_link_out_of_the_project(tmp_path, plant, refused, index_at):
    root = tmp_path / "proj"
    outside = tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    write_tree(root, {"app.py": "def handler():\n    pass\n"})
    plant(root, outside)
    before = {p.name: p.read_bytes() for p in outside.iterdir()}

    if refused:
        with pytest.raises(RuntimeError, match=LINK_OUTSIDE):
            qorra_native.Atlas(str(root))
    else:
        atlas = qorra_native.Atlas(str(root))
        atlas.scan()
        assert [a["symbol_name"] for a in atlas.search("handler")] == ["handler"]
        assert sqlite3.connect(root / index_at).execute("SELECT COUNT(*) FROM artifacts").fetchone()[0] == 1
    # Nothing outside the project was created, changed or turned into a database.
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before


@pytest.mark.parametrize("suffix", ["-wal", "-shm"])
@pytest.mark.parametrize("target", ["outside", "project_file", "missing_inside"])
@pytest.mark.parametrize("indexed", [False, True])
def test_the_log_and_its_shared_memory_are_never_opened_through_a_link(tmp_path, suffix, target, indexed):
    # Both are written in place while the index is open (the shared memory
    # is mapped): even a link inside the project would overwrite its file.
    root = tmp_path / "proj"
    outside = tmp_path / "outside"
    outside.mkdir()
    write_tree(root, {"app.py": "def handler():\n    pass\n"})
    if indexed:
        qorra_native.Atlas(str(root)).scan()
    (root / ".qorra").mkdir(exist_ok=True)
    (outside / "victim.db").write_bytes(VICTIM_TEXT)
    destination = {
        "outside": outside / "victim.db",
        "project_file": root / "app.py",
        "missing_inside": root / f"made{suffix}",
    }[target]
    os.symlink(destination, root / ".qorra" / f"atlas.sqlite{suffix}")
    app_before = (root / "app.py").read_bytes()

    with pytest.raises(RuntimeError, match=LINK_OUTSIDE):
        qorra_native.Atlas(str(root))
    assert (root / "app.py").read_bytes() == app_before
    assert (outside / "victim.db").read_bytes() == VICTIM_TEXT
    assert not (root / f"made{suffix}").exists()


def _directory_with_a_file(path):
    path.mkdir()
    (path / "inside.txt").write_bytes(VICTIM_TEXT)


def _socket(path):
    # Bound by its name from its directory: a socket's full path may not exceed 107 bytes.
    cwd = os.getcwd()
    os.chdir(path.parent)
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(path.name)
    finally:
        os.chdir(cwd)


@pytest.mark.parametrize("suffix, role", [("-wal", "write-ahead log"), ("-journal", "rollback journal"),
                                          ("-shm", "log's shared memory")])
@pytest.mark.parametrize("kind, plant", [("directory", _directory_with_a_file), ("named pipe", os.mkfifo),
                                         ("socket", _socket)])
@pytest.mark.parametrize("indexed", [False, True])
def test_something_other_than_a_file_at_the_names_of_the_log_or_journal_is_named_and_left_alone(
        tmp_path, suffix, role, kind, plant, indexed):
    root = tmp_path / "proj"
    write_tree(root, {"app.py": "def handler():\n    pass\n"})
    if indexed:
        qorra_native.Atlas(str(root)).scan()
    (root / ".qorra").mkdir(exist_ok=True)
    odd = root / ".qorra" / f"atlas.sqlite{suffix}"
    plant(odd)
    before = os.lstat(odd)

    with pytest.raises(RuntimeError, match=rf"a {kind} sits at {re.escape(str(odd))}, the name of its {role}; "
                                           r"remove it"):
        qorra_native.Atlas(str(root))
    after = os.lstat(odd)
    assert (after.st_ino, after.st_mode, after.st_mtime_ns) == (before.st_ino, before.st_mode, before.st_mtime_ns)
    if kind == "directory":
        assert os.listdir(odd) == ["inside.txt"]
        shutil.rmtree(odd)
    else:
        os.remove(odd)
    atlas = qorra_native.Atlas(str(root))
    atlas.scan()
    assert [a["symbol_name"] for a in atlas.search("handler")] == ["handler"]


def test_another_programs_database_at_the_index_path_is_refused_and_left_unchanged(tmp_path):
    root = tmp_path / "proj"
    (root / ".qorra").mkdir(parents=True)
    path = root / ".qorra" / "atlas.sqlite"
    conn = sqlite3.connect(path)
    with conn:
        conn.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)")
        conn.execute("INSERT INTO notes (body) VALUES ('keep me')")
    conn.close()
    before = path.read_bytes()

    with pytest.raises(RuntimeError) as raised:
        qorra_native.Atlas(str(root))
    assert "database of another program" in str(raised.value)
    assert "left unchanged" in str(raised.value)
    assert path.read_bytes() == before
    assert sorted(os.listdir(root / ".qorra")) == ["atlas.sqlite"]


# Another program's tables named like the index's own, without its
# `schema_version` table.
FOREIGN_ARTIFACTS = {
    "few_columns": "CREATE TABLE artifacts (id INTEGER PRIMARY KEY, name TEXT)",
    # Every column the index's indexes name, but not the rest of them.
    "indexed_columns_only": "CREATE TABLE artifacts (id INTEGER PRIMARY KEY, symbol_name TEXT, qualified_name TEXT, "
                            "kind TEXT, feature TEXT, file_path TEXT)",
}


@pytest.mark.parametrize("journal_mode", ["delete", "wal"])
@pytest.mark.parametrize("ddl", FOREIGN_ARTIFACTS.values(), ids=FOREIGN_ARTIFACTS.keys())
def test_another_programs_artifacts_table_is_refused_and_left_unchanged(tmp_path, ddl, journal_mode):
    root = tmp_path / "proj"
    (root / ".qorra").mkdir(parents=True)
    path = root / ".qorra" / "atlas.sqlite"
    conn = sqlite3.connect(path)
    conn.execute(f"PRAGMA journal_mode = {journal_mode}")
    with conn:
        conn.execute(ddl)
        conn.execute("INSERT INTO artifacts (id) VALUES (7)")
    conn.close()
    before = path.read_bytes()
    listing = sorted(os.listdir(root / ".qorra"))

    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            qorra_native.Atlas(str(root))
        assert "Database error: open: the file is a database of another program" in str(raised.value)
        assert "left unchanged" in str(raised.value)
        assert path.read_bytes() == before
        assert sorted(os.listdir(root / ".qorra")) == listing


def test_an_artifacts_table_with_every_column_of_the_index_is_taken_as_the_index(tmp_path):
    # As an index whose schema was cut short after its first table.
    root = tmp_path / "proj"
    write_tree(root, {"app.py": "def handler():\n    pass\n"})
    qorra_native.Atlas(str(root)).scan()
    path = root / ".qorra" / "atlas.sqlite"
    with sqlite3.connect(path) as conn:
        tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                             "AND name NOT IN ('artifacts', 'sqlite_sequence')")]
        for table in tables:
            conn.execute(f"DROP TABLE {table}")
    conn.close()
    atlas = qorra_native.Atlas(str(root))
    assert [a["symbol_name"] for a in atlas.search("handler")] == ["handler"]


BOM = b"\xef\xbb\xbf"


@pytest.mark.parametrize(
    "content",
    [
        BOM + b"import os\n\ndef greet():\n    return os.sep\n",
        BOM + b"# -*- coding: utf-8 -*-\r\nimport os\r\n\r\ndef greet():\r\n    return os.sep\r\n",
        BOM + b"#!/usr/bin/env python\nimport os\n\n\nclass Greeter:\n    def greet(self):\n        return os.sep\n",
    ],
    ids=["plain", "cookie-crlf", "shebang-class"],
)
def test_a_file_starting_with_a_byte_order_mark_is_indexed(tmp_path, content):
    atlas, root = project(tmp_path, {"pkg/hello.py": content})
    result = atlas.scan()
    assert (result["files_parsed"], result["files_failed"]) == (1, 0)
    names = {a["symbol_name"] for a in atlas.search("greet")}
    assert "greet" in names
    assert rows(root, "SELECT import_name FROM imports") == [("os",)]
    assert rows(root, "SELECT MIN(line_start) FROM artifacts WHERE symbol_name = 'greet'")[0][0] > 1


def _valid_module(rng, index):
    """A small module touching what the extractors read: imports, decorators,
    classes with methods, FastAPI routes with dependencies, models."""
    name = f"m{index}"
    body = [
        "import os",
        "from typing import List, Optional",
        "from fastapi import APIRouter, Depends",
        "from pydantic import BaseModel, validator",
        "",
        "router = APIRouter(prefix='/x')",
        "",
        f"class Item{index}(BaseModel):",
        "    name: str",
        "    tags: List[str] = []",
        "",
        "    @validator('name')",
        "    def check(cls, v):",
        "        return v.strip()",
        "",
        f"def dep_{name}(token: Optional[str] = None):",
        "    return os.environ.get(token or 'X')",
        "",
        f"@router.get('/{name}/{{item_id}}', response_model=Item{index})",
        f"async def get_{name}(item_id: int, user=Depends(dep_{name})):",
        f"    return Item{index}(name=str(item_id))",
    ]
    for k in range(rng.randint(0, 4)):
        body += ["", f"class C{k}:", f"    def method_{k}(self, a, *args, **kw):", "        return helper(a).run(*args)"]
    return "\n".join(body) + "\n"


def _mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 12)):
        op = rng.randrange(5)
        at = rng.randrange(len(data) + 1)
        if op == 0 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif op == 1:
            data[at:at] = bytes(rng.choice([b"\x00", b"\xff", b"\r", b"\t", b"(", b":", b"\\", b"'''", b"\xef\xbb\xbf"]))
        elif op == 2:
            del data[at:at + rng.randint(1, 20)]
        elif op == 3:
            data[at:at] = data[rng.randrange(len(data) + 1):][: rng.randint(1, 200)]
        else:
            data = data[:at]
    return bytes(data)


def _deep(kind, depth):
    if kind == "attribute":
        return f"@{'a.' * depth}b\ndef f(x={'a.' * depth}b) -> {'a.' * depth}b:\n    return x\n"
    if kind == "call":
        return f"def f():\n    return g{'()' * depth}\n"
    if kind == "unary":
        return f"def f(x: {'not ' * depth}y = {'-' * depth}1):\n    pass\n"
    if kind == "binary":
        return "class K(" + "+".join(["B"] * depth) + "):\n    x: " + "|".join(["int"] * depth) + "\n"
    if kind == "subscript":
        return f"def f(x: {'List[' * depth}int{']' * depth}):\n    pass\n"
    if kind == "parens":
        return f"X = {'(' * depth}1{')' * depth}\n"
    if kind == "blocks":
        lines = []
        for level in range(depth):
            lines.append("    " * level + ("class C:" if level % 2 else "def f():"))
        lines.append("    " * depth + "pass")
        return "\n".join(lines) + "\n"
    if kind == "lambda":
        return f"F = {'lambda: ' * depth}0\n"
    if kind == "fstring":
        return "X = " + "f'{" * depth + "1" + "}'" * depth + "\n"
    raise AssertionError(kind)


def _corpus(rng):
    files = {}
    templates = [_valid_module(rng, i).encode() for i in range(8)]
    for i, template in enumerate(templates):
        files[f"valid/m{i}.py"] = template
    for i in range(160):
        files[f"mutated/f{i}.py"] = _mutate(rng, rng.choice(templates))
    for kind in ["attribute", "call", "unary", "binary", "subscript", "parens", "blocks", "lambda", "fstring"]:
        for depth in [50, 99, 101, 199, 201, 500, 990, 5000, 100000]:
            if kind in ("blocks",) and depth > 200:
                continue
            files[f"deep/{kind}_{depth}.py"] = _deep(kind, depth).encode()
    odd = {
        "latin1": "# -*- coding: latin-1 -*-\nNAME = 'caf\xe9'\n".encode("latin-1"),
        "utf16": "def f():\n    pass\n".encode("utf-16"),
        "utf16be_no_bom": "def f():\n    pass\n".encode("utf-16-be"),
        "utf32": "def f():\n    pass\n".encode("utf-32"),
        "bom_only": BOM,
        "bom_twice": BOM + BOM + b"def f():\n    pass\n",
        "bom_then_nul": BOM + b"\x00def f():\n    pass\n",
        "surrogate": b"X = '\xed\xa0\x80'\n",
        "overlong": b"X = '\xc0\xaf'\n",
        "nul_middle": b"def f():\n    return 1\x00\n",
        "nul_only": b"\x00" * 1000,
        "cr_only": b"def f():\r    return 1\r",
        "form_feed": b"\x0cdef f():\n\x0c    return 1\n",
        "huge_line": b"X = '" + b"a" * 900_000 + b"'\n",
        "huge_comment": b"#" + b"x" * 900_000 + b"\ndef f():\n    pass\n",
        "many_lines": b"x = 1\n" * 150_000,
        "unicode_names": "def \u00e9t\u00e9():\n    pass\nclass \u0394:\n    pass\n".encode(),
        "empty": b"",
        "control_chars": b"def f():\n    return '\x01\x02\x1b[31m'\n",
        "tabs_spaces": b"def f():\n\tif 1:\n        return 1\n",
    }
    for name, data in odd.items():
        files[f"odd/{name}.py"] = data
    return files


def test_a_corpus_of_hostile_files_scans_without_crash_or_hang_and_counts_every_file(tmp_path):
    rng = random.Random(20261214)
    files = _corpus(rng)
    root = tmp_path / "corpus"
    write_tree(root, files)
    # A scan in its own process: a crash shows as a signal, a hang as the timeout.
    code = textwrap.dedent(
        """
        import json, sys, qorra_native
        atlas = qorra_native.Atlas(sys.argv[1])
        result = atlas.scan()
        failed = sorted(f["path"] for f in result["failed_files"])
        found = len(atlas.search("f", limit=10**6))
        print(json.dumps({"stats": result["stats"], "failed": failed, "found": found}))
        """
    )
    proc = subprocess.run([sys.executable, "-c", code, str(root)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    import json

    report = json.loads(proc.stdout)
    stats = report["stats"]
    assert stats["files_scanned"] == len(files)
    assert stats["files_parsed"] + stats["files_failed"] == len(files)
    assert len(report["failed"]) == stats["files_failed"]
    # The corpus is hostile but not all broken: the valid modules and the
    # moderately nested files are indexed.
    failed = {os.path.relpath(p, root) for p in report["failed"]}
    for i in range(8):
        assert f"valid/m{i}.py" not in failed
    for name in ["deep/attribute_50.py", "deep/blocks_50.py", "odd/bom_only.py", "odd/huge_line.py",
                 "odd/many_lines.py", "odd/unicode_names.py", "odd/empty.py", "odd/cr_only.py",
                 "odd/latin1.py"]:  # read in the codec it declares
        assert name not in failed, name
    for name in ["odd/utf16.py", "odd/nul_middle.py", "odd/bom_twice.py", "deep/parens_500.py"]:
        assert name in failed, name
    assert report["found"] > 0
