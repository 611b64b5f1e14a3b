"""The code-intelligence analyses of Atlas: import-graph queries and cycles,
function and file impact, duplicate signatures, and architectural patterns
with the patterns table. Indexes come from scans of fixture projects, or from
rows written with sqlite3 where a scan cannot make the case."""
import json
import textwrap

import pytest

import qorra_native
from atlas_fixtures import db, lines_with, project, rows, run_logged, write_tree

Atlas = qorra_native.Atlas

ANALYSIS_METHODS = [
    ("detect_patterns", "($self)", "Detect architectural patterns in the codebase."),
    ("get_patterns", "($self)", "Get all detected patterns from the database."),
    ("analyze_function_impact", "($self, qualified_name)", "Analyze the impact of changing a function."),
    ("analyze_file_impact", "($self, file_path)", "Analyze the impact of changing a file."),
    ("get_dependents", "($self, file_path)", "Get all files that depend on a given file."),
    ("get_dependencies", "($self, file_path)", "Get all files that a given file depends on."),
    ("find_duplicates", "($self)", "Find duplicate or similar code."),
    ("detect_cycles", "($self)", "Detect circular dependencies in the import graph."),
]
PATTERN_KEYS = ["pattern_type", "name", "file_path", "confidence", "artifacts", "indicators", "explanation"]
DUPLICATE_KEYS = ["artifact_a", "artifact_b", "file_a", "file_b", "lines_a", "lines_b", "similarity", "match_type",
                  "suggestion"]


def scanned(tmp_path, files):
    atlas, root = project(tmp_path, files)
    atlas.scan()
    return atlas, root


def execute(root, sql, params=()):
    conn = db(root)
    with conn:
        if isinstance(params, list):
            conn.executemany(sql, params)
        else:
            conn.execute(sql, params)
    conn.close()


def add_imports(root, pairs):
    execute(root, "INSERT INTO imports (source_file, target_file, import_name, import_type, line_number) "
                  "VALUES (?, ?, ?, 'module', 1)", [(s, t, t) for s, t in pairs])


def add_calls(root, edges):
    """edges: (caller, callee, caller_file) or (caller, callee, caller_file, line)."""
    execute(root, "INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, "
                  "call_type) VALUES (?, ?, ?, ?, 'direct')",
            [(e[0], e[1], e[2], e[3] if len(e) > 3 else i + 1) for i, e in enumerate(edges)])


def add_artifacts(root, artifacts):
    """artifacts: dicts with qualified_name, kind, file_path and optionally
    symbol_name, signature, line_start, line_end."""
    execute(root, "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, signature, "
                  "line_start, line_end) VALUES (?, ?, ?, ?, '', ?, ?, ?)",
            [(a.get("symbol_name", a["qualified_name"].rsplit(".", 1)[-1]), a["qualified_name"], a["kind"],
              a["file_path"], a.get("signature"), a.get("line_start", 1), a.get("line_end", 2)) for a in artifacts])


# ---- the methods in the class ----


def test_methods_take_their_places_with_signatures_and_docs():
    members = [n for n in Atlas.__dict__ if not n.startswith("__")]
    names = [m[0] for m in ANALYSIS_METHODS]
    at = members.index("project_root")
    assert members[at + 1:at + 9] == names
    assert members[at + 9] == "glob_python_files"
    for name, signature, summary in ANALYSIS_METHODS:
        method = getattr(Atlas, name)
        assert method.__text_signature__ == signature
        assert method.__doc__.startswith(summary + "\n")
        assert "Returns:\n" in method.__doc__ and "Raises:\n    RuntimeError" in method.__doc__


def test_argument_errors(tmp_path):
    atlas, _ = project(tmp_path, {"m.py": "x = 1\n"})
    cases = [
        (lambda: atlas.get_dependents(5), "argument 'file_path': 'int' object cannot be cast as 'str'"),
        (lambda: atlas.analyze_function_impact(None),
         "argument 'qualified_name': 'NoneType' object cannot be cast as 'str'"),
        (lambda: atlas.analyze_file_impact(), "Atlas.analyze_file_impact() missing 1 required positional argument: "
                                              "'file_path'"),
        (lambda: atlas.detect_cycles(1), "Atlas.detect_cycles() takes 0 positional arguments but 1 was given"),
        (lambda: atlas.detect_patterns(x=1), "Atlas.detect_patterns() got an unexpected keyword argument 'x'"),
        (lambda: Atlas.find_duplicates(3), "'int' object cannot be cast as 'Atlas'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    assert atlas.get_dependencies(file_path="m.py") == []


def test_every_analysis_borrows_shared(tmp_path):
    # Called from inside a scan (which holds the object exclusively), a shared
    # borrow is refused with "Already mutably borrowed".
    root = write_tree(tmp_path / "p", {"m.py": "def f():\n    pass\n"})
    calls = ", ".join(f"({name!r}, lambda: atlas.{name}({'' if sig == '($self)' else repr('m.py')}))"
                      for name, sig, _ in ANALYSIS_METHODS)
    code = textwrap.dedent(f"""
        import ast as real_ast, sys, types
        seen = []
        fake = types.ModuleType("ast")
        fake.__dict__.update(real_ast.__dict__)
        def parse(source, *args, **kwargs):
            for name, call in ({calls},):
                try:
                    call()
                    seen.append(name + " ok")
                except RuntimeError as e:
                    seen.append(str(e))
            return real_ast.parse(source, *args, **kwargs)
        fake.parse = parse
        atlas = qorra_native.Atlas({str(root)!r})
        sys.modules["ast"] = fake
        atlas.scan()
        sys.modules["ast"] = real_ast
        print(sorted(set(seen)))
    """)
    proc, _ = run_logged(code, env={"QORRA_LOG": "off"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(["Already mutably borrowed"])


def test_database_failures_are_runtime_errors(tmp_path):
    atlas, root = scanned(tmp_path, {"m.py": "def f():\n    pass\n"})
    execute(root, "DROP TABLE imports")
    execute(root, "DROP TABLE calls")
    execute(root, "DROP TABLE patterns")
    for call in (lambda: atlas.get_dependents("m.py"), atlas.detect_cycles,
                 lambda: atlas.analyze_file_impact("m.py"), lambda: atlas.analyze_function_impact("m.f"),
                 atlas.get_patterns):
        with pytest.raises(RuntimeError, match=r"^Database error: (prepare|read_row): no such table"):
            call()
    with pytest.raises(RuntimeError, match=r"^Database error: clear_patterns: no such table: patterns"):
        atlas.detect_patterns()


# ---- import graph ----


def test_dependents_dependencies_and_cycles_of_a_scanned_project(tmp_path):
    atlas, _ = scanned(tmp_path, {
        "a.py": "import b\n",
        "b.py": "from c import x\n",
        "c.py": "x = 1\n",
        "solo.py": "y = 2\n",
    })
    assert atlas.get_dependents("c.py") == ["b.py", "a.py"]
    assert atlas.get_dependencies("a.py") == ["b.py", "c.py"]
    assert atlas.get_dependents("solo.py") == [] and atlas.get_dependencies("solo.py") == []
    assert atlas.get_dependents("./c.py") == [] and atlas.get_dependents("C.py") == []
    assert atlas.detect_cycles() == []


def test_no_imports_at_all(tmp_path):
    atlas, _ = scanned(tmp_path, {"a.py": "x = 1\n"})
    assert atlas.get_dependents("a.py") == [] and atlas.detect_cycles() == []


def test_walks_stop_after_ten_steps(tmp_path):
    files = {f"m{i:02}.py": f"import m{i + 1:02}\n" for i in range(11)}
    files["m11.py"] = "x = 1\n"
    atlas, _ = scanned(tmp_path, files)
    assert atlas.get_dependents("m11.py") == [f"m{i:02}.py" for i in range(10, 0, -1)]
    assert atlas.get_dependencies("m00.py") == [f"m{i:02}.py" for i in range(1, 11)]


def test_mutual_and_self_imports_are_cycles(tmp_path):
    atlas, _ = scanned(tmp_path, {"a.py": "import b\n", "b.py": "import a\n"})
    cycles = atlas.detect_cycles()
    assert len(cycles) == 1 and sorted(cycles[0]) == ["a.py", "b.py"]
    assert atlas.get_dependents("a.py") == ["b.py"]

    atlas, root = project(tmp_path, {"m.py": "x = 1\n"}, name="self")
    add_imports(root, [("m.py", "m.py")])
    assert atlas.detect_cycles() == [["m.py"]]
    assert atlas.get_dependents("m.py") == []


def test_cycle_starts_where_the_back_edge_returns(tmp_path):
    # a -> b -> c -> b: whatever file the search starts from, the one cycle is [b, c].
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    add_imports(root, [("a", "b"), ("b", "c"), ("c", "b")])
    assert atlas.detect_cycles() == [["b", "c"]]


def test_a_deep_import_chain_does_not_exhaust_the_stack(tmp_path, run_py):
    # 100,000 files in one ring: one cycle holding every file, in import order.
    n = 100_000
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    add_imports(root, [(f"f{i}.py", f"f{(i + 1) % n}.py") for i in range(n)])
    proc = run_py(f"""
        import qorra_native
        cycles = qorra_native.Atlas({root!r}).detect_cycles()
        print(len(cycles), len(cycles[0]))
        ring = cycles[0]
        print(all(ring[(k + 1) % len(ring)] == "f%d.py" % ((int(ring[k][1:-3]) + 1) % {n}) for k in range(len(ring))))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(1), str(n), "True"]


# ---- function impact ----


IMPACT_KEYS = ["target", "risk_level", "direct_callers", "transitive_callers", "test_files", "api_endpoints",
               "summary", "affected_items"]


def test_function_impact_of_a_scanned_project(tmp_path):
    atlas, _ = scanned(tmp_path, {
        "app/__init__.py": "",
        "app/core.py": "def target():\n    pass\n",
        "app/users.py": textwrap.dedent("""
            import app.core

            class UserService:
                def create_user(self):
                    app.core.target()

            def helper():
                app.core.target()
        """),
        "app/jobs.py": textwrap.dedent("""
            import app.users

            def nightly():
                app.users.helper()
        """),
    })
    report = atlas.analyze_function_impact("app.core.target")
    assert list(report) == IMPACT_KEYS
    assert report["risk_level"] == "medium"
    assert (report["direct_callers"], report["transitive_callers"], report["test_files"],
            report["api_endpoints"]) == (2, 1, 0, 0)
    assert report["summary"] == "Change to 'app.core.target' affects: 1 direct caller(s) [Risk: medium]".replace(
        "1 direct caller(s)", "2 direct caller(s), 1 transitive caller(s)")
    items = report["affected_items"]
    # The method's qualified name carries its class.
    # helper's first call edge (by caller name, then line) is nightly's call to
    # it, so it is placed in nightly's file.
    assert sorted((i["qualified_name"], i["file_path"], i["impact_type"], i["distance"]) for i in items[:2]) == [
        ("app.users.UserService.create_user", "app/users.py", "direct_caller", 1),
        ("app.users.helper", "app/jobs.py", "direct_caller", 1),
    ]
    assert items[2] == {"qualified_name": "app.jobs.nightly", "file_path": "app/jobs.py",
                        "impact_type": "transitive_caller", "distance": 2, "line_number": None}
    for item in items:
        assert list(item) == ["qualified_name", "file_path", "impact_type", "distance", "line_number"]


def test_function_impact_of_nothing(tmp_path):
    atlas, _ = scanned(tmp_path, {"m.py": "def f():\n    pass\n"})
    assert atlas.analyze_function_impact("m.nobody") == {
        "target": "m.nobody", "risk_level": "none", "direct_callers": 0, "transitive_callers": 0, "test_files": 0,
        "api_endpoints": 0, "summary": "Change to 'm.nobody' has no detected impact (none)", "affected_items": [],
    }


def test_an_endpoint_that_reaches_the_function_is_critical(tmp_path):
    atlas, _ = scanned(tmp_path, {
        "app/__init__.py": "",
        "app/core.py": "def target():\n    pass\n\ndef middle():\n    app.core.target()\n",
        "app/api.py": textwrap.dedent("""
            import app.core
            from fastapi import APIRouter
            router = APIRouter()

            @router.get("/x")
            def handler():
                app.core.middle()
        """),
    })
    report = atlas.analyze_function_impact("app.core.target")
    assert report["risk_level"] == "critical" and report["api_endpoints"] == 1
    assert report["affected_items"][-1] == {"qualified_name": "app.api.handler", "file_path": "app/api.py",
                                            "impact_type": "api_exposure", "distance": 0, "line_number": None}
    assert report["summary"] == ("Change to 'app.core.target' affects: 1 direct caller(s), 1 transitive caller(s), "
                                 "1 API endpoint(s) [Risk: critical]")
    # An endpoint never counts for itself.
    assert atlas.analyze_function_impact("app.api.handler")["api_endpoints"] == 0


@pytest.mark.parametrize("direct, transitive, level", [
    (0, 0, "none"), (1, 0, "low"), (2, 0, "low"), (2, 1, "medium"), (3, 0, "medium"), (9, 0, "medium"),
    (5, 4, "medium"), (5, 5, "high"), (10, 0, "high"), (1, 9, "high"),
])
def test_function_risk_levels(tmp_path, direct, transitive, level):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    edges = [(f"d{i}", "T", "lib.py") for i in range(direct)]
    # A chain behind the first direct caller: t0 -> t1 -> ... each calling the one before.
    previous = "d0"
    for i in range(transitive):
        edges.append((f"t{i}", previous, "lib.py"))
        previous = f"t{i}"
    add_calls(root, edges)
    report = atlas.analyze_function_impact("T")
    assert report["risk_level"] == level
    assert (report["direct_callers"], report["transitive_callers"]) == (direct, transitive if direct else 0)


def test_callers_in_test_files_and_their_files(tmp_path):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    add_calls(root, [
        ("tests.test_a.one", "T", "tests/test_a.py"),
        ("tests.test_a.two", "T", "tests/test_a.py"),
        ("b_test.three", "T", "b_test.py"),
        ("lib.four", "T", "lib.py"),
        # the T itself calls itself: its own direct caller
        ("T", "T", "t.py"),
        # lib.four's first edge in stored order names it as callee, from "a.first" in a.py
        ("a.first", "lib.four", "a.py"),
    ])
    report = atlas.analyze_function_impact("T")
    files = {i["qualified_name"]: i["file_path"] for i in report["affected_items"]}
    assert files == {"tests.test_a.one": "tests/test_a.py", "tests.test_a.two": "tests/test_a.py",
                     "b_test.three": "b_test.py", "lib.four": "a.py", "T": "t.py", "a.first": "a.py"}
    assert report["direct_callers"] == 5 and report["transitive_callers"] == 1
    assert report["test_files"] == 3
    assert report["summary"] == ("Change to 'T' affects: 5 direct caller(s), 1 transitive caller(s), "
                                 "3 test file(s) [Risk: medium]")


def test_transitive_callers_stop_after_ten_calls(tmp_path):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    add_calls(root, [(f"c{i + 1}", f"c{i}" if i else "T", "lib.py") for i in range(12)])
    report = atlas.analyze_function_impact("T")
    assert [i["qualified_name"] for i in report["affected_items"]] == [f"c{i}" for i in range(1, 11)]
    assert [i["distance"] for i in report["affected_items"]] == [1] + [2] * 9


# ---- file impact ----


def test_file_impact_of_a_scanned_project(tmp_path):
    atlas, _ = scanned(tmp_path, {
        "lib.py": "x = 1\n",
        "test_lib.py": "import lib\n",
        "alone.py": "y = 2\n",
    })
    report = atlas.analyze_file_impact("lib.py")
    assert report == {
        "target": "lib.py", "risk_level": "low", "direct_importers": 1, "transitive_importers": 0, "test_files": 1,
        "summary": "Change to 'lib.py' affects: 1 direct importer(s), 1 test file(s) [Risk: low]",
        "affected_items": [{"qualified_name": "test_lib.py", "file_path": "test_lib.py",
                            "impact_type": "direct_importer", "distance": 1}],
    }
    assert atlas.analyze_file_impact("alone.py")["summary"] == "Change to 'alone.py' has no detected impact (none)"


@pytest.mark.parametrize("direct, transitive, level", [
    (0, 0, "none"), (2, 0, "low"), (2, 1, "medium"), (9, 0, "medium"), (9, 1, "high"), (1, 9, "high"),
])
def test_file_risk_levels(tmp_path, direct, transitive, level):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    pairs = [(f"d{i}.py", "F.py") for i in range(direct)]
    pairs += [(f"t{i}.py", "d0.py" if i == 0 else f"t{i - 1}.py") for i in range(transitive)]
    add_imports(root, pairs)
    report = atlas.analyze_file_impact("F.py")
    assert report["risk_level"] == level
    assert (report["direct_importers"], report["transitive_importers"]) == (direct, transitive)
    assert [i["distance"] for i in report["affected_items"]] == [1] * direct + [2] * transitive


# ---- duplicates ----


def test_scanned_signatures_never_pair(tmp_path):
    atlas, _ = scanned(tmp_path, {
        "a.py": "def f(a: int, b: str) -> bool:\n    return True\n",
        "b.py": "def g(x: int, y: str) -> bool:\n    return True\n",
    })
    assert atlas.find_duplicates() == []


def test_a_duplicate_pair(tmp_path):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    add_artifacts(root, [
        {"qualified_name": "a.check", "kind": "function", "file_path": "a.py",
         "signature": "(a: int, b: str) -> bool", "line_start": 12, "line_end": 20},
        {"qualified_name": "b.verify", "kind": "function", "file_path": "b.py",
         "signature": "(x: int, y: str) -> None", "line_start": 3, "line_end": 4},
    ])
    matches = atlas.find_duplicates()
    assert len(matches) == 1 and list(matches[0]) == DUPLICATE_KEYS
    assert matches[0] == {
        "artifact_a": "a.check", "artifact_b": "b.verify", "file_a": "a.py", "file_b": "b.py",
        "lines_a": (12, 20), "lines_b": (3, 4), "similarity": 0.95, "match_type": "similar_signature",
        "suggestion": "Consider creating a generic function to replace 'check' and 'verify'",
    }


@pytest.mark.parametrize("first, second, pairs", [
    ("(a: int, b: str) -> bool", "(x: int, y: str) -> None", 1),
    ("(a: int, b: int)", "(c: int, d: int)", 0),  # key "(int,int)" is 9 bytes
    ("(a: int, b: int) -> int", "(c: int, d: int) -> str", 1),  # key "(int,int)->"
    ("(a: int) -> None", "(b: int) -> None", 0),  # one ':' in the parameters
    ("(self) -> None", "(self) -> None", 0),  # trivial
    ("create_user(name, email)", "create_user(name, email)", 0),  # no annotations
    ("(self, name: str, age: int) -> None", "(me, n: str, a: int) -> dict", 1),  # key "(,str,int)->"
    ("(a: Dict[str, int], b: str)", "(x: Dict[str, float], y: str)", 1),  # key "(Dict[str,,str)"
    ("(a: int, b: str)", "(a: str, b: int)", 0),  # different order
    ("  (a: int, b: str) -> X  ", "(q: int, r: str) -> Y", 1),  # spaces do not count
    ("(a: int, b: 'str')", "(a: int, b: \"str\")", 0),  # quotes are part of the annotation
])
def test_signature_shapes(tmp_path, first, second, pairs):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    add_artifacts(root, [
        {"qualified_name": "a.one", "kind": "function", "file_path": "a.py", "signature": first},
        {"qualified_name": "b.two", "kind": "class", "file_path": "b.py", "signature": second},
    ])
    assert len(atlas.find_duplicates()) == pairs


@pytest.mark.parametrize("second_line, pairs", [(29, 0), (30, 1), (1, 0), (-10, 1)])
def test_nearby_definitions_of_one_file_do_not_pair(tmp_path, second_line, pairs):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    sig = "(a: int, b: str) -> bool"
    add_artifacts(root, [
        {"qualified_name": "a.one", "kind": "function", "file_path": "a.py", "signature": sig, "line_start": 10},
        {"qualified_name": "a.two", "kind": "method", "file_path": "a.py", "signature": sig,
         "line_start": second_line},
    ])
    assert len(atlas.find_duplicates()) == pairs


def test_pairs_follow_load_order_within_a_group(tmp_path):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    sig = "(a: int, b: str) -> bool"
    # inserted out of order: load order is by file, then line
    add_artifacts(root, [
        {"qualified_name": "c.f", "kind": "function", "file_path": "c.py", "signature": sig},
        {"qualified_name": "a.f", "kind": "function", "file_path": "a.py", "signature": sig},
        {"qualified_name": "b.f", "kind": "function", "file_path": "b.py", "signature": sig},
    ])
    assert [(m["artifact_a"], m["artifact_b"]) for m in atlas.find_duplicates()] == [
        ("a.f", "b.f"), ("a.f", "c.f"), ("b.f", "c.f")]


SAMPLE_GROUP = """
    import sqlite3
    atlas = qorra_native.Atlas({root!r})
    print(len(atlas.find_duplicates()))
"""


def signature_group(root, n, sig="(a: int, b: str) -> bool", prefix="g"):
    add_artifacts(root, [{"qualified_name": f"{prefix}{i:04}.f", "kind": "function",
                          "file_path": f"{prefix}{i:04}.py", "signature": sig} for i in range(n)])


@pytest.mark.parametrize("n, examined", [(100, 100), (101, 100), (150, 100), (250, 100)])
def test_large_groups_are_sampled(tmp_path, n, examined):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    signature_group(root, n)
    proc, lines = run_logged(SAMPLE_GROUP.format(root=root))
    assert proc.returncode == 0, proc.stderr
    pairs = examined * (examined - 1) // 2
    assert proc.stdout.split() == [str(pairs)]
    warns = lines_with(lines, "WARN", "qorra_atlas::analysis::duplicates",
                       "Large signature group detected, sampling subset for comparison")
    assert len(warns) == (1 if n > 100 else 0)
    if warns:
        assert "signature=(int,str)->" in warns[0] and f"group_size={n}" in warns[0] and "max_size=100" in warns[0]
    summary = lines_with(lines, "DEBUG", "Duplicate detection completed")
    assert len(summary) == 1
    assert (f"groups_processed=1 groups_sampled={int(n > 100)} total_comparisons={pairs} matches_found={pairs}"
            in summary[0])


def test_sampling_takes_every_stride_th_member(tmp_path):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    signature_group(root, 250)
    names = {m["artifact_a"] for m in atlas.find_duplicates()} | {m["artifact_b"] for m in atlas.find_duplicates()}
    assert names == {f"g{i:04}.f" for i in range(0, 200, 2)}


def test_the_comparison_limit_stops_the_whole_detection(tmp_path):
    atlas, root = project(tmp_path, {"m.py": "x = 1\n"})
    for k, sig in enumerate(["(a: int, b: str) -> bool", "(a: str, b: int) -> bool", "(a: int, b: int) -> int"]):
        signature_group(root, 100, sig=sig, prefix=f"s{k}_")
    proc, lines = run_logged(SAMPLE_GROUP.format(root=root))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["10000"]
    limit = lines_with(lines, "WARN", "Hit maximum comparison limit, stopping early")
    assert len(limit) == 1 and "max_comparisons=10000" in limit[0]
    assert lines_with(lines, "Duplicate detection completed") == []


def test_empty_index_reports_zero_counters(tmp_path):
    _, root = project(tmp_path, {})
    proc, lines = run_logged(SAMPLE_GROUP.format(root=root))
    assert proc.stdout.split() == ["0"]
    summary = lines_with(lines, "Duplicate detection completed")
    assert len(summary) == 1
    assert "groups_processed=0 groups_sampled=0 total_comparisons=0 matches_found=0" in summary[0]


# ---- patterns ----


def test_patterns_of_a_scanned_project(tmp_path):
    atlas, _ = scanned(tmp_path, {
        "app/__init__.py": "",
        "app/services.py": textwrap.dedent("""
            class UserService:
                def create_user(self): pass
                def get_user(self): pass
                def update_user(self): pass
                def delete_user(self): pass
        """),
    })
    found = atlas.detect_patterns()
    for p in found:
        assert list(p) == PATTERN_KEYS
    assert found == [
        {"pattern_type": "crud", "name": "UserService", "file_path": "app/services.py", "confidence": 1.0,
         "artifacts": ["app.services.UserService", "app.services.UserService.create_user",
                       "app.services.UserService.get_user", "app.services.UserService.update_user",
                       "app.services.UserService.delete_user"],
         "indicators": ["create", "get", "update", "delete"],
         "explanation": "Class 'UserService' implements CRUD operations: create, get, update, delete"},
        {"pattern_type": "service_layer", "name": "UserService", "file_path": "app/services.py",
         "confidence": 1.0, "artifacts": [], "indicators": [],
         "explanation": "Class 'UserService' is a service layer component (5 methods)"},
    ]
    # equal in confidence and name: the stored order between them is not defined
    stored = atlas.get_patterns()
    assert sorted(stored, key=lambda p: p["pattern_type"]) == found


def test_crud_modules(tmp_path):
    atlas, _ = scanned(tmp_path, {
        "app/api/users.py": "def create_user(): pass\ndef list_users(): pass\ndef get_user(): pass\n",
        "app/api/items.py": "def create_item(): pass\ndef get_item(): pass\n",
    })
    assert atlas.detect_patterns() == [{
        "pattern_type": "crud", "name": "users", "file_path": "app/api/users.py", "confidence": 0.75,
        "artifacts": ["app.api.users.create_user", "app.api.users.list_users", "app.api.users.get_user"],
        "indicators": ["create", "get", "list"],
        "explanation": "Module 'users' implements CRUD operations: create, get, list",
    }]


def classes(root, spec):
    """spec: {class qualified name: [method names]} as class and method artifacts."""
    arts = []
    line = 1
    for cls, methods in spec.items():
        arts.append({"qualified_name": cls, "kind": "class", "file_path": "m.py", "line_start": line})
        for m in methods:
            line += 1
            arts.append({"qualified_name": f"{cls}.{m}", "kind": "method", "file_path": "m.py", "line_start": line})
        line += 1
    add_artifacts(root, arts)


@pytest.mark.parametrize("spec, expected", [
    ({"m.UserRepository": ["find_by_id", "save"]}, [("repository", 0.6571428571428571)]),
    ({"m.UserRepository": ["save"]}, []),
    ({"m.Things": ["find", "save", "delete", "get_by", "query", "fetch"]},
     [("crud", 0.75), ("repository", 0.5142857142857142)]),
    ({"m.WidgetFactory": ["make_widget"]}, [("factory", 0.8333333333333333)]),
    ({"m.Widgets": ["create_widget", "build_widget"]}, [("factory", 0.5)]),
    ({"m.Widgets": ["recreate"]}, []),
    ({"m.ConfigManager": []}, []),
    ({"m.ConfigManager": ["load"]}, [("service_layer", 0.8)]),
    ({"m.ConfigManager": ["load", "dump"]}, [("service_layer", 0.8999999999999999)]),
    ({"m.Cache": ["get_instance"]}, [("singleton", 0.7)]),  # one factory member keyword: 1/3
    ({"m.Cache": ["getInstance"]}, [("singleton", 0.7)]),
])
def test_pattern_confidences(tmp_path, spec, expected):
    atlas, root = project(tmp_path, {"x.py": "x = 1\n"})
    classes(root, spec)
    found = atlas.detect_patterns()
    assert [(p["pattern_type"], p["confidence"]) for p in found] == expected
    for p in found:
        if p["pattern_type"] != "crud":
            assert p["artifacts"] == [] and p["indicators"] == []


def test_methods_group_under_their_class_across_modules(tmp_path):
    atlas, root = project(tmp_path, {"x.py": "x = 1\n"})
    add_artifacts(root, [
        {"qualified_name": "a.Store", "kind": "class", "file_path": "b.py", "line_start": 1},
        {"qualified_name": "b.Store.find_one", "kind": "method", "file_path": "a.py", "line_start": 5},
        {"qualified_name": "c.Store.save", "kind": "method", "file_path": "c.py", "line_start": 1},
    ])
    assert atlas.detect_patterns() == [{
        "pattern_type": "repository", "name": "Store", "file_path": "a.py", "confidence": 0.5714285714285714,
        "artifacts": [], "indicators": [],
        "explanation": "Class 'Store' follows Repository pattern (data access abstraction)",
    }]


def test_stored_rows_read_back_leniently(tmp_path):
    atlas, root = project(tmp_path, {"x.py": "x = 1\n"})
    execute(root, "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, "
                  "explanation) VALUES (?, ?, ?, ?, ?, ?, ?)", [
        ("Service", "b", "f.py", 0.5, "[]", "[]", "e"),
        ("visitor", "a", "f.py", 0.5, "not json", '["x"]', None),
        ("FACADE", "c", "f.py", 1, '["q"]', "[1]", "z"),
    ])
    assert atlas.get_patterns() == [
        {"pattern_type": "facade", "name": "c", "file_path": "f.py", "confidence": 1.0, "artifacts": ["q"],
         "indicators": [], "explanation": "z"},
        {"pattern_type": "crud", "name": "a", "file_path": "f.py", "confidence": 0.5, "artifacts": [],
         "indicators": ["x"], "explanation": ""},
        {"pattern_type": "service_layer", "name": "b", "file_path": "f.py", "confidence": 0.5, "artifacts": [],
         "indicators": [], "explanation": "e"},
    ]
    assert isinstance(atlas.get_patterns()[0]["confidence"], float)
    execute(root, "INSERT INTO patterns (pattern_type, name, file_path, confidence) VALUES ('crud', 'n', 'f', 'x')")
    with pytest.raises(RuntimeError, match=r"^Database error: read_row: "):
        atlas.get_patterns()


def test_stored_lists_are_compact_json(tmp_path):
    atlas, root = project(tmp_path, {"x.py": "x = 1\n"})
    classes(root, {'m.Ünïcode"Service': ["create", "get", "delete"]})
    atlas.detect_patterns()
    stored = rows(root, "SELECT pattern_type, artifacts, indicators FROM patterns ORDER BY id")
    assert stored[0] == ("crud", '["m.Ünïcode\\"Service","m.Ünïcode\\"Service.create","m.Ünïcode\\"Service.get",'
                                 '"m.Ünïcode\\"Service.delete"]', '["create","get","delete"]')
    assert json.loads(stored[1][1]) == [] and stored[1][0] == "service_layer"


PATTERN_LOGS = """
    atlas = qorra_native.Atlas({root!r})
    print(len(atlas.detect_patterns()))
"""


def test_an_empty_index_keeps_the_stored_patterns(tmp_path):
    atlas, root = project(tmp_path, {"x.py": "x = 1\n"})
    execute(root, "INSERT INTO patterns (pattern_type, name, file_path, confidence) VALUES ('factory', 'K', 'k', 0.9)")
    proc, lines = run_logged(PATTERN_LOGS.format(root=root))
    assert proc.stdout.split() == ["0"]
    assert lines_with(lines, "INFO", "detect_patterns", "qorra_atlas:",
                      "No artifacts found, skipping pattern detection")
    done = lines_with(lines, "INFO", "qorra_native:", "Pattern detection complete")
    assert len(done) == 1 and "pattern_count=0" in done[0]
    assert [p["name"] for p in atlas.get_patterns()] == ["K"]


def test_detection_events(tmp_path):
    atlas, root = project(tmp_path, {"x.py": "x = 1\n"})
    classes(root, {"m.UserService": ["a"]})
    proc, lines = run_logged(PATTERN_LOGS.format(root=root))
    assert proc.stdout.split() == ["1"]
    assert "artifact_count=2" in lines_with(lines, "DEBUG", "Retrieved artifacts for pattern detection")[0]
    assert "count=1" in lines_with(lines, "DEBUG", "qorra_atlas::storage::repository", "Stored patterns")[0]
    assert "pattern_count=1" in lines_with(lines, "INFO", "qorra_atlas:", "Detected patterns")[0]
    assert "pattern_count=1" in lines_with(lines, "INFO", "qorra_native:", "Pattern detection complete")[0]


def test_a_failed_store_keeps_the_previous_patterns(tmp_path):
    atlas, root = project(tmp_path, {"x.py": "x = 1\n"})
    classes(root, {"m.UserService": ["a"], "m.OrderManager": ["b"]})
    first = atlas.detect_patterns()
    assert [p["name"] for p in first] == ["UserService", "OrderManager"]
    # the second insert of the next detection fails
    execute(root, "CREATE TRIGGER refuse BEFORE INSERT ON patterns WHEN NEW.name = 'OrderManager' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END")
    with pytest.raises(RuntimeError) as info:
        atlas.detect_patterns()
    assert str(info.value) == "Database error: insert_pattern: refused"
    assert atlas.get_patterns() == sorted(first, key=lambda p: (-p["confidence"], p["name"]))
    execute(root, "DROP TRIGGER refuse")
    execute(root, "DELETE FROM artifacts WHERE qualified_name LIKE 'm.OrderManager%'")
    assert [p["name"] for p in atlas.detect_patterns()] == ["UserService"]
    assert [p["name"] for p in atlas.get_patterns()] == ["UserService"]
