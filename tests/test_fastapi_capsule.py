"""Atlas.fastapi_truth_capsule: keyword arguments, endpoint resolution by
handler and by method and path, the evidence groups, limits, strict mode and
the capsule document, over fixture projects."""
import functools
import json
import struct

import pytest

import qorra_native
from atlas_fixtures import db, lines_with, project, run_logged

SERVICE = {
    "app/api/deps.py": """\
        from fastapi import Depends, HTTPException


        def get_db():
            yield 1


        def get_user(db=Depends(get_db)):
            if db is None:
                raise HTTPException(status_code=401)
            return db
        """,
    "lib/deps.py": "def get_db():\n    return 2\n",
    "lib/cache.py": "def get_cache():\n    return 3\n",
    "other/cache.py": "def get_cache():\n    return 4\n",
    "app/models.py": """\
        from pydantic import BaseModel


        class Item(BaseModel):
            name: str


        class ItemIn(BaseModel):
            name: str
        """,
    "app/service.py": """\
        def load(i):
            print(i)
            return fetch(i)


        def fetch(i):
            return register_exception_handler(i)


        def register_exception_handler(i):
            return i


        def save(p):
            print(p)
            return load(1)
        """,
    "app/api/routes.py": """\
        import app.service
        from fastapi import APIRouter, Depends, FastAPI, Request
        from app.api.deps import get_db, get_user
        from app.models import Item, ItemIn
        from app import service

        router = APIRouter(prefix="/items")
        app = FastAPI()


        @app.middleware("http")
        async def timing(request: Request, call_next):
            return await call_next(request)


        @router.get("/{item_id}", response_model=Item)
        def read_item(item_id: int, db=Depends(get_db)):
            return service.load(item_id)


        @router.post("/", response_model=Item)
        def create_item(payload: ItemIn, user=Depends(get_user)):
            app.service.fetch(1)
            missing_exception_handler()
            return service.save(payload)
        """,
}

READ = "app.api.routes.read_item"
CREATE = "app.api.routes.create_item"


def f32(x):
    """x rounded to a 32-bit float and widened back, as capsule scores arrive."""
    return struct.unpack("f", struct.pack("f", x))[0]


def unavailable(message):
    return f"Database error: Atlas unavailable: {message} (recoverable: false)"


@pytest.fixture
def service(tmp_path):
    atlas, root = project(tmp_path, SERVICE)
    atlas.scan()
    return atlas, root


def set_artifact(root, qualified_name, **columns):
    """Edits stored artifact columns (lists as JSON); the staleness gate keeps
    the edit because no source file changes."""
    conn = db(root)
    with conn:
        for column, value in columns.items():
            if isinstance(value, list):
                value = json.dumps(value)
            conn.execute(f"UPDATE artifacts SET {column} = ? WHERE qualified_name = ?", (value, qualified_name))
    conn.close()


def item(path, start, end, kind, symbol, evidence, score, hashes=None):
    return {
        "evidence": [evidence],
        "score": score,
        "span": {"end_line": end, "file_path": path, "hash": (hashes or {}).get(symbol), "kind": kind,
                 "snippet": None, "start_line": start, "symbol": symbol},
    }


def symbols(items):
    return [(i["span"]["symbol"], i["score"]) for i in items]


def test_exact_capsule_of_one_endpoint(service):
    atlas, root = service
    capsule = atlas.fastapi_truth_capsule(handler_qualified_name=READ)
    assert isinstance(capsule["stats"].pop("elapsed_ms"), int)
    routes, svc = "app/api/routes.py", "app/service.py"
    # Each span carries its artifact's stored hash.
    with db(root) as conn:
        hashes = dict(conn.execute("SELECT qualified_name, hash FROM artifacts"))
    span_item = functools.partial(item, hashes=hashes)

    assert capsule == {
        "capsule_id": "fastapi_capsule:GET:/{item_id}:app.api.routes.read_item",
        "endpoint": {"handler_qualified_name": READ, "method": "GET", "operation_id": None,
                     "path_template": "/{item_id}"},
        "groups": {
            "call_slice": [
                span_item(svc, 1, 3, "call_slice", "app.service.load", "graph:calls", 0.75),
                span_item(svc, 6, 7, "call_slice", "app.service.fetch", "graph:calls", 0.375),
                span_item(svc, 10, 11, "call_slice", "app.service.register_exception_handler", "graph:calls", 0.25),
            ],
            "dependencies": [
                span_item("app/api/deps.py", 4, 5, "dependency", "app.api.deps.get_db", "ast:depends", 0.8999999761581421),
            ],
            "exceptions": [],
            "handler": [span_item(routes, 17, 18, "handler", READ, "ast:def", 1.0)],
            "middleware": [
                span_item(routes, 12, 13, "middleware", "app.api.routes.timing", "ast:middleware", 0.6000000238418579),
            ],
            "route_wiring": [],
            "schemas": [span_item("app/models.py", 4, 5, "model", "app.models.Item", "ast:def", 0.800000011920929)],
            "tests": [],
        },
        "is_partial": True,
        "mode": "static",
        "resolved_by": "handler_qualified_name",
        "stats": {"cache_hit": False, "db_queries": 0, "files_parsed": 0, "files_read": 0},
        "strict": False,
        "unresolved": [{"detail": "print", "kind": "call_edge", "location": None}],
    }
    # Keys in byte order at every level.
    assert list(capsule) == ["capsule_id", "endpoint", "groups", "is_partial", "mode", "resolved_by", "stats",
                             "strict", "unresolved"]
    assert list(capsule["groups"]) == ["call_slice", "dependencies", "exceptions", "handler", "middleware",
                                       "route_wiring", "schemas", "tests"]
    assert list(capsule["groups"]["handler"][0]) == ["evidence", "score", "span"]
    assert list(capsule["groups"]["handler"][0]["span"]) == ["end_line", "file_path", "hash", "kind", "snippet",
                                                             "start_line", "symbol"]
    assert list(capsule["endpoint"]) == ["handler_qualified_name", "method", "operation_id", "path_template"]
    assert list(capsule["unresolved"][0]) == ["detail", "kind", "location"]

    by_route = atlas.fastapi_truth_capsule(method="get", path="/7")
    by_route["stats"].pop("elapsed_ms")
    assert by_route["resolved_by"] == "method_path"
    assert {**by_route, "resolved_by": "handler_qualified_name"} == capsule


def test_exception_walk_and_call_slice_of_a_deeper_endpoint(service):
    atlas, _ = service
    capsule = atlas.fastapi_truth_capsule(handler_qualified_name=CREATE)
    groups = capsule["groups"]
    # Reached through the callee text app.service.fetch, which the call graph
    # also holds as a caller: two calls away.
    assert symbols(groups["exceptions"]) == [("app.service.register_exception_handler", f32(0.7 / 2))]
    assert symbols(groups["call_slice"]) == [
        ("app.service.fetch", 0.75),
        ("app.service.save", 0.75),
        ("app.service.register_exception_handler", 0.375),
        ("app.service.load", 0.375),
    ]
    assert symbols(groups["dependencies"]) == [("app.api.deps.get_user", f32(0.9)), ("app.api.deps.get_db", f32(0.45))]
    # The exception handler that resolves to nothing, then each caller's
    # unresolvable callees (print from two functions of the slice).
    assert capsule["unresolved"] == [
        {"detail": "missing_exception_handler", "kind": "exception_edge", "location": None},
        {"detail": "missing_exception_handler", "kind": "call_edge", "location": None},
        {"detail": "print", "kind": "call_edge", "location": None},
        {"detail": "print", "kind": "call_edge", "location": None},
    ]
    # Only structural edges make a strict request fail.
    strict = atlas.fastapi_truth_capsule(handler_qualified_name=CREATE, strict=True)
    assert strict["strict"] is True and strict["is_partial"] is True


@pytest.mark.parametrize(
    "limits, dependencies, exceptions, call_slice",
    [
        pytest.param({"max_dependency_depth": 0}, [], 1, 4, id="no-dependencies"),
        pytest.param({"max_dependency_depth": 1}, ["app.api.deps.get_user"], 1, 4, id="first-dependency"),
        pytest.param({"max_call_depth": 0}, ["app.api.deps.get_user", "app.api.deps.get_db"], 0, 0, id="depth-0"),
        pytest.param({"max_call_nodes": 0}, ["app.api.deps.get_user", "app.api.deps.get_db"], 0, 0, id="nodes-0"),
        pytest.param({"max_call_depth": 1}, ["app.api.deps.get_user", "app.api.deps.get_db"], 0, 2, id="depth-1"),
        pytest.param({"max_call_depth": True}, ["app.api.deps.get_user", "app.api.deps.get_db"], 0, 2,
                     id="depth-true-reads-as-1"),
        pytest.param({"max_call_nodes": 1}, ["app.api.deps.get_user", "app.api.deps.get_db"], 0, 1, id="nodes-1"),
    ],
)
def test_limits(service, limits, dependencies, exceptions, call_slice):
    atlas, _ = service
    groups = atlas.fastapi_truth_capsule(handler_qualified_name=CREATE, **limits)["groups"]
    assert [s for s, _ in symbols(groups["dependencies"])] == dependencies
    assert len(groups["exceptions"]) == exceptions
    assert len(groups["call_slice"]) == call_slice
    if limits.get("max_call_depth") in (1, True):
        assert {score for _, score in symbols(groups["call_slice"])} == {0.75}


def test_nodes_limit_ends_the_walks_not_the_unresolved_records(service):
    atlas, _ = service
    capsule = atlas.fastapi_truth_capsule(handler_qualified_name=CREATE, max_call_nodes=1)
    assert symbols(capsule["groups"]["call_slice"]) == [("app.service.fetch", 0.75)]
    # Each walk ends at the second new callee: the exception walk before it
    # looks at missing_exception_handler, the call slice (whose unresolved
    # callees do not count) after recording it.
    assert capsule["groups"]["exceptions"] == []
    assert capsule["unresolved"] == [{"detail": "missing_exception_handler", "kind": "call_edge", "location": None}]


@pytest.mark.parametrize(
    "chain, expected_items, expected_unresolved",
    [
        pytest.param(["get_db", "get_db", "get_user"],
                     [("app.api.deps.get_db", f32(0.9)), ("app.api.deps.get_user", 0.29999998211860657)], [],
                     id="duplicate-listed-once-later-position-kept"),
        pytest.param(["Name(id='get_db', ctx=Load())"], [("app.api.deps.get_db", f32(0.9))], [], id="repr-name"),
        pytest.param(['Name(id="get_user", ctx=Load())'], [("app.api.deps.get_user", f32(0.9))], [],
                     id="repr-name-double-quotes"),
        pytest.param(["Name(id='nothing', ctx=Load())"], [], ["nothing"], id="unresolved-detail-unwrapped-once"),
        pytest.param(["deps.get_db"], [("app.api.deps.get_db", f32(0.9))], [], id="dotted-suffix-nearest-module"),
        pytest.param(["lib.deps.get_db"], [("lib.deps.get_db", f32(0.9))], [], id="dotted-exact"),
        pytest.param(["get_cache"], [("lib.cache.get_cache", f32(0.9))], [], id="tie-smallest-qualified-name"),
        pytest.param(["nope", "get_db"], [("app.api.deps.get_db", f32(0.45))], ["nope"], id="unresolved-counts"),
        pytest.param([], [], [], id="empty-chain"),
    ],
)
def test_dependency_resolution(service, chain, expected_items, expected_unresolved):
    atlas, root = service
    set_artifact(root, READ, dependency_chain=chain)
    capsule = atlas.fastapi_truth_capsule(handler_qualified_name=READ)
    assert symbols(capsule["groups"]["dependencies"]) == expected_items
    assert [e["detail"] for e in capsule["unresolved"] if e["kind"] == "dependency_edge"] == expected_unresolved


@pytest.mark.parametrize(
    "request_models, response_models, models_exist, expected_items, expected_unresolved",
    [
        pytest.param(["ItemIn"], ["Item", "ItemIn"], True,
                     [("app.models.ItemIn", f32(0.8)), ("app.models.Item", f32(0.4))], [], id="deduplicated"),
        pytest.param(["app.models.Item"], [], True, [("app.models.Item", f32(0.8))], [], id="qualified"),
        pytest.param(["Nope"], ["Item"], True, [("app.models.Item", f32(0.4))], ["Nope"], id="unknown-model"),
        pytest.param(["get_db"], [], True, [], ["get_db"], id="only-models-count"),
        pytest.param(["ItemIn"], ["Item"], False, [], ["ItemIn", "Item"], id="no-models-in-index"),
    ],
)
def test_schema_resolution(service, request_models, response_models, models_exist, expected_items,
                           expected_unresolved):
    atlas, root = service
    set_artifact(root, READ, request_models=request_models, response_models=response_models)
    if not models_exist:
        for name in ("app.models.Item", "app.models.ItemIn"):
            set_artifact(root, name, kind="class")
    capsule = atlas.fastapi_truth_capsule(handler_qualified_name=READ)
    assert symbols(capsule["groups"]["schemas"]) == expected_items
    assert [e["detail"] for e in capsule["unresolved"] if e["kind"] == "schema_edge"] == expected_unresolved


def test_strict_mode_counts_structural_edges(service):
    atlas, root = service
    set_artifact(root, READ, dependency_chain=["nope"], response_models=["Missing"])
    with pytest.raises(RuntimeError) as err:
        atlas.fastapi_truth_capsule(handler_qualified_name=READ, strict=True)
    assert str(err.value) == unavailable(
        "Truth Capsule strict mode failed: 2 unresolved structural edges (dependencies/schemas/router). "
        "Use strict=false for a partial capsule.")
    partial = atlas.fastapi_truth_capsule(handler_qualified_name=READ)
    assert partial["is_partial"] is True
    assert [e["kind"] for e in partial["unresolved"]] == ["dependency_edge", "schema_edge", "call_edge"]


def test_endpoint_without_method_and_a_stored_hash(service):
    atlas, root = service
    set_artifact(root, READ, http_method=None, hash="c0ffee")
    capsule = atlas.fastapi_truth_capsule(handler_qualified_name=READ)
    assert capsule["capsule_id"] == "fastapi_capsule::/{item_id}:app.api.routes.read_item"
    assert capsule["endpoint"]["method"] is None
    assert capsule["groups"]["handler"][0]["span"]["hash"] == "c0ffee"
    # Never a candidate for method and path.
    with pytest.raises(RuntimeError, match="No FastAPI endpoint matched"):
        atlas.fastapi_truth_capsule(method="get", path="/7")


ROUTES = {
    "svc/routes.py": """\
        from fastapi import APIRouter

        router = APIRouter()


        @router.get("/users/{id}")
        def users_show(id: int):
            return None


        @router.get("/users/{id}/posts")
        def users_posts(id: int):
            return None


        @router.get("/files/{p:path}")
        def files(p: str):
            return None


        @router.get("/")
        def root():
            return None


        @router.get("/items")
        def items():
            return None


        @router.post("/users/{id}")
        def users_update(id: int):
            return None


        @router.get("/odd/{:x}")
        def odd():
            return None
        """,
}


@pytest.mark.parametrize(
    "method, path, handler",
    [
        ("get", "/users/{id}", "users_show"),  # 155
        ("GET", "/users/42", "users_show"),  # 55 against 5
        ("get", "/", "root"),  # 160
        ("get", "", "root"),
        ("get", "/files/a", "files"),  # 60: a typed placeholder costs nothing
        ("get", "/a/b", "files"),  # 50 against 45: no literal needed
        ("get", "items", "items"),
        ("get", "/items/", "items"),
        ("Post", "/users/1", "users_update"),
        ("get", "/odd/{:x}", "odd"),  # a colon at the edge makes the segment literal
    ],
)
def test_resolution_by_method_and_path(tmp_path, method, path, handler):
    atlas, _ = project(tmp_path, ROUTES)
    capsule = atlas.fastapi_truth_capsule(method=method, path=path)
    assert capsule["endpoint"]["handler_qualified_name"] == f"svc.routes.{handler}"
    assert capsule["resolved_by"] == "method_path"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "Truth Capsule request must provide either handler_qualified_name or (method, path)"),
        ({"method": "get"}, "Truth Capsule request must provide either handler_qualified_name or (method, path)"),
        ({"path": "/items"}, "Truth Capsule request must provide either handler_qualified_name or (method, path)"),
        ({"method": "PUT", "path": "/users/1"}, "No FastAPI endpoint matched method='PUT' and path='/users/1'"),
        ({"method": "get", "path": "/users/7/x/y"},
         "Best route score 5 below threshold for method='get', path='/users/7/x/y'"),
        ({"handler_qualified_name": "svc.routes.nope", "method": "get", "path": "/items"},
         "Handler qualified name 'svc.routes.nope' did not resolve to a FastAPI endpoint"),
        ({"handler_qualified_name": "svc.routes.items", "mode": "Static"},
         "Unsupported Truth Capsule mode 'Static'; only 'static' is implemented"),
        ({"handler_qualified_name": "svc.routes.items", "mode": " static"},
         "Unsupported Truth Capsule mode ' static'; only 'static' is implemented"),
    ],
)
def test_resolution_failures(tmp_path, kwargs, message):
    atlas, _ = project(tmp_path, ROUTES)
    with pytest.raises(RuntimeError) as err:
        atlas.fastapi_truth_capsule(**kwargs)
    assert str(err.value) == unavailable(message)


def test_handler_name_decides_over_method_and_path(tmp_path):
    atlas, _ = project(tmp_path, ROUTES)
    capsule = atlas.fastapi_truth_capsule(handler_qualified_name="svc.routes.root", method="get", path="/items",
                                          mode=None, strict=None, bogus_keyword=object())
    assert capsule["endpoint"]["handler_qualified_name"] == "svc.routes.root"
    assert capsule["resolved_by"] == "handler_qualified_name"
    assert capsule["mode"] == "static" and capsule["strict"] is False


def test_no_endpoints_in_the_index(tmp_path):
    atlas, _ = project(tmp_path, {"lib/util.py": "def helper():\n    return 1\n"})
    with pytest.raises(RuntimeError) as err:
        atlas.fastapi_truth_capsule(method="get", path="/")
    assert str(err.value) == unavailable("No FastAPI endpoint artifacts found in Atlas index")
    assert atlas.count() > 0  # the staleness gate scanned first


TIES = {
    "b/dup.py": """\
        from fastapi import APIRouter

        router = APIRouter()


        @router.get("/dup")
        def b_first():
            return None
        """,
    "a/dup.py": """\
        from fastapi import APIRouter

        router = APIRouter()


        @router.get("/other")
        def a_other():
            return None


        @router.get("/dup")
        def a_second():
            return None


        @router.get("/dup")
        def a_third():
            return None
        """,
}


def test_ties_pick_file_then_line_unless_strict(tmp_path):
    atlas, _ = project(tmp_path, TIES)
    capsule = atlas.fastapi_truth_capsule(method="get", path="/dup")
    assert capsule["endpoint"]["handler_qualified_name"] == "a.dup.a_second"
    with pytest.raises(RuntimeError) as err:
        atlas.fastapi_truth_capsule(method="get", path="/dup", strict=True)
    assert str(err.value) == unavailable(
        "Ambiguous route for method='get', path='/dup'. Multiple endpoints share the best score; "
        "use handler_qualified_name.")
    # A single best candidate is never ambiguous.
    assert atlas.fastapi_truth_capsule(method="get", path="/other", strict=True)["endpoint"][
        "handler_qualified_name"] == "a.dup.a_other"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"method": 1}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"path": b"/x"}, TypeError, "'bytes' object cannot be cast as 'str'"),
        ({"operation_id": 3}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"handler_qualified_name": ["x"]}, TypeError, "'list' object cannot be cast as 'str'"),
        ({"mode": 0}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"strict": 1}, TypeError, "'int' object cannot be cast as 'bool'"),
        ({"include_snippets": "yes"}, TypeError, "'str' object cannot be cast as 'bool'"),
        ({"max_spans": -1}, OverflowError, None),
        ({"max_dependency_depth": 2**64}, OverflowError, None),
        ({"max_call_depth": "3"}, TypeError, None),
        ({"max_call_nodes": 1.5}, TypeError, None),
        ({"snippet_max_lines": -2}, OverflowError, None),
        # Read in order: the first bad keyword is the one reported.
        ({"snippet_max_lines": -2, "method": 1}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"max_spans": "x", "strict": 0}, TypeError, "'int' object cannot be cast as 'bool'"),
    ],
)
def test_keyword_errors(tmp_path, kwargs, exc, message):
    atlas, _ = project(tmp_path, ROUTES)
    with pytest.raises(exc) as err:
        atlas.fastapi_truth_capsule(**{"handler_qualified_name": "svc.routes.root", **kwargs})
    if message is not None:
        assert str(err.value) == message
    assert atlas.count() == 0  # refused before the engine ran


def test_accepted_keywords_change_nothing(tmp_path):
    atlas, _ = project(tmp_path, ROUTES)
    plain = atlas.fastapi_truth_capsule(handler_qualified_name="svc.routes.root")
    other = atlas.fastapi_truth_capsule(handler_qualified_name="svc.routes.root", operation_id="op", max_spans=0,
                                        include_snippets=True, snippet_max_lines=3)
    for c in (plain, other):
        c["stats"].pop("elapsed_ms")
    assert other == plain
    assert plain["endpoint"]["operation_id"] is None


def test_positional_arguments_are_refused(tmp_path):
    atlas, _ = project(tmp_path, ROUTES)
    with pytest.raises(TypeError) as err:
        atlas.fastapi_truth_capsule("svc.routes.root")
    assert str(err.value) == "Atlas.fastapi_truth_capsule() takes 0 positional arguments but 1 was given"
    assert qorra_native.Atlas.fastapi_truth_capsule.__text_signature__ == "($self, **kwargs)"


def test_failures_are_logged_once_inside_the_span(tmp_path):
    _, root = project(tmp_path, ROUTES)
    proc, lines = run_logged(
        f"""
        a = qorra_native.Atlas({root!r})
        try:
            a.fastapi_truth_capsule(method="get", path="/nowhere/at/all/deep")
        except RuntimeError:
            pass
        try:
            a.fastapi_truth_capsule(strict=1)
        except TypeError:
            pass
        """
    )
    assert proc.returncode == 0, proc.stderr
    [error] = lines_with(lines, " ERROR ")
    assert (" ERROR fastapi_truth_capsule: qorra_atlas: error=Atlas unavailable: No FastAPI endpoint matched "
            "method='get' and path='/nowhere/at/all/deep'. The index cannot be guaranteed valid.") in error
