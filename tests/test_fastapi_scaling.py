"""Atlas.analyze_fastapi_scaling: the report's keys, the driver (gate, policy,
walk, parse; denied and broken files), one table per finding rule (trigger
and non-trigger) and the insight lists, over fixture projects whose policy
file is written beside them. No project code is ever imported or run."""
import os
import textwrap

import pytest

from atlas_fixtures import lines_with, project, run_logged, write_tree

REPORT_KEYS = ["auth_wiring", "background_insights", "config_env_links", "db_patterns", "db_queries", "env_links",
               "external_calls", "lifespan_map", "middleware_stack", "policy_version", "side_effects", "stats",
               "test_links", "violations"]
STATS_KEYS = ["async_endpoints", "modules_with_endpoints", "sync_endpoints", "total_definitions", "total_endpoints"]

HEADER = "from fastapi import APIRouter, Depends, FastAPI, Security\napp = FastAPI()\nrouter = APIRouter()\n"


def src(body):
    return HEADER + textwrap.dedent(body)


def write_policy(root, text):
    os.makedirs(os.path.join(root, ".qorra"), exist_ok=True)
    with open(os.path.join(root, ".qorra", "fastapi_scaling.yaml"), "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text))


def analyze(tmp_path, files, policy="version: 't'\n", config=None):
    atlas, root = project(tmp_path, files, config=config)
    if policy is not None:
        write_policy(root, policy)
    return atlas.analyze_fastapi_scaling()


def found(report, category=None):
    """(category, qualified_name, message) of the findings, in report order."""
    return [(v["category"], v["qualified_name"], v["message"]) for v in report["violations"]
            if category is None or v["category"] == category]


def categories(report):
    return [v["category"] for v in report["violations"]]


# ---- report shape and driver ----


def test_a_project_without_fastapi_code_gives_every_key(tmp_path):
    report = analyze(tmp_path, {"util.py": "def helper():\n    return 1\n"}, policy=None)
    assert list(report) == REPORT_KEYS
    assert report["policy_version"] == "1.0"
    assert list(report["stats"]) == STATS_KEYS
    assert report["stats"] == dict.fromkeys(STATS_KEYS, 0) | {"total_definitions": 1}
    for key in REPORT_KEYS:
        if key not in ("policy_version", "stats"):
            assert report[key] == [], key


def test_violation_and_entry_keys_come_sorted_with_absent_values_as_none(tmp_path):
    report = analyze(tmp_path, {"app/api.py": src("""
        @router.get("/a")
        def a():
            pass
        """)}, policy="version: '1'\nendpoints:\n  warn_on_sync_handlers: true\n  thresholds:\n"
                      "    max_sync_endpoints: 0\n")
    first, second = report["violations"]
    assert list(first) == ["category", "file_path", "message", "qualified_name", "scope", "severity", "suggestion"]
    assert second == {
        "category": "threshold_sync_endpoints", "file_path": None, "qualified_name": None,
        "message": "Project has 1 synchronous endpoints (max allowed: 0)", "scope": "endpoint", "severity": "High",
        "suggestion": "Convert synchronous handlers to async or delegate blocking work"}
    [wiring] = report["auth_wiring"]
    assert list(wiring) == sorted(wiring)


def test_qualified_names_follow_module_paths_and_classes(tmp_path):
    report = analyze(tmp_path, {
        "pkg/api.py": src("@router.get('/run')\nasync def run():\n    pass\n"),
        "main.py": src("@router.get('/m')\nasync def main_ep():\n    pass\n"),
        "pkg/models.py": "class User(BaseModel):\n    a: int\n    b: int\n",
    }, policy="version: '1'\nmodels:\n  thresholds:\n    max_fields_per_model: 1\n")
    assert sorted(w["qualified_name"] for w in report["auth_wiring"]) == ["main.main_ep", "pkg.api.run"]
    assert found(report, "model_max_fields") == [
        ("model_max_fields", "pkg.models.User", "Pydantic model 'pkg.models.User' has 2 fields (max allowed: 1)")]


def test_denied_and_broken_files_are_left_out_with_their_events(tmp_path):
    root = write_tree(tmp_path / "p", {
        "secrets/keys.py": src("@router.get('/k')\ndef keys():\n    pass\n"),
        "broken.py": "def broken(:\n",
        "ok.py": src("@router.get('/ok')\nasync def ok():\n    pass\n"),
    })
    proc, lines = run_logged(f"""
        report = qorra_native.Atlas({root!r}).analyze_fastapi_scaling()
        print(report["stats"]["total_definitions"], report["stats"]["total_endpoints"])
        """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["1", "1"]
    [denied] = lines_with(lines, "Skipping file denied by security configuration during FastAPI scaling analysis")
    assert "DEBUG" in denied and "qorra_atlas:" in denied and "keys.py" in denied
    [failed] = lines_with(lines, "Failed to parse file during FastAPI scaling analysis")
    assert "WARN" in failed and "broken.py" in failed and "error=" in failed
    assert lines_with(lines, "analyze_fastapi_scaling")


def test_an_invalid_policy_fails_after_the_gate_and_logs_the_error(tmp_path):
    root = write_tree(tmp_path / "p", {"a.py": "def f():\n    pass\n"})
    write_policy(root, "version: '1'\nendpoints: ~\n")
    proc, lines = run_logged(f"""
        a = qorra_native.Atlas({root!r})
        try:
            a.analyze_fastapi_scaling()
        except ValueError as e:
            print(type(e).__name__, a.count())
            print(e)
        """)
    assert proc.returncode == 0, proc.stderr
    kind, message = proc.stdout.splitlines()
    assert kind == "ValueError 1"  # the gate scanned the project first
    assert message.startswith("Invalid argument: Analysis config error in '")
    assert "struct EndpointRules" in message
    [error] = lines_with(lines, "ERROR", "analyze_fastapi_scaling", "error=")
    assert "struct EndpointRules" in error


def test_a_disabled_policy_counts_definitions_only(tmp_path):
    report = analyze(tmp_path, {"app/api.py": src("""
        @router.get("/a")
        def a():
            session.commit()
        """)}, policy="version: '9'\nenabled: false\n")
    assert report["policy_version"] == "9"
    assert report["stats"] == dict.fromkeys(STATS_KEYS, 0) | {"total_definitions": 1}
    assert all(report[k] == [] for k in REPORT_KEYS if k not in ("policy_version", "stats"))


def test_the_analysis_reads_the_files_afresh_and_passes_the_gate(tmp_path):
    atlas, root = project(tmp_path, {"app/api.py": src("@router.get('/a')\nasync def a():\n    pass\n")})
    write_policy(root, "version: '1'\n")
    assert atlas.count() == 0
    assert atlas.analyze_fastapi_scaling()["stats"]["total_endpoints"] == 1
    assert atlas.count() > 0
    write_tree(root, {"app/api.py": src("@router.get('/a')\ndef a():\n    pass\n")}, mtime=None)
    assert categories(atlas.analyze_fastapi_scaling()) == ["sync_handler"]


# ---- section 1: endpoint handlers and counts ----

TWO_SYNC_ONE_ASYNC = {
    "app/a.py": src("""
        @router.get("/a")
        def a():
            pass

        @router.get("/b")
        def b():
            pass
        """),
    "app/c.py": src("@router.get('/c')\nasync def c():\n    pass\n"),
}

SECTION1 = [
    ("defaults", "version: '1'\n", [
        ("sync_handler", "app.a.a", "Endpoint 'app.a.a' is synchronous; convert to async to improve scalability"),
        ("sync_handler", "app.a.b", "Endpoint 'app.a.b' is synchronous; convert to async to improve scalability")]),
    ("warn-off", "version: '1'\nendpoints: {}\n", []),
    ("sync-at-limit", "version: '1'\nendpoints:\n  thresholds: {max_sync_endpoints: 2}\n", []),
    ("sync-over-limit", "version: '1'\nendpoints:\n  thresholds: {max_sync_endpoints: 1}\n",
     [("threshold_sync_endpoints", None, "Project has 2 synchronous endpoints (max allowed: 1)")]),
    ("module-over-limit", "version: '1'\nendpoints:\n  thresholds: {max_endpoints_per_module: 1}\n",
     [("threshold_module_endpoints", None, "Module 'app.a' defines 2 endpoints (max allowed per module: 1)")]),
    ("router-over-limit", "version: '1'\nendpoints:\n  thresholds: {max_endpoints_per_router: 2}\n",
     [("threshold_router_endpoints", None, "Router 'router' exposes 3 endpoints (max allowed per router: 2)")]),
    ("router-thresholds-are-not-read",
     "version: '1'\nendpoints: {}\nrouters:\n  thresholds: {max_endpoints_per_module: 0, max_endpoints_per_router: 0}\n",
     []),
    ("endpoints-disabled", "version: '1'\nendpoints:\n  enabled: false\n  warn_on_sync_handlers: true\n", []),
]


@pytest.mark.parametrize("policy, expected", [c[1:] for c in SECTION1], ids=[c[0] for c in SECTION1])
def test_endpoint_handler_findings(tmp_path, policy, expected):
    report = analyze(tmp_path, TWO_SYNC_ONE_ASYNC, policy)
    assert found(report) == expected


def test_sync_handler_severity_and_statistics(tmp_path):
    report = analyze(tmp_path, TWO_SYNC_ONE_ASYNC,
                     "version: '1'\nendpoints:\n  warn_on_sync_handlers: true\n  sync_handler_severity: Low\n")
    assert {v["severity"] for v in report["violations"]} == {"Low"}
    assert report["violations"][0]["suggestion"] == "Use async HTTP handlers or move blocking work into background tasks"
    assert report["stats"] == {"total_definitions": 3, "total_endpoints": 3, "async_endpoints": 1,
                               "sync_endpoints": 2, "modules_with_endpoints": 2}


def test_threshold_alone_without_sync_warnings(tmp_path):
    report = analyze(tmp_path, {"app/a.py": src("@router.get('/a')\ndef a():\n    pass\n")},
                     "version: '1'\nendpoints:\n  thresholds: {max_sync_endpoints: 0}\n")
    assert categories(report) == ["threshold_sync_endpoints"]


def test_one_router_name_counts_across_modules(tmp_path):
    files = {f"app/m{i}.py": "from fastapi import APIRouter\napi = APIRouter()\n"
             f"@api.get('/x{i}')\nasync def x{i}():\n    pass\n" for i in range(2)}
    report = analyze(tmp_path, files, "version: '1'\nendpoints:\n  thresholds: {max_endpoints_per_router: 1}\n")
    assert found(report) == [
        ("threshold_router_endpoints", None, "Router 'api' exposes 2 endpoints (max allowed per router: 1)")]
    assert report["stats"]["modules_with_endpoints"] == 2


# ---- sections 2 and 3: resources and lifespan ----

RESOURCE_SOURCE = {
    "app/api.py": src("""
        @router.get("/x")
        async def make_in_endpoint():
            create_engine("sqlite://")

        def get_db():
            return create_engine("sqlite://")

        def get_db_yield():
            engine = create_engine("sqlite://")
            yield engine

        class Repo:
            def connect(self):
                create_engine("sqlite://")
        """),
}


def resource_policy(rules, extra=""):
    return "version: '1'\nendpoints: {}\nrouters: {}\ndependencies:\n  resources:\n" + textwrap.indent(
        textwrap.dedent(rules), "    ") + extra


DB_RULE = """\
- kind: db
  create_call_patterns: [{pattern: create_engine}]
  allowed_scopes: [dependency]
  severity_outside_allowed: Critical
"""

SECTION2 = [
    ("scope-inline-yield",
     resource_policy(DB_RULE, "  require_yield_for_kinds: [db]\n  forbid_inline_resources_in_endpoints: [db]\n"), [
         ("resource_scope", "app.api.make_in_endpoint",
          "Function 'app.api.make_in_endpoint' (scope Endpoint) creates resource kind 'db' via call "
          "'create_engine' which is outside allowed_scopes"),
         ("inline_resource_in_endpoint", "app.api.make_in_endpoint",
          "Endpoint 'app.api.make_in_endpoint' creates resource kind 'db' inline via call 'create_engine' "
          "(consider moving creation into a dependency or background task)"),
         ("resource_missing_yield", "app.api.get_db",
          "Function 'app.api.get_db' manages resource kind 'db' but does not use a yield-based pattern "
          "(consider FastAPI's yield dependencies)"),
         # A method is found by its qualified name with its class, as the call graph names it.
         ("resource_missing_yield", "app.api.Repo.connect",
          "Function 'app.api.Repo.connect' manages resource kind 'db' but does not use a yield-based pattern "
          "(consider FastAPI's yield dependencies)")]),
    ("no-allowed-scopes", resource_policy("- kind: db\n  create_call_patterns: [{pattern: create_engine}]\n"), []),
    ("two-matching-patterns",
     resource_policy("- kind: db\n  create_call_patterns: [{pattern: create_engine}, "
                     "{pattern: create_, is_prefix_match: true}]\n  allowed_scopes: [lifespan]\n"),
     None),
    ("later-rule-replaces", resource_policy(DB_RULE + "- kind: db\n  create_call_patterns: [{pattern: create_engine}]\n"),
     []),
    ("module-prefix-misses", resource_policy(DB_RULE + "  module_prefixes: [other]\n"), []),
    ("dependencies-disabled",
     resource_policy(DB_RULE, "  enabled: false\n  require_yield_for_kinds: [db]\n"), []),
]


@pytest.mark.parametrize("policy, expected", [c[1:] for c in SECTION2], ids=[c[0] for c in SECTION2])
def test_resource_findings(tmp_path, policy, expected):
    report = analyze(tmp_path, RESOURCE_SOURCE, policy)
    if expected is None:
        # Both patterns match each of the four calls: two findings per call.
        assert [(c, q) for c, q, _ in found(report)] == [
            ("resource_scope", q) for q in
            ["app.api.make_in_endpoint"] * 2 + ["app.api.get_db"] * 2 + ["app.api.get_db_yield"] * 2 +
            ["app.api.Repo.connect"] * 2]
        assert {v["severity"] for v in report["violations"]} == {"High"}
    else:
        assert found(report) == expected
        scopes = {v["category"]: (v["scope"], v["severity"], v["suggestion"]) for v in report["violations"]}
        for category, scope in [("resource_scope", "endpoint"), ("inline_resource_in_endpoint", "endpoint"),
                                ("resource_missing_yield", "dependency")]:
            if category in scopes:
                assert scopes[category] == (scope, "Critical", None)


LIFESPAN_FILES = {
    "app/a.py": "def make():\n    create_engine('x')\n",
    "app/b.py": src("""
        def make():
            create_engine('x')

        @app.on_event("startup")
        async def start():
            pass
        """),
    "app/c.py": "def make():\n    create_engine('x')\n",
}


def lifespan_policy(kinds="[db]", enabled="true"):
    return (resource_policy("- kind: db\n  create_call_patterns: [{pattern: create_engine}]\n",
                            f"  enabled: {enabled}\n") +
            f"lifespan:\n  require_lifespan_for_kinds: {kinds}\n  ignore_modules: [app.c]\n")


def test_lifespan_coverage(tmp_path):
    report = analyze(tmp_path, LIFESPAN_FILES, lifespan_policy())
    assert found(report) == [(
        "missing_lifespan_for_resource", "app.a.make",
        "Module 'app.a' uses resource kind 'db' (first seen in 'app.a.make') but defines no FastAPI lifespan "
        "handlers (startup/shutdown)")]
    assert report["violations"][0]["file_path"] == "app/a.py"
    assert (report["violations"][0]["scope"], report["violations"][0]["severity"]) == ("lifespan", "High")
    assert sorted(report["lifespan_map"], key=lambda e: e["module"]) == [
        {"resource_kind": "db", "module": "app.a", "has_lifespan_handler": False,
         "first_usage": {"qualified_name": "app.a.make", "file_path": "app/a.py"}},
        {"resource_kind": "db", "module": "app.b", "has_lifespan_handler": True,
         "first_usage": {"qualified_name": "app.b.make", "file_path": "app/b.py"}},
    ]


@pytest.mark.parametrize("kinds, enabled, findings, entries", [
    ("[db, db]", "true", 2, 4),  # a kind listed twice is processed twice
    ("[cache]", "true", 0, 0),
    ("[db]", "false", 0, 0),  # without the resource section nothing is in use
])
def test_lifespan_coverage_variants(tmp_path, kinds, enabled, findings, entries):
    report = analyze(tmp_path, LIFESPAN_FILES, lifespan_policy(kinds, enabled))
    assert len(found(report, "missing_lifespan_for_resource")) == findings
    assert len(report["lifespan_map"]) == entries


# ---- sections 4 and 5: direct application routes and models ----

APP_ROUTES = {
    "app/main.py": src("""
        api = APIRouter()

        @app.get("/root")
        async def root():
            pass

        @api.get("/both")
        @app.get("/both2")
        async def both():
            pass

        @router.get("/r")
        async def on_router():
            pass
        """),
}


@pytest.mark.parametrize("policy, expected", [
    ("version: '1'\n", [("direct_app_route", "app.main.root",
                         "Endpoint 'app.main.root' uses direct app routes in module 'app.main' (prefer APIRouter "
                         "instances for scalable routing)")]),
    ("version: '1'\nrouters:\n  warn_on_direct_app_routes: true\n  allowed_direct_route_modules: [app.main]\n", []),
    ("version: '1'\nrouters: {}\n", []),
    ("version: '1'\nrouters:\n  enabled: false\n  warn_on_direct_app_routes: true\n", []),
])
def test_direct_app_routes(tmp_path, policy, expected):
    report = analyze(tmp_path, APP_ROUTES, policy)
    assert found(report, "direct_app_route") == expected
    for v in report["violations"]:
        assert v["suggestion"] == ("Move this endpoint to an APIRouter or explicitly allow this module in "
                                   "RouterRules.allowed_direct_route_modules")


MODELS = {
    "app/models.py": """
        from pydantic import BaseModel, validator

        class User(BaseModel):
            a: int
            b: int
            c: int

            @validator("a")
            def check_a(cls, v):
                return v

            @validator("b")
            def check_b(cls, v):
                return v

        class Plain:
            a: int
            b: int
            c: int
    """,
}


@pytest.mark.parametrize("thresholds, expected", [
    ("{max_fields_per_model: 2}", [("model_max_fields", "Pydantic model 'app.models.User' has 3 fields (max allowed: 2)")]),
    ("{max_fields_per_model: 3}", []),
    ("{max_validators_per_model: 1}",
     [("model_max_validators", "Pydantic model 'app.models.User' defines 2 validators (max allowed: 1)")]),
    ("{max_validators_per_model: 2, max_nested_model_depth: 0}", []),
    ("{max_fields_per_model: 0, max_validators_per_model: 0}",
     [("model_max_fields", "Pydantic model 'app.models.User' has 3 fields (max allowed: 0)"),
      ("model_max_validators", "Pydantic model 'app.models.User' defines 2 validators (max allowed: 0)")]),
])
def test_model_size(tmp_path, thresholds, expected):
    report = analyze(tmp_path, MODELS, f"version: '1'\nmodels:\n  thresholds: {thresholds}\n  allowlist: [User]\n")
    assert [(c, m) for c, _, m in found(report)] == expected
    assert all((v["scope"], v["severity"]) == ("dependency", "Medium") for v in report["violations"])


# ---- sections 6, 7 and 9: call patterns of endpoints and middleware, heavy work ----

CALLS = {
    "app/api.py": src("""
        @router.get("/a")
        async def a():
            requests.get("u")
            requests.get_json("u")
        """),
}


def pattern_policy(section, key, patterns):
    return f"version: '1'\n{section}:\n  {key}:\n" + textwrap.indent(textwrap.dedent(patterns), "    ")


SECTION6 = [
    ("exact", "- {pattern: requests.get, forbidden_scopes: [endpoint], category: http, suggestion: s}\n",
     [("http", "Endpoint 'app.api.a' calls 'requests.get' which matches a configured blocking_calls pattern")]),
    ("prefix", "- {pattern: requests.get, is_prefix_match: true, forbidden_scopes: [endpoint]}\n",
     [(None, "Endpoint 'app.api.a' calls 'requests.get' which matches a configured blocking_calls pattern"),
      (None, "Endpoint 'app.api.a' calls 'requests.get_json' which matches a configured blocking_calls pattern")]),
    ("no-scopes", "- {pattern: requests.get}\n", []),
    ("allowed-here", "- {pattern: requests.get, allowed_scopes: [endpoint]}\n", []),
    ("allowed-elsewhere", "- {pattern: requests.get, allowed_scopes: [middleware]}\n",
     [(None, "Endpoint 'app.api.a' calls 'requests.get' which matches a configured blocking_calls pattern")]),
]


@pytest.mark.parametrize("patterns, expected", [c[1:] for c in SECTION6], ids=[c[0] for c in SECTION6])
def test_endpoint_blocking_calls(tmp_path, patterns, expected):
    report = analyze(tmp_path, CALLS, pattern_policy("endpoints", "blocking_calls", patterns))
    assert [(c, m) for c, _, m in found(report)] == expected


def test_blocking_findings_come_in_pattern_order_before_cpu_bound_ones(tmp_path):
    policy = ("version: '1'\nendpoints:\n"
              "  blocking_calls:\n    - {pattern: requests.get, forbidden_scopes: [endpoint], category: b1,"
              " severity: Low, suggestion: go async}\n"
              "    - {pattern: requests., is_prefix_match: true, forbidden_scopes: [endpoint], category: b2}\n"
              "  cpu_bound_calls:\n    - {pattern: requests.get, forbidden_scopes: [endpoint], category: c1}\n")
    report = analyze(tmp_path, CALLS, policy)
    assert categories(report) == ["b1", "b2", "c1", "b2"]
    assert report["violations"][2]["message"] == (
        "Endpoint 'app.api.a' calls 'requests.get' which matches a configured cpu_bound_calls pattern")
    assert (report["violations"][0]["severity"], report["violations"][0]["suggestion"]) == ("Low", "go async")
    assert report["violations"][1]["suggestion"] is None


MIDDLEWARE = {
    "app/main.py": src("""
        from starlette.middleware.base import BaseHTTPMiddleware

        class Timing(BaseHTTPMiddleware, BaseHTTPMiddleware):
            async def dispatch(self, request, call_next):
                return await call_next(request)

        @app.middleware("http")
        async def first(request, call_next):
            time.sleep(1)
            return await call_next(request)

        @app.middleware("http")
        def second(request, call_next):
            return call_next(request)
        """),
}


@pytest.mark.parametrize("policy, expected", [
    ("version: '1'\nendpoints: {}\n", [("base_http_middleware", "app.main.Timing",
                                        "Class 'app.main.Timing' extends BaseHTTPMiddleware; prefer simpler "
                                        "function-based middleware or lighter wrappers for scalability")]),
    ("version: '1'\nmiddleware: {max_middleware_layers: 1}\n",
     [("max_middleware_layers", None, "Project defines 2 FastAPI middleware layers (max allowed: 1)")]),
    ("version: '1'\nmiddleware: {max_middleware_layers: 2}\n", []),
    ("version: '1'\nmiddleware:\n  blocking_calls: [{pattern: time.sleep, forbidden_scopes: [middleware]}]\n",
     [(None, "app.main.first", "Middleware 'app.main.first' calls 'time.sleep' which matches a configured "
                               "blocking_calls pattern")]),
    ("version: '1'\nmiddleware:\n  blocking_calls: [{pattern: time.sleep, forbidden_scopes: [endpoint]}]\n", []),
    ("version: '1'\nmiddleware:\n  enabled: false\n  warn_on_base_http_middleware: true\n  max_middleware_layers: 0\n",
     []),
])
def test_middleware_findings(tmp_path, policy, expected):
    report = analyze(tmp_path, MIDDLEWARE, policy)
    assert found(report) == expected
    assert all(v["scope"] == "middleware" for v in report["violations"])


HEAVY = {
    "app/api.py": src("""
        @router.post("/report")
        async def report():
            pandas.read_csv("big.csv")

        @router.post("/queued")
        async def queued():
            pandas.read_csv("big.csv")
            rq.enqueue(job)

        @router.get("/idle")
        async def idle():
            pass
        """),
}


@pytest.mark.parametrize("prefer, queues, findings, enqueued", [
    ("true", "[]", ["app.api.report", "app.api.queued"], [False, False]),
    ("true", "[{name: default, package: rq, enqueue_functions: [enqueue]}]", ["app.api.report"], [False, True]),
    ("true", "[{name: rq, package: other, enqueue_functions: [send]}]", ["app.api.report", "app.api.queued"],
     [False, False]),
    ("false", "[]", [], [False, False]),
])
def test_heavy_work_in_endpoints(tmp_path, prefer, queues, findings, enqueued):
    policy = ("version: '1'\nendpoints: {}\nbackground_tasks:\n"
              "  heavy_call_patterns: [{pattern: pandas., is_prefix_match: true, category: heavy, severity: Low}]\n"
              f"  prefer_job_queues_for_heavy_tasks: {prefer}\n  job_queues: {queues}\n")
    report = analyze(tmp_path, HEAVY, policy)
    assert [q for _, q, _ in found(report)] == findings
    for v in report["violations"]:
        assert (v["category"], v["scope"], v["severity"]) == ("heavy", "background_task", "Low")
        assert v["message"] == (f"Endpoint '{v['qualified_name']}' calls 'pandas.read_csv' which matches a "
                                "heavy_call_patterns entry but does not enqueue any configured job queue task")
    assert [(b["qualified_name"], b["heavy_call"], b["matched_pattern"], b["enqueued_via_job_queue"],
             b["is_inline_heavy_call"]) for b in report["background_insights"]] == [
        ("app.api.report", "pandas.read_csv", "pandas.", enqueued[0], not enqueued[0]),
        ("app.api.queued", "pandas.read_csv", "pandas.", enqueued[1], not enqueued[1])]


# ---- insights ----


def test_endpoint_statistics_off_leaves_the_other_insights(tmp_path):
    files = {
        "app/api.py": src("""
            @router.get("/a")
            def a():
                session.commit()
            """),
        "tests/test_api.py": "from app.api import a\n\ndef test_a():\n    a()\n",
    }
    report = analyze(tmp_path, files, "version: '1'\nendpoints:\n  enabled: false\n")
    assert report["stats"]["total_endpoints"] == report["stats"]["sync_endpoints"] == 0
    assert report["stats"]["modules_with_endpoints"] == 0
    assert [w["qualified_name"] for w in report["auth_wiring"]] == ["app.api.a"]
    assert len(report["side_effects"]) == len(report["test_links"]) == 1


def test_middleware_stack_is_sorted_and_always_built(tmp_path):
    files = {
        "b.py": src("""
            @app.middleware("http")
            async def late(request, call_next):
                time.sleep(1)

            @app.middleware("http")
            def early(request, call_next):
                pass
            """),
        "a.py": src("@router.middleware('http')\nasync def only(request, call_next):\n    pass\n"),
    }
    policy = ("version: '1'\nmiddleware:\n  enabled: false\n"
              "  blocking_calls: [{pattern: time., is_prefix_match: true, forbidden_scopes: [middleware]}]\n")
    report = analyze(tmp_path, files, policy)
    stack = report["middleware_stack"]
    assert [(m["file_path"], m["qualified_name"], m["router_name"], m["is_async"]) for m in stack] == [
        ("a.py", "a.only", "router", True), ("b.py", "b.late", "app", True), ("b.py", "b.early", "app", False)]
    assert stack[0]["blocking_calls"] == [] and stack[2]["blocking_calls"] == []
    assert stack[1]["blocking_calls"] == [
        {"callee": "time.sleep", "category": None, "pattern": "time.", "severity": "High"}]
    assert stack[1]["line_start"] < stack[2]["line_start"] <= stack[2]["line_end"]
    assert report["violations"] == []


def test_side_effects_are_direct_session_commits(tmp_path):
    report = analyze(tmp_path, {"app/api.py": src("""
        @router.post("/a")
        async def a():
            session.commit()
            db.session.commit()
            Session.commit()
            commit()
        """)})
    assert report["side_effects"] == [
        {"qualified_name": "app.api.a", "file_path": "app/api.py", "callee": callee, "category": "commit"}
        for callee in ("session.commit", "Session.commit")]


AUTH = {
    "app/deps.py": """
        from fastapi import Depends, Security
        from fastapi.security import OAuth2PasswordBearer

        oauth2_scheme = OAuth2PasswordBearer(tokenUrl="token")

        def verify_token():
            pass

        def get_user(token=Security(verify_token)):
            pass

        def get_current_user(token=Depends(oauth2_scheme)):
            pass

        def a_dep(x=Depends(b_dep)):
            pass

        def b_dep(y=Depends(a_dep)):
            pass

        def require_permission(user=Depends(get_user)):
            pass
    """,
    "app/api.py": src("""
        from app import deps
        from app.deps import a_dep, get_current_user, get_user, oauth2_scheme, require_permission

        @router.get("/1")
        async def via_dependency(user=Depends(get_user)):
            pass

        @router.get("/2")
        async def cyclic(x=Depends(a_dep)):
            pass

        @router.get("/3")
        async def repeated(u=Security(get_current_user), v=Security(get_current_user), t=Depends(oauth2_scheme)):
            pass

        @router.get("/4")
        async def calls_provider():
            OAuth2PasswordBearer(tokenUrl="t")
            raise fastapi.HTTPException(404)

        @router.get("/5")
        async def factory():
            HTTPExceptionFactory()

        @router.get("/6")
        async def permission(p=Security(require_permission)):
            pass

        @router.get("/7")
        async def decodes(token: str):
            jwt.decode(token)
            jwt.decode(token)
            check_permission(token)

        @router.get("/8")
        async def dotted(user=Depends(deps.get_user)):
            pass

        @router.get("/9")
        async def plain():
            app.exception_handler(ValueError)
        """),
}

AUTH_CASES = {
    # endpoint: (security dependencies, oauth2, jwt calls, permission dependencies, permission, http exception)
    "via_dependency": (["verify_token"], False, [], [], False, False),
    "cyclic": ([], False, [], [], False, False),
    "repeated": (["get_current_user", "oauth2_scheme"], True, [], [], False, False),
    "calls_provider": (["OAuth2PasswordBearer"], True, [], [], False, True),
    "factory": ([], False, [], [], False, False),
    "permission": (["require_permission", "verify_token"], False, [], ["require_permission", "verify_token"], True,
                   False),
    "decodes": ([], False, ["jwt.decode", "jwt.decode"], ["check_permission"], True,
                False),
    # Depends(deps.get_user) resolves through the module-qualified name.
    "dotted": (["verify_token"], False, [], [], False, False),
    "plain": ([], False, [], [], False, False),
}


def test_auth_wiring(tmp_path):
    report = analyze(tmp_path, AUTH)
    wiring = {w["qualified_name"].rsplit(".", 1)[1]: w for w in report["auth_wiring"]}
    assert list(wiring) == list(AUTH_CASES)
    for name, (security, oauth2, jwt, permission_deps, permission, http_exception) in AUTH_CASES.items():
        w = wiring[name]
        assert w["file_path"] == "app/api.py"
        assert w["security_dependencies"] == security, name
        assert w["security_dependency_count"] == len(security), name
        assert w["has_security_dependency"] == bool(security), name
        assert w["has_oauth2_provider"] == oauth2, name
        assert w["jwt_calls"] == jwt and w["has_jwt"] == bool(jwt), name
        assert w["permission_dependencies"] == permission_deps, name
        assert w["has_permission_checks"] == permission, name
        assert w["has_http_exception"] == http_exception, name
        assert w["has_custom_exception_handler"] == (name == "plain"), name


def test_a_jwt_dependency_name_sets_has_jwt(tmp_path):
    report = analyze(tmp_path, {"app/api.py": src("""
        @router.get("/a")
        async def a(claims=Depends(decode_jwt)):
            pass
        """)})
    [w] = report["auth_wiring"]
    assert w["has_jwt"] and w["jwt_calls"] == [] and w["security_dependencies"] == []


PATTERN_FILES = {
    "app/api.py": src("""
        @router.get("/a")
        async def a():
            requests.get("u")
            session.commit()
            os.getenv("X")
        """),
    "app/settings.py": """
        import os
        from pydantic_settings import BaseSettings

        class Settings(BaseSettings):
            url: str = "x"

            def redis(self):
                return os.getenv("REDIS")

            def region(self):
                return os.environ.get("REGION")

        def outside():
            return os.getenv("OUT")
    """,
    # A settings class that reads nothing gets no entry.
    "app/quiet.py": "class Quiet(BaseSettings):\n    url: str = 'y'\n",
}


def test_call_pattern_insights_with_the_builtin_policy(tmp_path):
    report = analyze(tmp_path, PATTERN_FILES, policy=None)
    assert [(s["callee"], s["pattern"], s["category"], s["severity"]) for s in report["external_calls"]] == [
        ("requests.get", "requests.", "external_http", "Medium"),
        ("session.commit", "session.commit", "db_commit", "High")]
    assert [(s["callee"], s["pattern"]) for s in report["db_queries"]] == [("session.commit", "session.commit")]
    # The environment patterns allow every scope: no endpoint call is recorded.
    assert report["env_links"] == []
    assert [(d["callee"], d["category"], d["severity"]) for d in report["db_patterns"]] == [
        ("session.commit", "db_commit", "High")]
    assert report["config_env_links"] == [{
        "settings_name": "app.settings.Settings", "file_path": "app/settings.py",
        "env_hits": [
            {"callee": "os.getenv", "pattern": "os.getenv", "category": "env_access", "severity": "Medium"},
            {"callee": "os.environ.get", "pattern": "os.environ.get", "category": "env_access", "severity": "Medium"},
        ]}]


@pytest.mark.parametrize("patterns, external", [
    ("[{pattern: requests.get, forbidden_scopes: [endpoint]}]", ["requests.get"]),
    ("[{pattern: requests.get, allowed_scopes: [endpoint]}]", []),
    ("[{pattern: requests., is_prefix_match: true, allowed_scopes: [lifespan], category: c}]", ["requests.get"]),
])
def test_external_calls_apply_the_scope_test(tmp_path, patterns, external):
    report = analyze(tmp_path, PATTERN_FILES, f"version: '1'\nexternal_calls: {patterns}\n")
    assert [s["callee"] for s in report["external_calls"]] == external
    assert report["db_queries"] == report["db_patterns"] == report["env_links"] == []


def test_db_patterns_match_by_containment(tmp_path):
    report = analyze(tmp_path, PATTERN_FILES, "version: '1'\ndb_query_calls: [{pattern: commit}]\n")
    assert report["db_queries"] == []  # an exact pattern: commit is not session.commit
    assert report["db_patterns"] == [{"qualified_name": "app.api.a", "file_path": "app/api.py",
                                      "callee": "session.commit", "category": "db_query", "severity": "High"}]


def test_env_links_and_settings_classes(tmp_path):
    report = analyze(tmp_path, PATTERN_FILES,
                     "version: '1'\nenv_call_patterns: [{pattern: os.getenv, forbidden_scopes: [endpoint]}]\n")
    assert [(s["qualified_name"], s["callee"], s["category"]) for s in report["env_links"]] == [
        ("app.api.a", "os.getenv", None)]
    [link] = report["config_env_links"]
    assert link["settings_name"] == "app.settings.Settings"
    assert link["env_hits"] == [{"callee": "os.getenv", "pattern": "os.getenv", "category": None, "severity": "High"}]


def test_test_links(tmp_path):
    files = {
        "app/users.py": src("""
            @router.get("/users")
            async def list_users():
                pass
            """),
        "tests/test_users.py": """
            import app.users
            from app.users import list_users

            def test_twice():
                list_users()
                list_users()

            def test_both_names_on_one_line():
                list_users(); app.users.list_users()
        """,
        "users_service.py": "from app.users import list_users\n\ndef serve():\n    list_users()\n",
        "checks/orders_test.py": "def check():\n    list_users()\n",
    }
    report = analyze(tmp_path, files)
    links = [(t["test_caller"], t["test_file"], t["call_line"]) for t in report["test_links"]]
    assert sorted(links) == [
        ("checks.orders_test.check", "checks/orders_test.py", 2),
        ("tests.test_users.test_both_names_on_one_line", "tests/test_users.py", 10),
        ("tests.test_users.test_twice", "tests/test_users.py", 6),
        ("tests.test_users.test_twice", "tests/test_users.py", 7),
    ]
    assert {(t["endpoint"], t["endpoint_file"]) for t in report["test_links"]} == {("app.users.list_users",
                                                                                    "app/users.py")}
