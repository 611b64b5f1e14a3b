"""Atlas.scan: statistics and their key order, failed and denied files, the
scan-run row and staleness metadata, the index kept equal to the project
between scans, interrupts, and one scan of a large real tree."""
import ast
import json
import os
import shutil
import sysconfig
import textwrap

import pytest

import qorra_native
from atlas_fixtures import OLD, db, metadata, project, rows, run_logged, write_config, write_tree

SERVICE = {
    "app/__init__.py": "",
    "app/api/users.py": """
        from fastapi import APIRouter, Depends
        from pydantic import BaseModel
        router = APIRouter(prefix="/users")

        class User(BaseModel):
            name: str

        def get_db():
            return None

        @router.get("/{uid}")
        async def read_user(uid: int, db=Depends(get_db)):
            return helper(uid)

        MAX_USERS = 10
    """,
    "app/core/util.py": """
        def helper(x):
            return x

        class Cache:
            def get(self, k):
                return k

            async def refresh(self):
                await helper(1)

        async def warm():
            pass
    """,
    "broken.py": "def broken(:\n",
    # Never parsed nor counted: a denied directory, a denied file pattern,
    # the walker's default ignores and a hidden directory.
    "secrets/token.py": "TOKEN = 1\n",
    "settings_password.py": "PASSWORD_RESET = 1\n",
    "node_modules/pkg.py": "X = 1\n",
    ".hidden/h.py": "H = 1\n",
}


def test_scan_statistics_keys_and_failed_files(tmp_path):
    atlas, root = project(tmp_path, SERVICE)
    result = atlas.scan()

    assert list(result) == [
        "stats", "artifacts_found", "files_scanned", "files_parsed", "files_failed", "duration_ms", "failed_files",
    ]
    stats = result["stats"]
    assert list(stats) == [
        "files_scanned", "files_parsed", "files_failed", "files_skipped", "files_cached", "artifacts_found",
        "artifacts_by_kind",
    ]
    # app/__init__.py, users.py, util.py and broken.py; nothing from the denied or ignored files.
    assert stats["files_scanned"] == 4
    assert stats["files_parsed"] == 3
    assert stats["files_failed"] == 1
    assert stats["files_skipped"] == stats["files_cached"] == 0
    assert stats["artifacts_by_kind"] == {
        "model": 1, "function": 2, "endpoint": 1, "constant": 1, "class": 1, "method": 2, "async_function": 1,
    }
    assert stats["artifacts_found"] == 9
    for key in ("artifacts_found", "files_scanned", "files_parsed", "files_failed"):
        assert result[key] == stats[key]
    assert isinstance(result["duration_ms"], int) and result["duration_ms"] >= 0

    broken = os.path.join(root, "broken.py")
    [failed] = result["failed_files"]
    assert list(failed) == ["path", "error"]
    assert failed["path"] == broken
    assert failed["error"].startswith(f"Syntax error in '{broken}' at line 1: SyntaxError: ")

    stored = {name for (name,) in rows(root, "SELECT DISTINCT file_path FROM artifacts")}
    assert stored == {"app/api/users.py", "app/core/util.py"}
    assert atlas.count() == 9


def test_scan_records_run_row_and_staleness_metadata(tmp_path):
    atlas, root = project(tmp_path, {"a.py": "def f():\n    pass\n", "b.py": "x = (\n"})
    atlas.scan()
    atlas.scan()
    runs = rows(root, "SELECT status, artifacts_found, files_scanned, files_failed, git_commit, git_branch "
                      "FROM scan_runs ORDER BY id")
    # Not a git work tree: no commit, no branch, and the stored commit keeps the empty seed.
    assert runs == [("completed", 1, 2, 1, None, None)] * 2
    assert metadata(root, "last_known_latest_mtime") == str(OLD)
    assert metadata(root, "last_git_commit") == ""
    assert atlas.health()["last_scan"] is not None


def test_scan_of_project_without_python_files(tmp_path):
    atlas, root = project(tmp_path, {"README.md": "# nothing\n"})
    result = atlas.scan()
    assert result["stats"]["files_scanned"] == 0
    assert result["stats"]["artifacts_by_kind"] == {}
    assert result["artifacts_found"] == 0
    assert result["failed_files"] == []
    assert metadata(root, "last_known_latest_mtime") == "0"
    assert rows(root, "SELECT COUNT(*) FROM scan_runs") == [(1,)]


def test_duplicate_qualified_names_merge_into_one_row(tmp_path):
    source = """
        def run():
            pass

        def run():
            return 1

        class A:
            def stop(self):
                pass

        class B:
            def stop(self):
                pass
    """
    atlas, root = project(tmp_path, {"m.py": source})
    result = atlas.scan()
    # Both functions are built and counted but share m.run; methods keep their
    # class in the qualified name, so the two stop methods stay apart.
    assert result["stats"]["artifacts_by_kind"] == {"function": 2, "class": 2, "method": 2}
    assert result["artifacts_found"] == 5
    assert rows(root, "SELECT qualified_name, line_start FROM artifacts ORDER BY qualified_name") == [
        ("m.A", 8), ("m.A.stop", 9), ("m.B", 12), ("m.B.stop", 13), ("m.run", 5)]


def test_duplicate_merge_is_logged(tmp_path):
    root = write_tree(tmp_path / "p", {"m.py": "def run(): pass\ndef run(): pass\nclass A: pass\n"})
    proc, lines = run_logged(f"qorra_native.Atlas({root!r}).scan()")
    assert proc.returncode == 0, proc.stderr
    [merged] = [l for l in lines if "Some artifacts had duplicate qualified_names and were merged" in l]
    assert "processed=3 stored=2 duplicates=1" in merged


def test_every_full_listing_logs_how_many_python_files_it_found(tmp_path):
    root = write_tree(tmp_path / "p", {"a.py": "A = 1\n", "pkg/b.py": "B = 2\n", "notes.txt": "x\n"})
    proc, lines = run_logged(
        f"""
        a = qorra_native.Atlas({root!r})
        a.scan()
        a.glob_python_files("*", 1)
        a.grep_spans("= ", 1)
        """,
        env={"QORRA_LOG": "qorra_atlas::scanner::walker=debug"},
    )
    assert proc.returncode == 0, proc.stderr
    found = [l for l in lines if "qorra_atlas::scanner::walker: Found Python files" in l]
    # the scan, the glob and the grep each walk the whole project, whatever their limit
    assert len(found) == 3 and all(l.endswith("count=2") for l in found), found


# ---- a rescan leaves the index equal to the project ----

BASE = {
    "pkg/__init__.py": "",
    "pkg/a.py": """
        import os
        from pkg import b

        def keep():
            return b.util()

        def drop():
            return os.getcwd()
    """,
    "pkg/b.py": """
        def util():
            return 1
    """,
    "pkg/c.py": """
        import json

        def gone():
            return json.dumps(1)
    """,
}


def _rename_c(root):
    os.rename(os.path.join(root, "pkg/c.py"), os.path.join(root, "pkg/d.py"))


def _delete_c(root):
    os.remove(os.path.join(root, "pkg/c.py"))


def _drop_definition(root):
    write_tree(root, {"pkg/a.py": "from pkg import b\n\ndef keep():\n    return b.util()\n"})


def _break_c(root):
    write_tree(root, {"pkg/c.py": "def gone(:\n"})


def _ignore_c(root):
    write_tree(root, {".qorraignore": "pkg/c.py\n"})


def _files(root, table, column):
    return sorted({r[0] for r in rows(root, f"SELECT {column} FROM {table}")})


@pytest.mark.parametrize(
    "change, artifacts, import_files, call_files",
    [
        # deleted: every row of the file goes
        (_delete_c, ["pkg.a.drop", "pkg.a.keep", "pkg.b.util"], ["pkg/a.py"], ["pkg/a.py"]),
        # renamed: the rows move to the new path
        (_rename_c, ["pkg.a.drop", "pkg.a.keep", "pkg.b.util", "pkg.d.gone"], ["pkg/a.py", "pkg/d.py"],
         ["pkg/a.py", "pkg/d.py"]),
        # a definition removed from a parsed file vanishes, with its call edges
        (_drop_definition, ["pkg.a.keep", "pkg.b.util", "pkg.c.gone"], ["pkg/a.py", "pkg/c.py"],
         ["pkg/a.py", "pkg/c.py"]),
        # a file that now fails to parse keeps its previous rows
        (_break_c, ["pkg.a.drop", "pkg.a.keep", "pkg.b.util", "pkg.c.gone"], ["pkg/a.py", "pkg/c.py"],
         ["pkg/a.py", "pkg/c.py"]),
        # a file that is now ignored leaves the index
        (_ignore_c, ["pkg.a.drop", "pkg.a.keep", "pkg.b.util"], ["pkg/a.py"], ["pkg/a.py"]),
    ],
    ids=["deleted", "renamed", "definition-removed", "now-broken", "now-ignored"],
)
def test_rescan_leaves_index_equal_to_project(tmp_path, change, artifacts, import_files, call_files):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    assert _files(root, "artifacts", "qualified_name") == ["pkg.a.drop", "pkg.a.keep", "pkg.b.util", "pkg.c.gone"]
    change(root)
    result = atlas.scan()
    assert _files(root, "artifacts", "qualified_name") == artifacts
    assert result["artifacts_found"] == len(artifacts)
    assert _files(root, "imports", "source_file") == import_files
    assert _files(root, "calls", "caller_file") == call_files
    # and the searches agree with the tables
    found = {a["qualified_name"] for a in atlas.search("", 1000)}
    assert found == set(artifacts)


def test_removed_call_edges_vanish_from_a_parsed_file(tmp_path):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    assert ("pkg.a.drop", "os.getcwd") in rows(root, "SELECT caller_qualified_name, callee_qualified_name FROM calls")
    _drop_definition(root)
    atlas.scan()
    assert rows(root, "SELECT caller_qualified_name, callee_qualified_name FROM calls WHERE caller_file = 'pkg/a.py'") \
        == [("pkg.a.keep", "b.util")]
    assert rows(root, "SELECT import_name FROM imports WHERE source_file = 'pkg/a.py'") == [("pkg.b",)]


def test_file_denied_by_a_new_configuration_leaves_the_index(tmp_path):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    del atlas
    write_config(root, '[security]\ndenied_directories = ["pkg"]\n')
    atlas = qorra_native.Atlas(root)
    result = atlas.scan()
    assert result["files_scanned"] == 0
    assert rows(root, "SELECT COUNT(*) FROM artifacts") == [(0,)]
    assert rows(root, "SELECT COUNT(*) FROM imports") == [(0,)]
    assert rows(root, "SELECT COUNT(*) FROM calls") == [(0,)]


# ---- interrupts raised while a file is parsed ----

FAKE_AST = """
import ast as real_ast, sys, types
fake = types.ModuleType("ast")
fake.__dict__.update(real_ast.__dict__)
def parse(source, *a, **k):
    if "boom" in source:
        raise {exc}
    return real_ast.parse(source, *a, **k)
fake.parse = parse
sys.modules["ast"] = fake
"""


@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "SystemExit(3)"])
def test_interrupt_during_scan_reaches_the_caller(tmp_path, exc):
    root = write_tree(tmp_path / "p", {"a.py": "def f(): pass\n", "b.py": "boom = 1\n"})
    code = FAKE_AST.format(exc=exc) + textwrap.dedent(f"""
        atlas = qorra_native.Atlas({root!r})
        try:
            atlas.scan()
        except BaseException as e:
            print("raised", type(e).__name__)
        else:
            print("no exception")
        # the object is usable again afterwards
        print("count", atlas.count())
    """)
    proc, _ = run_logged(code, env={"QORRA_LOG": "off"})
    assert proc.returncode == 0, proc.stderr
    name = exc.split("(")[0]
    assert proc.stdout.splitlines() == [f"raised {name}", "count 0"]


def test_other_exception_from_the_parser_fails_only_that_file(tmp_path):
    root = write_tree(tmp_path / "p", {"a.py": "def f(): pass\n", "b.py": "boom = 1\n"})
    code = FAKE_AST.format(exc='ValueError("bad line 7 here")') + textwrap.dedent(f"""
        r = qorra_native.Atlas({root!r}).scan()
        print(r["files_parsed"], r["files_failed"], r["failed_files"][0]["error"])
    """)
    proc, _ = run_logged(code, env={"QORRA_LOG": "off"})
    assert proc.returncode == 0, proc.stderr
    b = os.path.join(root, "b.py")
    assert proc.stdout.strip() == f"1 1 Syntax error in '{b}' at line 7: ValueError: bad line 7 here"


# ---- large projects: rows are written while the parse goes on ----

ENDPOINT = """
    from fastapi import APIRouter, Depends, HTTPException
    router = APIRouter()

    def guard():
        raise HTTPException(401)

    @router.get("/h")
    def handler(user=Depends(guard)):
        return 1
"""
PLAIN = "def handler():\n    return 2\n"


def _walk_order(atlas):
    return atlas.glob_python_files("*", limit=10**6)


def test_analysis_of_a_large_project_sees_every_file(tmp_path):
    # Sixty files, so the scan writes them in several pieces before the
    # dependency analysis, which needs all of them, has run. Each pair of files
    # `d/kNN.py` and `d.kNN.py` shares the module name d.kNN: the file met later
    # owns the stored row, whether it is the endpoint or the plain function.
    files = {f"m{i:02}.py": f"def f{i}():\n    return {i}\n" for i in range(20)}
    for i in range(20):
        files[f"d/k{i:02}.py"] = ENDPOINT if i % 2 else PLAIN
        files[f"d.k{i:02}.py"] = PLAIN if i % 2 else ENDPOINT
    atlas, root = project(tmp_path, files)
    order = _walk_order(atlas)
    # An endpoint in the first file met whose dependency, defined in the last
    # file met, raises HTTPException.
    first, last = order[0], order[-1]
    write_tree(root, {
        first: """
            from fastapi import APIRouter, Depends
            router = APIRouter()

            @router.post("/login")
            def login(user=Depends(verify_token)):
                return user
        """,
        last: """
            from fastapi import HTTPException

            def verify_token():
                raise HTTPException(403)
        """,
    })
    result = atlas.scan()
    assert result["files_parsed"] == 60 and result["files_failed"] == 0

    def row(qualified_name):
        [r] = rows(root, "SELECT kind, file_path, dependency_chain, tags FROM artifacts WHERE qualified_name = ?",
                   (qualified_name,))
        return r

    [login] = rows(root, "SELECT dependency_chain, tags FROM artifacts WHERE symbol_name = 'login'")
    assert json.loads(login[0]) == ["verify_token"]
    assert json.loads(login[1])[-3:] == ["auth_enforced", "auth_http_exception", "auth_enforced_by:verify_token"]
    for i in range(20):
        pair = [f"d/k{i:02}.py", f"d.k{i:02}.py"]
        if not set(pair) & {first, last}:
            later = max(pair, key=order.index)
            kind, file_path, chain, tags = row(f"d.k{i:02}.handler")
            assert file_path == later
            if files[later] is ENDPOINT:
                assert (kind, json.loads(chain)) == ("endpoint", ["guard"])
                assert "auth_enforced_by:guard" in json.loads(tags)
            else:
                assert (kind, json.loads(chain), json.loads(tags)) == ("function", [], [])
    assert result["artifacts_found"] == rows(root, "SELECT COUNT(*) FROM artifacts")[0][0]


def test_files_shown_by_one_path_text_keep_each_others_edges(tmp_path):
    # Names that are not UTF-8 are shown lossily, so b"\xfe/m00.py" and
    # b"\xff/m00.py" are both stored as "\ufffd/m00.py". Twenty such pairs,
    # one directory walked after the other, so each pair's files are written
    # in different pieces: replacing the second file's edges must not drop the
    # first file's.
    root = tmp_path / "p"
    for directory, module in ((b"\xfe", "os"), (b"\xff", "json")):
        os.makedirs(os.path.join(os.fsencode(root), directory))
        for i in range(20):
            with open(os.path.join(os.fsencode(root), directory, b"m%02d.py" % i), "w") as f:
                f.write(f"import {module}\n\ndef run():\n    return {module}.dumps()\n")
    atlas = qorra_native.Atlas(str(root))
    first = None
    for _ in range(2):  # the first scan and a rescan store the same rows
        assert atlas.scan()["files_parsed"] == 40
        edges = (rows(root, "SELECT source_file, import_name FROM imports ORDER BY 1, 2"),
                 rows(root, "SELECT caller_file, callee_qualified_name FROM calls ORDER BY 1, 2"))
        first = first or edges
        assert edges == first
    imports, calls = first
    assert imports == [(f"\ufffd/m{i:02}.py", name) for i in range(20) for name in ("json", "os")]
    assert calls == [(f"\ufffd/m{i:02}.py", f"{name}.dumps") for i in range(20) for name in ("json", "os")]


def test_scan_committed_by_another_user_during_the_parse_is_replaced_whole(tmp_path):
    # While this scan parses its first file, another Atlas on the same project
    # (as another process would) indexes an older c.py and a d.py that is gone
    # again by the time this scan writes. This scan must still leave the index
    # equal to the project: no d.py rows, no artifact of the older c.py.
    root = write_tree(tmp_path / "p", {"a.py": "def fa():\n    return 1\n"})
    qorra_native.Atlas(str(root)).scan()
    write_tree(root, {"c.py": "def new_c():\n    return 1\n"})
    code = textwrap.dedent(f"""
        import ast as real_ast, os, sys, types
        root = {os.fspath(root)!r}
        def put(rel, text):
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        fake = types.ModuleType("ast")
        fake.__dict__.update(real_ast.__dict__)
        done = []
        def parse(source, *a, **k):
            if not done:
                done.append(1)
                with open(os.path.join(root, "c.py")) as f:
                    saved = f.read()
                put("c.py", "def old_c():\\n    return 0\\n")
                put("d.py", "def only_d():\\n    return 0\\n")
                qorra_native.Atlas(root).scan()
                put("c.py", saved)
                os.remove(os.path.join(root, "d.py"))
            return real_ast.parse(source, *a, **k)
        fake.parse = parse
        sys.modules["ast"] = fake
        print(qorra_native.Atlas(root).scan()["files_parsed"])
    """)
    proc, _ = run_logged(code, env={"QORRA_LOG": "off"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["2"]
    assert rows(root, "SELECT file_path, qualified_name FROM artifacts ORDER BY 1, 2") == [
        ("a.py", "a.fa"), ("c.py", "c.new_c")]


@pytest.mark.parametrize("where", [16, -1])
def test_interrupted_scan_of_a_large_project_changes_nothing(tmp_path, where):
    files = {f"m{i:02}.py": f"def f{i}():\n    return g{i}()\n" for i in range(60)}
    root = write_tree(tmp_path / "p", files)
    atlas = qorra_native.Atlas(str(root))
    atlas.scan()
    before = {t: rows(root, f"SELECT * FROM {t} ORDER BY 1, 2, 3") for t in ("artifacts", "imports", "calls")}
    # Every file changes, each now with many rows to write. The file met
    # right after the first sixteen (handed to the writer together) and the
    # last file met each interrupt a scan: once while the writer is busy,
    # once after the others' rows have been handed to it.
    order = _walk_order(atlas)
    body = "".join(f"def renamed_{{n}}_{k}():\n    return h{k}(a{k}(), b{k}())\n" for k in range(150))
    write_tree(root, {rel: body.format(n=n) for n, rel in enumerate(order)})
    write_tree(root, {order[where]: "boom = 1\n"})
    code = FAKE_AST.format(exc="KeyboardInterrupt") + textwrap.dedent(f"""
        atlas = qorra_native.Atlas({os.fspath(root)!r})
        try:
            atlas.scan()
        except KeyboardInterrupt:
            print("interrupted")
    """)
    proc, _ = run_logged(code, env={"QORRA_LOG": "off"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "interrupted"
    after = {t: rows(root, f"SELECT * FROM {t} ORDER BY 1, 2, 3") for t in ("artifacts", "imports", "calls")}
    assert after == before
    with db(root) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_failing_write_of_a_large_project_changes_nothing(tmp_path):
    files = {f"m{i:02}.py": f"def f{i}():\n    return g{i}()\n" for i in range(60)}
    atlas, root = project(tmp_path, files)
    atlas.scan()
    before = {t: rows(root, f"SELECT * FROM {t} ORDER BY 1, 2, 3") for t in ("artifacts", "imports", "calls")}
    # The write of one call edge, somewhere in the middle of the project, fails.
    with db(root) as conn:
        conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON calls WHEN NEW.callee_qualified_name = 'h30' "
                     "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")
    write_tree(root, {f"m{i:02}.py": f"def renamed_{i}():\n    return h{i}()\n" for i in range(60)})
    with pytest.raises(RuntimeError, match="insert_call_edge.*refused by trigger"):
        atlas.scan()
    after = {t: rows(root, f"SELECT * FROM {t} ORDER BY 1, 2, 3") for t in ("artifacts", "imports", "calls")}
    assert after == before
    with db(root) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        conn.execute("DROP TRIGGER refuse")
    # and the next scan goes through
    assert atlas.scan()["files_parsed"] == 60
    assert len(rows(root, "SELECT * FROM artifacts WHERE symbol_name LIKE 'renamed_%'")) == 60


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("interrupted", [False, True])
def test_scan_gives_back_the_cycle_collector_as_it_found_it(tmp_path, enabled, interrupted):
    root = write_tree(tmp_path / "p", {"a.py": "def f(): pass\n", "b.py": ("boom = 1\n" if interrupted else "")})
    code = FAKE_AST.format(exc="KeyboardInterrupt") + textwrap.dedent(f"""
        import gc
        (gc.enable if {enabled} else gc.disable)()
        try:
            qorra_native.Atlas({os.fspath(root)!r}).scan()
            print("scanned", gc.isenabled())
        except KeyboardInterrupt:
            print("interrupted", gc.isenabled())
    """)
    proc, _ = run_logged(code, env={"QORRA_LOG": "off"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["interrupted" if interrupted else "scanned", str(enabled)]


# ---- a large real tree ----


@pytest.mark.slow
def test_scan_of_standard_library_subset(tmp_path):
    stdlib = sysconfig.get_paths()["stdlib"]
    root = tmp_path / "stdlib"
    root.mkdir()
    copied = []
    for name in sorted(os.listdir(stdlib)):
        if name.endswith(".py"):
            shutil.copy(os.path.join(stdlib, name), root / name)
            copied.append(name)
    for package in ("json", "email", "asyncio", "collections", "importlib"):
        shutil.copytree(os.path.join(stdlib, package), root / package,
                        ignore=shutil.ignore_patterns("__pycache__", "test*"))
        for dirpath, _, files in os.walk(root / package):
            copied += [os.path.relpath(os.path.join(dirpath, f), root) for f in files if f.endswith(".py")]
    assert len(copied) > 250

    atlas = qorra_native.Atlas(str(root))
    result = atlas.scan()
    stats = result["stats"]
    assert stats["files_scanned"] == len(copied)
    assert stats["files_failed"] == 0, result["failed_files"][:3]
    assert stats["files_parsed"] == len(copied)
    by_kind = stats["artifacts_by_kind"]
    for kind in ("function", "async_function", "class", "method", "constant"):
        assert by_kind.get(kind, 0) > 0, kind
    assert len(copied) < stats["artifacts_found"] <= sum(by_kind.values())
    assert atlas.count() == stats["artifacts_found"]

    # Every top-level class and function that ast sees is in the index under module.name.
    names = {r[0] for r in rows(str(root), "SELECT qualified_name FROM artifacts")}
    expected = set()
    for rel in copied:
        with open(root / rel, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        module = rel[:-3].replace("/", ".")
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                expected.add(f"{module}.{node.name}")
    assert expected <= names
    assert {a["qualified_name"] for a in atlas.search("OrderedDict", 50)} >= {"collections.__init__.OrderedDict"}
    assert rows(str(root), "SELECT COUNT(*) FROM calls")[0][0] > 1000
