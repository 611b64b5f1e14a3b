"""Atlas.search, search_by_feature and search_spans: ranking, limits, the
access filter applied to stored results, the artifact dictionary, span scores
with their exact 32-bit values, snippets, and hits whose files changed since
the scan."""
import os
import struct
import textwrap

import pytest

import qorra_native
from atlas_fixtures import OLD
from atlas_fixtures import db as db_connection
from atlas_fixtures import lines_with, project, rows, run_logged, scan_run_count, write_config, write_tree

ARTIFACT_KEYS = [
    "symbol_name", "qualified_name", "kind", "file_path", "module_path", "line_start", "line_end", "signature",
    "docstring", "feature", "hash", "http_method", "route_path", "router_prefix", "direct_dependencies",
    "dependency_chain", "security_dependencies", "tags",
]
HIT_KEYS = ["evidence_type", "file_path", "kind", "line_end", "line_start", "score", "snippet"]


def f32(x):
    """x rounded to a 32-bit float and widened back, as scores reach Python."""
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- artifact search ----


def test_search_ranks_by_tier_then_symbol_name(tmp_path):
    atlas, _ = project(tmp_path, {
        "a.py": "def get_user():\n    pass\n",
        "b.py": "class user:\n    pass\n",
        "c.py": "class UserService:\n    pass\n",
        "d.py": "class User:\n    pass\n",
        "e.py": "def unrelated():\n    pass\n",
    })
    names = [a["symbol_name"] for a in atlas.search("User", 10)]
    # exact name first; then prefix matches by byte order (capitals first); then the rest
    assert names == ["User", "UserService", "user", "get_user"]
    assert [a["symbol_name"] for a in atlas.search("User", 2)] == ["User", "UserService"]
    # "_" is a LIKE wildcard: get_user matches g%t_user and also getXuser would
    assert [a["symbol_name"] for a in atlas.search("get_u", 10)] == ["get_user"]


def test_search_limits_and_defaults(tmp_path):
    # constants are upper-case letters only: CAA, CAB, ... (120 of them)
    names = [f"C{chr(65 + i // 26)}{chr(65 + i % 26)}" for i in range(120)]
    atlas, _ = project(tmp_path, {"consts.py": "".join(f"{n} = 1\n" for n in names)})
    assert len(atlas.search("C")) == 100
    assert len(atlas.search("C", None)) == 100
    assert len(atlas.search("C", limit=None)) == 100
    assert len(atlas.search("C", 500)) == 120
    assert atlas.search("C", 0) == []
    assert [a["symbol_name"] for a in atlas.search("C", True)] == ["CAA"]
    assert [a["symbol_name"] for a in atlas.search("C", 3)] == names[:3]
    assert atlas.search("no-such-symbol") == []


def test_artifact_dictionary_keys_and_values(tmp_path):
    atlas, _ = project(tmp_path, {
        "app/api/users.py": '''
            from fastapi import APIRouter, Depends
            router = APIRouter(prefix="/users")

            def get_db():
                """Open a session."""
                return None

            @router.get("/{uid}")
            async def read_user(uid: int, db=Depends(get_db)):
                return uid
        ''',
    })
    by_name = {a["symbol_name"]: a for a in atlas.search("", 10)}
    for a in by_name.values():
        assert list(a) == ARTIFACT_KEYS
    assert by_name["get_db"] == {
        "symbol_name": "get_db", "qualified_name": "app.api.users.get_db", "kind": "function",
        "file_path": "app/api/users.py", "module_path": "app.api.users", "line_start": 5, "line_end": 7,
        "signature": "get_db()", "docstring": "Open a session.", "feature": "api", "hash": None,
        "http_method": None, "route_path": None, "router_prefix": None, "direct_dependencies": [],
        "dependency_chain": [], "security_dependencies": [], "tags": [],
    }
    endpoint = by_name["read_user"]
    assert endpoint["kind"] == qorra_native.ArtifactKind.ENDPOINT
    assert (endpoint["http_method"], endpoint["route_path"], endpoint["router_prefix"]) == ("get", "/{uid}", "/users")
    assert endpoint["direct_dependencies"] == ["get_db"]
    assert endpoint["dependency_chain"] == ["get_db"]
    assert "fastapi_route" in endpoint["tags"]


def test_searches_on_a_never_scanned_project_scan_first(tmp_path):
    atlas, root = project(tmp_path, {"app/billing/pay.py": "def charge():\n    pass\n"})
    assert atlas.count() == 0 and atlas.health()["status"] == "needs_scan"
    assert scan_run_count(root) == 0
    assert [a["symbol_name"] for a in atlas.search_by_feature("billing")] == ["charge"]
    assert scan_run_count(root) == 1
    assert [a["symbol_name"] for a in atlas.search("charge")] == ["charge"]
    assert scan_run_count(root) == 1


def test_search_after_a_change_answers_from_the_rescanned_index(tmp_path):
    # Each search matches names while the gate looks for changes; a change the
    # gate finds must win over what was matched from the index before it.
    atlas, root = project(tmp_path, {"m.py": "def alpha():\n    pass\n"})
    assert [a["qualified_name"] for a in atlas.search("alpha")] == ["m.alpha"]
    for step, source in enumerate(["def alpha_two():\n    pass\n", "def beta():\n    pass\n"]):
        write_tree(root, {"m.py": source}, mtime=OLD + 100 * (step + 1))
        expected = [] if step else ["m.alpha_two"]
        assert [a["qualified_name"] for a in atlas.search("alpha")] == expected
        assert scan_run_count(root) == 2 + step
    # another connection's write counts too
    with db_connection(root) as conn:
        conn.execute("UPDATE artifacts SET symbol_name = 'alphabet', qualified_name = 'm.alphabet'")
    assert [a["qualified_name"] for a in atlas.search("alpha")] == ["m.alphabet"]


def test_search_by_feature_matches_feature_or_kind_in_file_and_line_order(tmp_path):
    atlas, _ = project(tmp_path, {
        "app/endpoint/helpers.py": "def z_helper():\n    pass\n\ndef a_helper():\n    pass\n",
        "app/api/routes.py": textwrap.dedent('''
            from fastapi import APIRouter
            router = APIRouter()

            @router.post("/b")
            def second():
                pass

            @router.get("/a")
            def first():
                pass

            def plain():
                pass
        '''),
        "tools/cli.py": "def main():\n    pass\n",
    })
    found = [(a["file_path"], a["symbol_name"], a["kind"]) for a in atlas.search_by_feature("endpoint")]
    assert found == [
        ("app/api/routes.py", "second", "endpoint"),
        ("app/api/routes.py", "first", "endpoint"),
        ("app/endpoint/helpers.py", "z_helper", "function"),
        ("app/endpoint/helpers.py", "a_helper", "function"),
    ]
    assert [a["symbol_name"] for a in atlas.search_by_feature("api")] == ["second", "first", "plain"]
    assert atlas.search_by_feature("Endpoint") == []
    assert atlas.search_by_feature("nothing") == []


def test_denied_files_are_hidden_from_stored_results(tmp_path):
    files = {f"gen/g{i}.py": f"def item_g{i}():\n    pass\n" for i in range(5)}
    files.update({f"src/s{i}.py": f"def item_s{i}():\n    pass\n" for i in range(5)})
    atlas, root = project(tmp_path, files)
    atlas.scan()
    del atlas
    # With the gate on, the files the scan now keeps differ from the index's
    # and the first search would rescan: keep the stored rows to filter them.
    write_config(root, '[atlas]\nauto_scan_on_first_search = false\n[security]\ndenied_directories = ["gen"]\n')
    atlas = qorra_native.Atlas(root)

    assert [a["symbol_name"] for a in atlas.search("item", 100)] == [f"item_s{i}" for i in range(5)]
    # the limit applies before the filter: the first five by name all lie in gen/
    assert atlas.search("item", 5) == []
    assert atlas.search_by_feature("function") == atlas.search("item_s", 100)
    assert all(not h["file_path"].startswith("gen/") for h in atlas.search_spans("item", 50))
    # still stored
    assert rows(root, "SELECT COUNT(*) FROM artifacts") == [(10,)]
    assert atlas.count() == 10


# ---- span search ----

SPAN_PROJECT = {
    # the worked example: invoice in app.billing, first candidate, no callers
    "app/billing.py": """
        def invoice(x):
            return x


        def invoice_total(xs):
            return sum(xs)
    """,
    "shapes.py": """
        from pydantic import BaseModel

        @Contract
        class Order:
            pass

        class Customer(BaseModel):
            name: str

        RATE_LIMIT = 5
    """,
    "api.py": """
        from fastapi import APIRouter
        router = APIRouter()

        @router.get("/h")
        def handle():
            pass

        class Widget:
            pass
    """,
    # twelve direct callers of api.handle (and of api.Widget) ...
    "callers.py": "import api\n" + "".join(
        f"\ndef c{i}():\n    api.handle()\n    api.Widget()\n" for i in range(12)),
    # ... and eighteen more that reach it through callers.c0
    "more.py": "import callers\n" + "".join(f"\ndef d{i}():\n    callers.c0()\n" for i in range(18)),
}


def _artifact_hit(hits, kind):
    return next(h for h in hits if h["evidence_type"] == "artifact" and h["kind"] == kind)


@pytest.mark.parametrize(
    "query, file_path, kind, score",
    [
        # symbol equal 3.0 + qualified name contains 1.0 + first position 1.0
        ("invoice", "app/billing.py", "function", 5.0),
        # contract +0.3: the sum is not a 32-bit number, so it arrives widened
        ("Order", "shapes.py", "contract", 5.300000190734863),
        # model +0.2
        ("Customer", "shapes.py", "model", f32(5.2)),
        # endpoint +0.5 and call-graph bonus min(12,10)*0.1 + min(30,20)*0.05 = 2.0
        ("handle", "api.py", "endpoint", 7.5),
        # a class gets no call-graph bonus however often it is called
        ("Widget", "api.py", "class", 5.0),
    ],
)
def test_span_search_artifact_scores(tmp_path, query, file_path, kind, score):
    atlas, _ = project(tmp_path, SPAN_PROJECT)
    hits = atlas.search_spans(query, 50)
    hit = _artifact_hit(hits, kind)
    assert (hit["file_path"], hit["kind"], hit["score"]) == (file_path, kind, score)
    assert hits[0] == hit
    assert type(hit["score"]) is float


def test_span_search_positions_and_plain_text_bonuses(tmp_path):
    atlas, _ = project(tmp_path, SPAN_PROJECT)
    hits = atlas.search_spans("invoice", 10)
    for h in hits:
        assert list(h) == HIT_KEYS
    got = [(h["evidence_type"], h["kind"], h["line_start"], h["line_end"], h["score"]) for h in hits]
    assert got == [
        ("artifact", "function", 2, 3, 5.0),
        # second candidate: symbol contains 1.5 + qualified contains 1.0 + position 0.5
        ("artifact", "function", 6, 7, 3.0),
        # plain-text hits: 0.5/(j+2)
        ("grep", None, 2, 2, 0.25),
        ("grep", None, 6, 6, f32(0.5 * f32(1 / 3))),
    ]
    assert got[3][4] == 0.1666666716337204


def test_span_search_single_line_artifact_takes_the_plain_text_bonus(tmp_path):
    atlas, _ = project(tmp_path, SPAN_PROJECT)
    hits = atlas.search_spans("RATE_LIMIT", 10)
    assert [(h["evidence_type"], h["kind"], h["line_start"], h["line_end"], h["score"]) for h in hits] == [
        ("artifact", "constant", 11, 11, 5.25)]
    assert hits[0]["snippet"] == "    name: str\n\nRATE_LIMIT = 5\n"


def test_span_search_path_bonus(tmp_path):
    atlas, _ = project(tmp_path, {"notes/alpha.py": "# alpha here\n# and alpha again\n"})
    hits = atlas.search_spans("alpha", 10)
    # no artifact; the query also occurs in the file's path: +0.25 each
    assert [(h["line_start"], h["score"]) for h in hits] == [(1, 0.5), (2, f32(f32(0.5 * f32(1 / 3)) + 0.25))]


def test_span_search_limit_and_snippet_windows(tmp_path):
    lines = [f"# zzq line {n}" for n in range(1, 26)] + ["x = 1", "y = 2"]
    atlas, _ = project(tmp_path, {"notes.py": "\n".join(lines) + "\n"})
    hits = atlas.search_spans("zzq", 10)
    assert len(hits) == 10
    assert [h["line_start"] for h in hits] == list(range(1, 11))
    file_lines = lines
    for h in hits:
        first = max(h["line_start"] - 2, 1)
        assert h["snippet"] == "".join(l + "\n" for l in file_lines[first - 1:h["line_end"] + 2])
    assert hits[0]["snippet"] == "# zzq line 1\n# zzq line 2\n# zzq line 3\n"
    # the default limit is 10
    assert len(atlas.search_spans("zzq")) == 10
    tail = atlas.search_spans("zzq", 100)
    assert tail[-1]["line_start"] == 25 and tail[-1]["snippet"].endswith("x = 1\ny = 2\n")


@pytest.mark.parametrize(
    "query, limit", [("   ", 10), ("", 10), ("\t\n", 5), ("\u3000\u2003\u00a0", 10), ("invoice", 0)]
)
def test_span_search_blank_query_or_zero_limit_touches_nothing(tmp_path, query, limit):
    atlas, root = project(tmp_path, SPAN_PROJECT)
    assert atlas.search_spans(query, limit) == []
    assert scan_run_count(root) == 0


def test_span_search_query_is_not_trimmed(tmp_path):
    atlas, _ = project(tmp_path, {"m.py": "def alpha():\n    return 'alpha beta'\n"})
    hits = atlas.search_spans("alpha ", 10)
    # the repository finds no name with the trailing blank; the plain text does
    assert [(h["evidence_type"], h["line_start"]) for h in hits] == [("grep", 2)]


# ---- hits whose files changed since the scan ----


def _shorten(root):
    write_tree(root, {"app/billing.py": ""})  # same old time: the gate sees nothing


def _delete(root):
    os.remove(os.path.join(root, "app/billing.py"))


def _replace_with_directory(root):
    os.remove(os.path.join(root, "app/billing.py"))
    os.mkdir(os.path.join(root, "app/billing.py"))


def _not_utf8(root):
    write_tree(root, {"app/billing.py": b"# caf\xe9\ndef invoice(x):\n    return x\n"})


@pytest.mark.parametrize("change", [_shorten, _delete, _replace_with_directory, _not_utf8],
                         ids=["shortened", "deleted", "unreadable", "not-utf8"])
def test_span_search_drops_hits_whose_file_changed(tmp_path, change):
    files = dict(SPAN_PROJECT)
    files["app/other.py"] = "def invoice_again():\n    pass\n"
    atlas, root = project(tmp_path, files)
    atlas.scan()
    change(root)
    hits = atlas.search_spans("invoice", 10)
    assert [h["file_path"] for h in hits] == ["app/other.py"] * len(hits) and hits
    assert hits[0]["kind"] == "function" and hits[0]["snippet"] == "def invoice_again():\n    pass\n"


def test_span_search_passes_over_a_file_that_is_not_utf8(tmp_path):
    atlas, _ = project(tmp_path, {"a.py": "def invoice():\n    pass\n", "b.py": b"# caf\xe9 invoice\n"})
    hits = atlas.search_spans("invoice", 10)
    assert [(h["file_path"], h["evidence_type"], h["line_start"]) for h in hits] == [
        ("a.py", "artifact", 1), ("a.py", "grep", 1)]
    # the plain-text search itself still refuses the file
    with pytest.raises(RuntimeError, match="Failed to read line 1: stream did not contain valid UTF-8"):
        atlas.grep_spans("invoice", 10)


def test_dropped_span_hit_is_logged(tmp_path):
    atlas, root = project(tmp_path, {"a.py": "def invoice():\n    pass\n", "b.py": "def invoice2():\n    pass\n"})
    atlas.scan()
    write_tree(root, {"a.py": ""})
    # The gate would see the change and rescan: keep the stale rows.
    write_config(root, "[atlas]\nauto_scan_on_first_search = false\n")
    proc, lines = run_logged(f"print(len(qorra_native.Atlas({root!r}).search_spans('invoice', 10)))")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "2"  # b.py's artifact and its plain-text line
    [warn] = lines_with(lines, " WARN ", "search_spans{query=invoice limit=10}", "qorra_atlas:",
                        "Dropping span hit whose snippet cannot be read")
    assert "file=a.py" in warn and "produced no content (file may be shorter)" in warn
    assert not lines_with(lines, "ERROR")


def test_span_search_failure_is_raised_and_logged(tmp_path):
    root = write_tree(tmp_path / "p", {"a.py": "def f():\n    pass\n"})
    # The call graph cannot be loaded: its table went missing under an open Atlas.
    code = f"""
        import sqlite3, os
        a = qorra_native.Atlas({root!r})
        a.scan()
        c = sqlite3.connect(os.path.join({root!r}, ".qorra", "atlas.sqlite"))
        c.execute("DROP TABLE calls")
        c.commit()
        c.close()
        try:
            a.search_spans("f", 5)
        except RuntimeError as e:
            print("RuntimeError", e)
    """
    proc, lines = run_logged(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("RuntimeError Database error: ")
    errors = lines_with(lines, " ERROR ", "search_spans{query=f limit=5}", "qorra_atlas:")
    assert len(errors) == 1 and " error=Database error in " in errors[0]
