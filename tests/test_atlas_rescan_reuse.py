"""A rescan keeps the rows of unchanged files: after any sequence of edits,
deletions, renames and additions the index equals a full scan of the same
tree, and files_cached counts the files whose rows were kept."""
import json
import os
import random
import shutil
import sqlite3
import time

import pytest
import qorra_native

from atlas_fixtures import OLD, write_tree

EXCLUDED_COLUMNS = {"id", "created_at", "updated_at"}

DEPS = """\
from fastapi import Depends

def get_settings():
    return {}

def get_db(settings=Depends(get_settings)):
    return settings
"""

ROUTES = """\
from fastapi import APIRouter, Depends, HTTPException
from app.deps import get_db

router = APIRouter(prefix="/items")

def current_user(db=Depends(get_db)):
    return db

@router.get("/{item_id}")
def read_item(item_id: int, user=Depends(current_user)):
    if not user:
        raise HTTPException(status_code=404, detail="missing")
    return user
"""


def module_text(rng, serial):
    """A random module: imports, functions calling each other, a class with methods."""
    lines = [f"# version {serial}"]
    for name in rng.sample(["os", "json", "lib.core", "lib.util", "app.models", "pkg"], rng.randint(0, 3)):
        lines.append(f"import {name}")
    names = [f"f{k}" for k in rng.sample(range(8), rng.randint(1, 4))]
    for name in names:
        callee = rng.choice(names + ["os.path.join", "json.dumps"])
        lines += [f"def {name}(x):", f"    return {callee}(x)", ""]
    if rng.random() < 0.6:
        cls = rng.choice(["Model", "Service", "Thing"])
        lines += [f"class {cls}:", "    def run(self):", f"        return {names[0]}(self)", ""]
        if rng.random() < 0.3:
            # The same name twice in one file: the later definition's row stays.
            lines += [f"class {cls}:", "    pass", ""]
    if rng.random() < 0.4:
        lines += [f"{names[0]}(1)", ""]
    return "\n".join(lines) + "\n"


BROKEN = "def broken(:\n    pass\n"


def initial_tree(rng, fastapi):
    files = {}
    for d in ["lib", "app", "pkg", "tools"]:
        files[f"{d}/__init__.py"] = ""
    for k in range(22):
        d = rng.choice(["lib", "app", "pkg", "tools", ""])
        files[os.path.join(d, f"m{k}.py")] = module_text(rng, 0)
    files["lib/core.py"] = module_text(rng, 0)
    files["lib/util.py"] = module_text(rng, 0)
    files["app/models.py"] = "class Item:\n    def save(self):\n        return 1\n"
    if fastapi:
        files["app/deps.py"] = DEPS
        files["app/routes.py"] = ROUTES
    files["bad.py"] = BROKEN
    return files


def python_files(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != ".qorra"]
        out += [os.path.relpath(os.path.join(dirpath, f), root) for f in filenames if f.endswith(".py")]
    return sorted(out)


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def mutate(rng, root, serial, fastapi):
    """One random change to the tree; FastAPI files come and go only if `fastapi`.
    Returns the files it wrote, touched, removed or made."""
    files = python_files(root)
    touched = set()

    def put(rel, text):
        write(root, chosen(rel), text)

    def chosen(rel):
        touched.add(os.path.normpath(rel))
        return rel

    plain = [f for f in files if f not in ("bad.py",) and not f.endswith("__init__.py")]
    op = rng.choice(["edit", "edit", "edit", "append", "append", "touch", "same_size", "same_size", "delete",
                     "rename", "add", "duplicate_module", "broken"] + ["fastapi"] * fastapi * 3)
    if op == "edit":
        put(rng.choice(plain), module_text(rng, serial))
    elif op == "append":
        with open(os.path.join(root, chosen(rng.choice(plain))), "a") as f:
            f.write(f"\ndef added_{serial}():\n    return added_{serial}()\n")
    elif op == "touch":
        os.utime(os.path.join(root, chosen(rng.choice(plain))), (OLD + serial, OLD + serial))
    elif op == "same_size":
        # Same size, same modification time: only the content tells.
        path = os.path.join(root, chosen(rng.choice(plain)))
        st = os.stat(path)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("def f", "def g", 1) if "def f" in text else text)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    elif op == "delete" and plain:
        os.remove(os.path.join(root, chosen(rng.choice(plain))))
    elif op == "rename" and plain:
        src = chosen(rng.choice(plain))
        dst = chosen(os.path.join(rng.choice(["lib", "pkg", ""]), f"r{serial}.py"))
        os.makedirs(os.path.join(root, os.path.dirname(dst) or "."), exist_ok=True)
        os.rename(os.path.join(root, src), os.path.join(root, dst))
    elif op == "add":
        put(os.path.join(rng.choice(["lib", "app", "tools"]), f"n{serial}.py"), module_text(rng, serial))
    elif op == "fastapi":
        # The endpoint's dependency target changes in another file, or the files come and go.
        choice = rng.random()
        if not os.path.exists(os.path.join(root, "app/deps.py")):
            put("app/deps.py", DEPS)
        elif choice < 0.3:
            for rel in ("app/deps.py", "app/routes.py"):
                if os.path.exists(os.path.join(root, rel)):
                    os.remove(os.path.join(root, chosen(rel)))
        elif choice < 0.5:
            put("app/deps.py", DEPS.replace("return settings", f"return settings  # {serial}")
                .replace("settings=Depends(get_settings)", rng.choice(["settings=Depends(get_settings)",
                                                                       "settings=None"])))
        elif choice < 0.7 and os.path.exists(os.path.join(root, "app/routes.py")):
            os.remove(os.path.join(root, chosen("app/routes.py")))
        else:
            put("app/routes.py", ROUTES)
    elif op == "duplicate_module":
        # pkg.py beside pkg/__init__.py: two files of one module name, the later in the walk wins.
        if os.path.exists(os.path.join(root, "pkg.py")):
            os.remove(os.path.join(root, chosen("pkg.py")))
        else:
            put("pkg.py", "def f0(x):\n    return x\n")
            put("pkg/__init__.py", "def f0(x):\n    return x\n")
    elif op == "broken":
        put("bad.py", BROKEN + f"# {serial}\n")
    return touched


def snapshot(root):
    out = {}
    for rel in python_files(root):
        with open(os.path.join(root, rel), "rb") as f:
            out[rel] = f.read()
    return out


def table_rows(root, table):
    conn = sqlite3.connect(os.path.join(root, ".qorra", "atlas.sqlite"))
    try:
        columns = [c[1] for c in conn.execute(f"PRAGMA table_info({table})") if c[1] not in EXCLUDED_COLUMNS]
        rows = conn.execute(f"SELECT {', '.join(columns)} FROM {table}").fetchall()
        last_run = conn.execute(
            "SELECT artifacts_found, files_scanned, files_failed FROM scan_runs ORDER BY id DESC LIMIT 1").fetchone()
    finally:
        conn.close()
    return sorted(rows, key=repr), last_run


def comparable(result, root):
    stats = dict(result["stats"])
    stats.pop("files_cached")
    failed = sorted((os.path.relpath(f["path"], root), f["error"].replace(root, "<root>"))
                    for f in result["failed_files"])
    return stats, failed


def full_scan_of_copy(root, where):
    shutil.rmtree(where, ignore_errors=True)
    shutil.copytree(root, where, ignore=shutil.ignore_patterns(".qorra"))
    return qorra_native.Atlas(where).scan()


@pytest.mark.parametrize("seed", range(6))
def test_rescans_equal_a_full_scan_after_random_changes(tmp_path, seed):
    rng = random.Random(seed)
    root = os.fspath(tmp_path / "work")
    fastapi = seed % 2 == 1
    write_tree(root, initial_tree(rng, fastapi))
    atlas = qorra_native.Atlas(root)
    atlas.scan()
    before = snapshot(root)
    for step in range(1, 21):
        touched = set()
        for _ in range(rng.randint(1, 2)):
            touched |= mutate(rng, root, step, fastapi)
        result = atlas.scan()
        now = snapshot(root)
        # Every file untouched since the last scan is kept, whatever came or went (FastAPI files
        # included); a file is kept only if its content is the same.
        untouched = [f for f in now if f in before and f not in touched and f != "bad.py"]
        same = [f for f in now if before.get(f) == now[f] and f != "bad.py"]
        assert len(untouched) <= result["stats"]["files_cached"] <= len(same), f"step {step}: {sorted(touched)}"
        before = now
        reference_root = os.fspath(tmp_path / f"copy{step % 2}")
        reference = full_scan_of_copy(root, reference_root)
        assert reference["stats"]["files_cached"] == 0
        assert comparable(result, root) == comparable(reference, reference_root), f"step {step}"
        for table in ("artifacts", "imports", "calls"):
            assert table_rows(root, table) == table_rows(reference_root, table), f"step {step}: {table}"


def test_files_cached_counts_kept_files_and_failed_files_are_parsed_again(tmp_path):
    files = {f"m{k}.py": f"def f{k}():\n    return {k}\n" for k in range(5)}
    files["bad.py"] = BROKEN
    root = write_tree(tmp_path / "p", files)
    atlas = qorra_native.Atlas(root)
    first = atlas.scan()
    assert (first["stats"]["files_cached"], first["stats"]["files_parsed"], first["stats"]["files_failed"]) == (0, 5, 1)
    second = atlas.scan()
    assert (second["stats"]["files_cached"], second["stats"]["files_parsed"], second["stats"]["files_failed"]) == (5, 5, 1)
    assert [os.path.basename(f["path"]) for f in second["failed_files"]] == ["bad.py"]
    write(root, "m2.py", "def f2():\n    return 'two'\n")
    third = atlas.scan()
    assert (third["stats"]["files_cached"], third["stats"]["files_parsed"], third["stats"]["files_failed"]) == (4, 5, 1)
    assert third["stats"]["artifacts_by_kind"] == first["stats"]["artifacts_by_kind"]
    assert [os.path.basename(f["path"]) for f in third["failed_files"]] == ["bad.py"]
    # An added or removed file is parsed or dropped; the others are kept.
    write(root, "m9.py", "import m0\n")
    assert atlas.scan()["stats"]["files_cached"] == 5
    assert atlas.scan()["stats"]["files_cached"] == 6
    os.remove(os.path.join(root, "m0.py"))
    assert atlas.scan()["stats"]["files_cached"] == 5


def assert_equal_to_full_scan(result, root, reference_root):
    reference = full_scan_of_copy(root, reference_root)
    assert comparable(result, root) == comparable(reference, reference_root)
    for table in ("artifacts", "imports", "calls"):
        assert table_rows(root, table) == table_rows(reference_root, table), table


METHOD_C = "import os\nclass b:\n    def c(self):\n        return os.getcwd()\n"
FUNCTION_C = "import os\n\ndef c():\n    return os.getcwd()\n"


@pytest.mark.parametrize("files, edits", [
    # A method of class b in module a and a function of module a.b share one
    # qualified name and one call edge: which file's row stays depends on the
    # walk order.
    ({"a.py": METHOD_C, "a/b.py": FUNCTION_C},
     [{"a/b.py": "def d():\n    return 2\n"}, {"a/b.py": FUNCTION_C},
      {"a.py": "class b:\n    pass\n"}, {"a.py": METHOD_C}, {"a/b.py": FUNCTION_C.replace("2", "3")}]),
    # A definition that moves from one file to another.
    ({"a.py": METHOD_C, "a/b.py": "X = 1\n"},
     [{"a.py": "class b:\n    pass\n", "a/b.py": FUNCTION_C}, {"a/b.py": "X = 2\n"}, {"a.py": METHOD_C}]),
])
def test_names_defined_in_two_files_rescan_as_a_full_scan(tmp_path, files, edits):
    others = {f"m{k}.py": f"def f{k}():\n    return {k}\n" for k in range(4)}
    root = write_tree(tmp_path / "p", {**files, **others})
    atlas = qorra_native.Atlas(root)
    atlas.scan()
    atlas.scan()
    for step, edit in enumerate(edits):
        for rel, text in edit.items():
            write(root, rel, text)
        result = atlas.scan()
        assert_equal_to_full_scan(result, root, os.fspath(tmp_path / f"copy{step}"))
        # Unrelated edits of another file keep the index right too.
        write(root, "m0.py", f"def f0():\n    return {step + 10}\n")
        assert_equal_to_full_scan(atlas.scan(), root, os.fspath(tmp_path / f"again{step}"))


def import_targets(root, source):
    conn = sqlite3.connect(os.path.join(root, ".qorra", "atlas.sqlite"))
    try:
        return sorted(conn.execute("SELECT import_name, target_file FROM imports WHERE source_file = ?", (source,)))
    finally:
        conn.close()


MAIN = "from lib import helper\nimport lib.helper\nfrom . import lib\nimport lib.helper as lh\nfrom lib.helper import *\n"


def main_targets(from_target, module_target):
    """main.py's (import name, target) rows: the from-import of lib.helper falls back to the
    module lib; the plain, aliased and wildcard imports of lib.helper to its dotted path."""
    return sorted([("lib", "lib.py"), ("lib.helper", from_target)] + [("lib.helper", module_target)] * 3)


@pytest.mark.parametrize("steps", [
    # lib/helper.py comes: main.py's imports of lib.helper now name it; then it goes again.
    [({"lib/helper.py": "def h():\n    return 1\n"}, [], main_targets("lib/helper.py", "lib/helper.py")),
     ({}, ["lib/helper.py"], main_targets("lib.py", "lib/helper.py"))],
    # lib.py goes and comes back: the from-import falls back to the module's dotted path.
    [({}, ["lib.py"], main_targets("lib/helper.py", "lib/helper.py")),
     ({"lib.py": "X = 2\n"}, [], main_targets("lib.py", "lib/helper.py"))],
    # Two files of module name lib.helper: the later one in the walk is the target, and when it
    # goes the other one is.
    [({"lib/helper.py": "def h():\n    return 1\n", "lib.helper.py": "Y = 1\n"}, [],
      main_targets("lib/helper.py", "lib/helper.py")),
     ({}, ["lib/helper.py"], main_targets("lib.helper.py", "lib.helper.py"))],
])
def test_a_file_that_comes_or_goes_changes_an_unchanged_files_import_targets(tmp_path, steps):
    others = {f"m{k}.py": f"import lib\n\ndef f{k}():\n    return {k}\n" for k in range(4)}
    root = write_tree(tmp_path / "p", {"main.py": MAIN, "lib.py": "X = 1\n", **others})
    atlas = qorra_native.Atlas(root)
    atlas.scan()
    for step, (added, removed, targets) in enumerate(steps):
        before = set(python_files(root))
        for rel, text in added.items():
            write(root, rel, text)
        for rel in removed:
            os.remove(os.path.join(root, rel))
        result = atlas.scan()
        # Only what came is parsed: main.py and the other files keep their rows.
        assert result["stats"]["files_cached"] == len(before - set(removed)), step
        assert import_targets(root, "main.py") == targets, step
        assert_equal_to_full_scan(result, root, os.fspath(tmp_path / f"copy{step}"))


def alter_index(root, *statements):
    conn = sqlite3.connect(os.path.join(root, ".qorra", "atlas.sqlite"))
    try:
        for sql in statements:
            conn.execute(sql)
        conn.commit()
    finally:
        conn.close()


@pytest.mark.parametrize("statements", [
    # A kept file's recorded imports cannot be read back.
    ["UPDATE scan_files SET imports = '2 x' WHERE path = 'main.py'"],
    # Records of an older layout (made before the imports and subjects were kept).
    ["CREATE TABLE old_files AS SELECT path, size, mtime_ns, ctime_ns, inode, content_hash, parsed, rows, "
     "call_rows, kinds FROM scan_files",
     "DROP TABLE scan_files", "ALTER TABLE old_files RENAME TO scan_files",
     "UPDATE metadata SET value = '1' || substr(value, 2) WHERE key = 'scan_file_records_key'"],
    # An older build replaced the records with its own, in the columns it knows.
    ["INSERT OR REPLACE INTO scan_files (path, size, mtime_ns, ctime_ns, inode, content_hash, parsed, rows, "
     "call_rows, kinds) VALUES ('main.py', 0, 0, 0, 0, '', 1, 0, 0, '')",
     "UPDATE metadata SET value = '1' || substr(value, 2) WHERE key = 'scan_file_records_key'"],
])
def test_records_that_cannot_vouch_get_everything_parsed(tmp_path, statements):
    root = write_tree(tmp_path / "p", {"main.py": MAIN, "lib.py": "X = 1\n", "m0.py": "import lib\n"})
    atlas = qorra_native.Atlas(root)
    atlas.scan()
    alter_index(root, *statements)
    write(root, "lib/helper.py", "def h():\n    return 1\n")
    result = atlas.scan()
    assert result["stats"]["files_cached"] == 0
    assert_equal_to_full_scan(result, root, os.fspath(tmp_path / "copy"))
    # The records this scan made vouch for the next one.
    os.remove(os.path.join(root, "lib/helper.py"))
    result = atlas.scan()
    assert result["stats"]["files_cached"] == 3
    assert_equal_to_full_scan(result, root, os.fspath(tmp_path / "again"))


DEPS_RAISING = """\
from fastapi import Depends, HTTPException

def get_settings():
    return {}

def get_db(settings=Depends(get_settings)):
    if not settings:
        raise HTTPException(status_code=401)
    return settings
"""

ENDPOINT = """\
from fastapi import APIRouter, Depends
from app.deps import get_db

router = APIRouter()

@router.get("/things")
def list_things(db=Depends(get_db)):
    return db
"""


ROUTE_TAGS = ["http_get", "fastapi_route", "router_router"]


def endpoint_row(root):
    conn = sqlite3.connect(os.path.join(root, ".qorra", "atlas.sqlite"))
    try:
        row = conn.execute("SELECT dependency_chain, tags FROM artifacts WHERE symbol_name = 'list_things'").fetchone()
        return [json.loads(text) for text in row]
    finally:
        conn.close()


@pytest.mark.parametrize("deps_texts, rows", [
    # The dependency's own dependency goes, then it raises HTTPException, then it is gone.
    ([DEPS.replace("settings=Depends(get_settings)", "settings=None"), DEPS_RAISING, None, DEPS],
     [[["get_db"], ROUTE_TAGS],
      [["get_db", "get_settings"], ROUTE_TAGS + ["auth_enforced", "auth_http_exception", "auth_enforced_by:get_db"]],
      [["get_db"], ROUTE_TAGS],
      [["get_db", "get_settings"], ROUTE_TAGS]]),
])
def test_a_changed_dependency_file_changes_an_unchanged_endpoints_analysis(tmp_path, deps_texts, rows):
    others = {f"m{k}.py": f"def f{k}():\n    return {k}\n" for k in range(4)}
    root = write_tree(tmp_path / "p", {"app/__init__.py": "", "app/deps.py": DEPS, "app/routes.py": ENDPOINT,
                                       **others})
    atlas = qorra_native.Atlas(root)
    atlas.scan()
    assert endpoint_row(root) == rows[-1]
    for step, (text, row) in enumerate(zip(deps_texts, rows)):
        if text is None:
            os.remove(os.path.join(root, "app/deps.py"))
        else:
            write(root, "app/deps.py", text)
        result = atlas.scan()
        # Only app/deps.py is parsed (or dropped): app/routes.py keeps its rows, analysed again.
        assert result["stats"]["files_cached"] == 6, step
        assert endpoint_row(root) == row, step
        assert_equal_to_full_scan(result, root, os.fspath(tmp_path / f"copy{step}"))


TWICE = """\
from fastapi import APIRouter, Depends
from app.deps import get_db

router = APIRouter()

@router.get("/a")
def handler(db=Depends(get_db)):
    return db

@router.post("/a")
def handler(db=Depends(get_settings)):
    return db
"""


def test_a_file_whose_endpoints_share_a_name_is_parsed_on_every_scan(tmp_path):
    # The analysis of the first handler counts, but only the second one's row is stored.
    others = {f"m{k}.py": f"def f{k}():\n    return {k}\n" for k in range(3)}
    root = write_tree(tmp_path / "p", {"app/__init__.py": "", "app/deps.py": DEPS, "app/twice.py": TWICE,
                                       "app/routes.py": ENDPOINT, **others})
    atlas = qorra_native.Atlas(root)
    atlas.scan()
    for step, text in enumerate([DEPS.replace("settings=Depends(get_settings)", "settings=None"), DEPS_RAISING]):
        write(root, "app/deps.py", text)
        result = atlas.scan()
        assert result["stats"]["files_cached"] == 5, step
        assert_equal_to_full_scan(result, root, os.fspath(tmp_path / f"copy{step}"))
