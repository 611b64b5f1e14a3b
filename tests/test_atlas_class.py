"""The class Atlas as Python sees it: construction and the database file name,
repr and project_root, count and health, method table and text signatures,
argument, receiver, thread and borrow rules, the class ArtifactKind, and the
log events of the Python layer."""
import gc
import os
import pathlib
import textwrap

import pytest
from thread_helpers import run_in_thread

import qorra_native
from qorra_native import ArtifactKind, Atlas
from atlas_fixtures import lines_with, project, run_logged, scan_run_count, write_config, write_tree

THREAD_NAME = "qorra_native::PyAtlas"


# ---- construction ----


def test_missing_project_raises_and_creates_nothing(tmp_path):
    missing = str(tmp_path / "nope" / "deeper")
    with pytest.raises(FileNotFoundError) as info:
        Atlas(missing)
    assert str(info.value) == f"Project not found: {missing}"
    assert os.listdir(tmp_path) == []


def test_construction_creates_qorra_directory_and_database_only(tmp_path):
    atlas = Atlas(str(tmp_path))
    # The log beside the index lives as long as the Atlas.
    assert set(os.listdir(tmp_path / ".qorra")) - {"atlas.sqlite-wal", "atlas.sqlite-shm"} == {"atlas.sqlite"}
    assert atlas.project_root == str(tmp_path)
    del atlas
    assert sorted(os.listdir(tmp_path / ".qorra")) == ["atlas.sqlite"]


def test_root_is_canonical(tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    assert Atlas(str(tmp_path / "link")).project_root == str(real)
    assert Atlas(str(real / "." / ".." / "real")).project_root == str(real)
    monkeypatch.chdir(real)
    atlas = Atlas(".")
    assert atlas.project_root == str(real)
    assert repr(atlas) == str(atlas) == f"Atlas(project_root='{real}')"


def test_project_root_is_read_only(tmp_path):
    atlas = Atlas(str(tmp_path))
    with pytest.raises(AttributeError):
        atlas.project_root = "/"


def test_qorra_path_that_is_a_file_fails_construction(tmp_path):
    (tmp_path / ".qorra").write_text("not a directory")
    with pytest.raises(RuntimeError) as info:
        Atlas(str(tmp_path))
    assert str(info.value).startswith("Database error: create_dir: Failed to create .qorra directory: ")


def test_invalid_config_gives_defaults(tmp_path):
    write_config(tmp_path, "[atlas\ndb_filename = 'other.db'\n")
    atlas = Atlas(str(tmp_path))
    assert atlas.health()["db_path"] == str(tmp_path / ".qorra" / "atlas.sqlite")


@pytest.mark.parametrize(
    "db_filename, used",
    [
        ("custom.db", "custom.db"),
        # anything but a plain file name falls back to the default
        ("index/main.db", "atlas.sqlite"),
        ("../outside.db", "atlas.sqlite"),
        ("{abs}", "atlas.sqlite"),
        ("..", "atlas.sqlite"),
        (".", "atlas.sqlite"),
        ("", "atlas.sqlite"),
        ("a\\\\b.db", "atlas.sqlite"),
    ],
)
def test_db_filename_must_be_a_plain_name(tmp_path, db_filename, used):
    root = tmp_path / "proj"
    root.mkdir()
    absolute = str(tmp_path / "elsewhere" / "stolen.db")
    name = db_filename.replace("{abs}", absolute)
    write_config(root, f'[atlas]\ndb_filename = "{name}"\n')
    atlas = Atlas(str(root))
    assert atlas.health()["db_path"] == str(root / ".qorra" / used)
    assert (root / ".qorra" / used).is_file()
    # While open, the index keeps its log beside it; dropped, nothing but the index.
    assert set(os.listdir(root / ".qorra")) - {used + "-wal", used + "-shm"} == {"config.toml", used}
    del atlas
    assert sorted(os.listdir(root / ".qorra")) == sorted(["config.toml", used])
    assert sorted(os.listdir(tmp_path)) == ["proj"]


@pytest.mark.parametrize("own", ["config.toml", "firewall.yaml", "fastapi_scaling.yaml", "Firewall.YAML"])
def test_db_filename_never_names_one_of_our_own_files(tmp_path, own):
    # The index opened over the configuration or a policy would destroy it.
    own_files = {
        "config.toml": f'[atlas]\ndb_filename = "{own}"\n',
        "firewall.yaml": "allowed_packages: [requests]\n",
        "fastapi_scaling.yaml": "version: '1.0'\n",
    }
    write_tree(tmp_path, {"m.py": "def f():\n    pass\n"})
    for name, text in own_files.items():
        (tmp_path / ".qorra").mkdir(exist_ok=True)
        (tmp_path / ".qorra" / name).write_text(text)
    proc, lines = run_logged(f"a = qorra_native.Atlas({str(tmp_path)!r})\na.scan()\nprint(a.health()['db_path'])")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == str(tmp_path / ".qorra" / "atlas.sqlite") + "\n"
    assert {name: (tmp_path / ".qorra" / name).read_text() for name in own_files} == own_files
    [warn] = lines_with(lines, " WARN ")
    assert "qorra_atlas: db_filename must be a plain file name; using the default" in warn
    assert f"db_filename={own}" in warn and "default=atlas.sqlite" in warn


def test_refused_db_filename_is_logged(tmp_path):
    write_config(tmp_path, '[atlas]\ndb_filename = "../x.db"\n')
    proc, lines = run_logged(f"qorra_native.Atlas({str(tmp_path)!r})")
    assert proc.returncode == 0, proc.stderr
    [warn] = lines_with(lines, " WARN ")
    assert "qorra_atlas: db_filename must be a plain file name; using the default" in warn
    assert "db_filename=../x.db" in warn and "default=atlas.sqlite" in warn


# ---- count and health ----


def test_count_and_health_before_and_after_a_scan(tmp_path):
    atlas, root = project(tmp_path, {"m.py": "def f():\n    pass\n"})
    assert atlas.count() == 0
    health = atlas.health()
    assert health == {"artifact_count": 0, "last_scan": None,
                      "db_path": os.path.join(root, ".qorra", "atlas.sqlite"), "status": "needs_scan"}
    assert list(health) == ["artifact_count", "last_scan", "db_path", "status"]
    assert scan_run_count(root) == 0
    atlas.scan()
    health = atlas.health()
    assert atlas.count() == health["artifact_count"] == 1
    assert health["status"] == "healthy" and type(health["last_scan"]) is int


# ---- method table ----

METHODS = ["scan", "search", "search_by_feature", "count", "health", "project_root", "glob_python_files",
           "grep_spans", "read_span", "search_spans"]


def test_method_order_and_text_signatures():
    members = [n for n in Atlas.__dict__ if not n.startswith("__")]
    assert [n for n in members if n in METHODS] == METHODS
    signatures = {
        "scan": "($self)", "search": "($self, query, limit=None)", "search_by_feature": "($self, feature)",
        "count": "($self)", "health": "($self)", "glob_python_files": "($self, pattern, limit=None)",
        "grep_spans": "($self, query, limit=None, path_glob=None)",
        "read_span": "($self, file_path, line_start, line_end, max_bytes=None)",
        "search_spans": "($self, query, limit=None)",
    }
    for name, signature in signatures.items():
        assert getattr(Atlas, name).__text_signature__ == signature
    assert Atlas.search.__doc__.startswith("Search for artifacts by symbol name.\n")
    assert Atlas.search_by_feature.__doc__.startswith("Search for artifacts by feature name.\n")
    for section in ("Args:\n    feature: Feature name to search for.",
                    "Returns:\n    list[dict]: List of artifacts in the feature.",
                    "Raises:\n    RuntimeError: If database query fails."):
        assert section in Atlas.search_by_feature.__doc__
    assert Atlas.project_root.__doc__ == "Get the project root path.\n\nReturns:\n    str: Absolute path to the project root."
    for name in ("glob_python_files", "grep_spans", "read_span", "search_spans"):
        assert not getattr(Atlas, name).__doc__


# ---- arguments and receiver ----


class Index:
    def __index__(self):
        return 2


def argument_cases(a):
    path_type = type(pathlib.Path("x")).__qualname__
    return [
        (lambda: Atlas(pathlib.Path(".")), TypeError, f"argument 'project_root': '{path_type}' object cannot be cast as 'str'"),
        (lambda: Atlas(), TypeError, "Atlas.__new__() missing 1 required positional argument: 'project_root'"),
        (lambda: Atlas.count(42), TypeError, "'int' object cannot be cast as 'Atlas'"),
        (lambda: Atlas.search(42, 5), TypeError, "'int' object cannot be cast as 'Atlas'"),
        (lambda: a.search(5), TypeError, "argument 'query': 'int' object cannot be cast as 'str'"),
        (lambda: a.search(), TypeError, "Atlas.search() missing 1 required positional argument: 'query'"),
        (lambda: a.search("x", limit=-1), OverflowError, None),
        (lambda: a.search("x", 2 ** 64), OverflowError, None),
        (lambda: a.search("x", limit="3"), TypeError, "argument 'limit': 'str' object cannot be interpreted as an integer"),
        (lambda: a.search("x", bogus=1), TypeError, "Atlas.search() got an unexpected keyword argument 'bogus'"),
        (lambda: a.search("x", query="y"), TypeError, "Atlas.search() got multiple values for argument 'query'"),
        (lambda: a.search("\udc80"), UnicodeEncodeError, None),
        (lambda: a.scan(1), TypeError, "Atlas.scan() takes 0 positional arguments but 1 was given"),
        (lambda: a.count(None), TypeError, "Atlas.count() takes 0 positional arguments but 1 was given"),
        (lambda: a.search_by_feature(None), TypeError, "argument 'feature': 'NoneType' object cannot be cast as 'str'"),
        (lambda: a.read_span("m.py"), TypeError,
         "Atlas.read_span() missing 2 required positional arguments: 'line_start' and 'line_end'"),
        (lambda: a.read_span("m.py", 1.0, 2), TypeError,
         "argument 'line_start': 'float' object cannot be interpreted as an integer"),
        (lambda: a.read_span("m.py", 1, -2), OverflowError, None),
        (lambda: a.grep_spans("x", 1, None, 3), TypeError,
         "Atlas.grep_spans() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: a.grep_spans("x", path_glob=5), TypeError, "argument 'path_glob': 'int' object cannot be cast as 'str'"),
        (lambda: a.glob_python_files(b"*"), TypeError, "argument 'pattern': 'bytes' object cannot be cast as 'str'"),
        (lambda: a.search_spans("x", 1.5), TypeError, "argument 'limit': 'float' object cannot be interpreted as an integer"),
    ]


def test_argument_errors_come_before_any_engine_work(tmp_path):
    atlas, root = project(tmp_path, {"m.py": "def f():\n    pass\n"})
    for call, exc, message in argument_cases(atlas):
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        if message is not None:
            assert str(info.value) == message
    assert scan_run_count(root) == 0


def test_accepted_argument_forms(tmp_path):
    atlas, _ = project(tmp_path, {"m.py": "def f():\n    pass\n\ndef g():\n    pass\n"})
    assert len(atlas.search("", Index())) == 2
    assert len(atlas.search(query="", limit=True)) == 1
    class Text(str):
        pass
    assert [a["symbol_name"] for a in atlas.search(Text("f"))] == ["f"]
    assert atlas.read_span(file_path="m.py", line_start=1, line_end=1, max_bytes=100) == "def f():\n"
    assert atlas.grep_spans(query="def", limit=1, path_glob="m.py")[0]["line_start"] == 1
    assert atlas.glob_python_files(pattern="*", limit=None) == ["m.py"]
    # the largest limit means "everything", not an overflow inside the engine
    most = 2 ** 64 - 1
    assert len(atlas.search("", most)) == 2
    assert len(atlas.search_spans("def", most)) == 2
    assert len(atlas.grep_spans("def", most)) == 2
    assert atlas.glob_python_files("*", most) == ["m.py"]
    assert atlas.read_span("m.py", 4, most, most) == "def g():\n    pass\n"


def test_classes_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (Atlas,), {})


# ---- threads and borrows ----


@pytest.fixture
def no_earlier_garbage():
    # An Atlas of an earlier test left in a reference cycle (an exception kept
    # with its frame) would otherwise be collected on whatever thread the
    # collector next runs, and be reported there as dropped on another thread.
    gc.collect()


@pytest.mark.parametrize("call", [lambda a: a.count(), lambda a: a.search("f"), lambda a: a.project_root,
                                  lambda a: repr(a), lambda a: a.read_span("m.py", 1, 1)])
def test_use_from_another_thread_is_an_internal_fault(tmp_path, call, no_earlier_garbage):
    atlas, root = project(tmp_path, {"m.py": "def f():\n    pass\n"})
    outcome = run_in_thread(lambda: call(atlas))
    error = outcome["error"]
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert f"{THREAD_NAME} is unsendable, but sent to another thread" in str(error)
    # untouched, and still usable on its own thread
    assert scan_run_count(root) == 0
    assert atlas.count() == 0 and atlas.search("f")[0]["symbol_name"] == "f"


def test_use_from_another_thread_is_logged_as_an_internal_fault(tmp_path):
    (tmp_path / "m.py").write_text("def f():\n    pass\n")
    proc, lines = run_logged(
        f"""
        import threading
        atlas = qorra_native.Atlas({str(tmp_path)!r})
        def use():
            try:
                atlas.count()
            except BaseException as exc:
                print(type(exc).__name__)
        t = threading.Thread(target=use)
        t.start()
        t.join()
        """,
        env={"QORRA_LOG": "error"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "PanicException\n"
    panic = lines_with(lines, "ERROR", "qorra_core::logging: PANIC - This is a bug in Qorra. Please report it.")
    assert len(panic) == 1
    assert f"panic=true {THREAD_NAME} is unsendable, but sent to another thread location=" in panic[0]


def test_drop_on_another_thread_is_reported_and_keeps_the_database_open(tmp_path, no_earlier_garbage):
    atlas, root = project(tmp_path, {"m.py": "def f():\n    pass\n"})
    seen = []
    old_hook = __import__("sys").unraisablehook
    __import__("sys").unraisablehook = lambda u: seen.append(u)
    try:
        holder = [atlas]
        del atlas
        run_in_thread(lambda: holder.clear())
        gc.collect()
    finally:
        __import__("sys").unraisablehook = old_hook
    assert len(seen) == 1
    assert isinstance(seen[0].exc_value, RuntimeError)
    assert str(seen[0].exc_value) == f"{THREAD_NAME} is unsendable, but is being dropped on another thread"
    # the leaked connection does not stop a new Atlas from working on the same index
    assert Atlas(root).search("f")[0]["symbol_name"] == "f"


REENTRY = """
import ast as real_ast, sys, types
calls = []
fake = types.ModuleType("ast")
fake.__dict__.update(real_ast.__dict__)
def parse(source, *args, **kwargs):
    for name, call in (("search", lambda: atlas.search("f")), ("count", lambda: atlas.count()),
                       ("read_span", lambda: atlas.read_span("m.py", 1, 1)),
                       ("scan", lambda: atlas.scan())):
        try:
            call()
            calls.append(name + " ok")
        except RuntimeError as e:
            calls.append(name + " " + str(e))
    return real_ast.parse(source, *args, **kwargs)
fake.parse = parse
"""


def test_reentry_during_a_scan_is_refused(tmp_path):
    root = write_tree(tmp_path / "p", {"m.py": "def f():\n    pass\n"})
    code = REENTRY + textwrap.dedent(f"""
        atlas = qorra_native.Atlas({root!r})
        sys.modules["ast"] = fake
        result = atlas.scan()
        sys.modules["ast"] = real_ast
        print(calls)
        print(result["files_parsed"], atlas.count())
    """)
    proc, _ = run_logged(code, env={"QORRA_LOG": "off"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        str(["search Already borrowed", "count Already mutably borrowed", "read_span Already mutably borrowed",
             "scan Already borrowed"]),
        "1 1",
    ]


# ---- ArtifactKind ----


def test_artifact_kind():
    attrs = [n for n in ArtifactKind.__dict__ if n.isupper()]
    assert attrs == ["FUNCTION", "ASYNC_FUNCTION", "CLASS", "METHOD", "ENDPOINT", "CONTRACT", "MODEL", "CONSTANT"]
    assert [getattr(ArtifactKind, n) for n in attrs] == [
        "function", "async_function", "class", "method", "endpoint", "contract", "model", "constant"]
    assert all(type(getattr(ArtifactKind, n)) is str for n in attrs)
    assert not hasattr(ArtifactKind, "TYPE_ALIAS")
    with pytest.raises(TypeError):
        ArtifactKind()
    with pytest.raises(TypeError) as info:
        ArtifactKind.__repr__(5)
    assert str(info.value) == "'int' object cannot be cast as 'ArtifactKind'"
    assert ArtifactKind.__module__ == "qorra_native"
    assert qorra_native.__dict__["ArtifactKind"] is ArtifactKind


# ---- events of the Python layer ----


def test_python_layer_events(tmp_path):
    root = write_tree(tmp_path / "p", {"app/pay/m.py": "def f():\n    pass\n", "bad.py": "x = (\n"})
    proc, lines = run_logged(f"""
        a = qorra_native.Atlas({root!r})
        a.scan()
        a.search("f")
        a.search_by_feature("pay")
    """)
    assert proc.returncode == 0, proc.stderr
    tail = lambda line: line.split(" ", 1)[1].lstrip()
    assert tail(lines_with(lines, "qorra_native: Atlas initialized")[0]) == \
        f"INFO qorra_native: Atlas initialized project={root}"
    [engine_done] = lines_with(lines, "qorra_atlas: Scan complete")
    assert " INFO scan: qorra_atlas: Scan complete artifacts=1 files_parsed=1 files_failed=1 duration_ms=" \
        in engine_done
    [python_done] = lines_with(lines, "qorra_native: Scan complete")
    assert tail(python_done) == "INFO qorra_native: Scan complete artifacts=1 files=2"
    assert lines.index(engine_done) < lines.index(python_done)
    [failed] = lines_with(lines, "Failed to parse file")
    assert f" WARN scan: qorra_atlas: Failed to parse file file={root}/bad.py error=Syntax error in " in failed
    assert tail(lines_with(lines, "Search completed")[0]) == "DEBUG qorra_native: Search completed query=f results=1"
    assert tail(lines_with(lines, "Feature search completed")[0]) == \
        "DEBUG qorra_native: Feature search completed feature=pay results=1"
    assert lines_with(lines, "search_by_feature{feature=pay}: qorra_atlas: Searching by feature feature=pay")
