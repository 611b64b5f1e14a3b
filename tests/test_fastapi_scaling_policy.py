"""Atlas.fastapi_scaling_policy: the built-in policy, policy files as a table of
valid documents (with the two regimes of defaults) and of invalid ones, and
the policy file's own failures (a directory, bad UTF-8, no permission)."""
import os
import textwrap

import pytest

import qorra_native
from atlas_fixtures import project

BUILTIN_EXTERNAL = [
    ("requests.", "Medium", "external_http", ["endpoint"],
     "Perform external HTTP work asynchronously or via background jobs where possible"),
    ("httpx.", "Medium", "external_http", ["endpoint"],
     "Ensure outbound HTTP calls are awaited and consider timeouts/retries"),
    ("session.commit", "High", "db_commit", ["endpoint"],
     "Prefer transactional dependencies and avoid committing directly in endpoints"),
    ("Session.commit", "High", "db_commit", ["endpoint"],
     "Prefer transactional dependencies and avoid committing directly in endpoints"),
    ("sessionmaker", "Medium", "db_pooling", [],
     "Ensure sessionmaker/engine are constructed once and reused via dependencies"),
    ("async_sessionmaker", "Medium", "db_pooling", [],
     "Ensure async_sessionmaker/engine are constructed once and reused via dependencies"),
    ("create_engine", "Medium", "db_engine", [], "Construct engines once at startup and reuse via dependency injection"),
    ("async_engine", "Medium", "db_engine", [],
     "Construct async engines once at startup and reuse via dependency injection"),
]
DB_QUERY_HINT = "Use async DB drivers or offload heavy queries to worker contexts"
BUILTIN_DB = [
    ("session.execute", "High", "db_query", ["endpoint"], DB_QUERY_HINT),
    ("Session.execute", "High", "db_query", ["endpoint"], DB_QUERY_HINT),
    *BUILTIN_EXTERNAL[2:],
    ("sqlalchemy.orm.sessionmaker", "Medium", "db_pooling", [], BUILTIN_EXTERNAL[4][4]),
    ("sqlalchemy.orm.async_sessionmaker", "Medium", "db_pooling", [], BUILTIN_EXTERNAL[5][4]),
    ("sqlalchemy.create_engine", "Medium", "db_engine", [], BUILTIN_EXTERNAL[6][4]),
    ("sqlalchemy.ext.asyncio.create_async_engine", "Medium", "db_engine", [], BUILTIN_EXTERNAL[7][4]),
]
BUILTIN_ENV = [
    ("os.getenv", "Medium", "env_access", [],
     "Centralize environment access in settings classes and avoid scattering os.getenv"),
    ("os.environ.get", "Medium", "env_access", [],
     "Centralize environment access in settings classes and avoid scattering os.environ lookups"),
]


def rows(rows_):
    return [
        {"allowed_scopes": [], "category": category, "forbidden_scopes": forbidden, "is_prefix_match": True,
         "pattern": pattern, "severity": severity, "suggestion": suggestion}
        for pattern, severity, category, forbidden, suggestion in rows_
    ]


def section_defaults():
    """The seven sections of a policy that leaves every section out."""
    return {
        "background_tasks": {"enabled": True, "heavy_call_patterns": [], "job_queues": [],
                             "prefer_job_queues_for_heavy_tasks": True},
        "dependencies": {"enabled": True, "forbid_inline_resources_in_endpoints": [], "require_yield_for_kinds": [],
                         "resources": []},
        "endpoints": {"blocking_calls": [], "cpu_bound_calls": [], "enabled": True, "sync_handler_severity": "Medium",
                      "thresholds": {"max_endpoints_per_module": None, "max_endpoints_per_router": None,
                                     "max_sync_endpoints": None},
                      "warn_on_sync_handlers": True},
        "lifespan": {"enabled": True, "ignore_modules": [], "require_lifespan_for_kinds": []},
        "middleware": {"base_http_middleware_severity": "Medium", "blocking_calls": [], "enabled": True,
                       "max_middleware_layers": None, "warn_on_base_http_middleware": True},
        "models": {"allowlist": [], "enabled": True,
                   "thresholds": {"max_fields_per_model": None, "max_nested_model_depth": None,
                                  "max_validators_per_model": None}},
        "routers": {"allowed_direct_route_modules": [], "direct_app_route_severity": "Medium", "enabled": True,
                    "thresholds": {"max_endpoints_per_module": None, "max_endpoints_per_router": None},
                    "warn_on_direct_app_routes": True},
    }


def policy_path(root):
    return os.path.join(root, ".qorra", "fastapi_scaling.yaml")


def write_policy(root, text):
    os.makedirs(os.path.join(root, ".qorra"), exist_ok=True)
    data = text if isinstance(text, bytes) else textwrap.dedent(text).encode("utf-8")
    with open(policy_path(root), "wb") as f:
        f.write(data)


def policy_of(tmp_path, text):
    atlas, root = project(tmp_path, {})
    write_policy(root, text)
    return atlas.fastapi_scaling_policy()


def assert_sorted_keys(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value)
        for item in value.values():
            assert_sorted_keys(item)
    elif isinstance(value, list):
        for item in value:
            assert_sorted_keys(item)


def test_builtin_policy_without_a_policy_file(tmp_path):
    atlas, root = project(tmp_path, {})
    policy = atlas.fastapi_scaling_policy()
    expected = {"version": "1.0", "enabled": True, **section_defaults(), "external_calls": rows(BUILTIN_EXTERNAL),
                "db_query_calls": rows(BUILTIN_DB), "env_call_patterns": rows(BUILTIN_ENV)}
    assert policy == expected
    assert list(policy) == ["background_tasks", "db_query_calls", "dependencies", "enabled", "endpoints",
                            "env_call_patterns", "external_calls", "lifespan", "middleware", "models", "routers",
                            "version"]
    assert_sorted_keys(policy)
    # Nothing is written, scanned or cached: the file is looked for on every call.
    assert not os.path.exists(policy_path(root))
    assert atlas.count() == 0
    write_policy(root, "version: '7'\n")
    assert atlas.fastapi_scaling_policy()["version"] == "7"


def only_version(version="2"):
    return {"version": version, "enabled": True, **section_defaults(), "external_calls": [], "db_query_calls": [],
            "env_call_patterns": []}


PATTERN_DEFAULTS = {"allowed_scopes": [], "category": None, "forbidden_scopes": [], "is_prefix_match": False,
                    "severity": "High", "suggestion": None}

VALID = [
    # (id, document, {dotted key: expected value})
    ("only-version", "version: '2'\n", {"": only_version()}),
    ("version-plain-number", "version: 1.0\n", {"version": "1.0"}),
    ("version-empty", "version:\n", {"version": ""}),
    ("version-null-text", "version: ~\n", {"version": "~"}),
    ("bom", "\ufeffversion: '3'\n", {"version": "3"}),
    # A present section reads its keys from the per-key defaults.
    ("endpoints-empty", "version: '1'\nendpoints:\n",
     {"endpoints.warn_on_sync_handlers": False, "endpoints.enabled": True,
      "endpoints.sync_handler_severity": "Medium"}),
    ("endpoints-empty-mapping", "version: '1'\nendpoints: {}\n", {"endpoints.warn_on_sync_handlers": False}),
    ("routers-empty", "version: '1'\nrouters: {}\n", {"routers.warn_on_direct_app_routes": False}),
    ("middleware-empty", "version: '1'\nmiddleware:\n", {"middleware.warn_on_base_http_middleware": False}),
    ("background-empty", "version: '1'\nbackground_tasks: {}\n",
     {"background_tasks.prefer_job_queues_for_heavy_tasks": False}),
    ("endpoints-absent", "version: '1'\nrouters: {}\n", {"endpoints.warn_on_sync_handlers": True}),
    ("threshold-tilde", "version: '1'\nendpoints:\n  thresholds:\n    max_sync_endpoints: ~\n",
     {"endpoints.thresholds.max_sync_endpoints": None}),
    ("threshold-null", "version: '1'\nendpoints:\n  thresholds:\n    max_sync_endpoints: null\n",
     {"endpoints.thresholds.max_sync_endpoints": None}),
    ("threshold-empty", "version: '1'\nendpoints:\n  thresholds:\n    max_sync_endpoints:\n",
     {"endpoints.thresholds.max_sync_endpoints": None}),
    ("threshold-zero", "version: '1'\nendpoints:\n  thresholds:\n    max_sync_endpoints: 0\n",
     {"endpoints.thresholds.max_sync_endpoints": 0}),
    ("threshold-huge", "version: '1'\nmiddleware:\n  max_middleware_layers: 18446744073709551615\n",
     {"middleware.max_middleware_layers": 18446744073709551615}),
    ("blocking-empty", "version: '1'\nendpoints:\n  blocking_calls:\n", {"endpoints.blocking_calls": []}),
    ("severity-high", "version: '1'\nendpoints:\n  sync_handler_severity: High\n",
     {"endpoints.sync_handler_severity": "High"}),
    ("pattern-defaults", "version: '1'\nexternal_calls:\n  - pattern: requests.get\n",
     {"external_calls": [{"pattern": "requests.get", **PATTERN_DEFAULTS}]}),
    ("pattern-full",
     """\
     version: '1'
     db_query_calls:
       - {pattern: '', is_prefix_match: true, severity: Low, category: q, suggestion: '',
          allowed_scopes: [endpoint, background_task], forbidden_scopes: [lifespan], owner: me}
     """,
     {"db_query_calls": [{"pattern": "", "is_prefix_match": True, "severity": "Low", "category": "q",
                          "suggestion": "", "allowed_scopes": ["endpoint", "background_task"],
                          "forbidden_scopes": ["lifespan"]}]}),
    ("pattern-category-null", "version: '1'\nenv_call_patterns:\n  - {pattern: x, category: null}\n",
     {"env_call_patterns": [{"pattern": "x", **PATTERN_DEFAULTS}]}),
    ("resource-kind-only", "version: '1'\ndependencies:\n  resources:\n    - kind: db\n",
     {"dependencies.resources": [{"kind": "db", "create_call_patterns": [], "module_prefixes": [],
                                  "allowed_scopes": [], "severity_outside_allowed": "High"}]}),
    ("job-queue", "version: '1'\nbackground_tasks:\n  job_queues:\n    - {name: q, package: rq}\n",
     {"background_tasks.job_queues": [{"name": "q", "package": "rq", "enqueue_functions": []}],
      "background_tasks.prefer_job_queues_for_heavy_tasks": False}),
    # Unlisted keys are skipped at every level, whatever their value, even twice.
    ("unlisted-keys", "version: '1'\nEnabled: false\nextra: [1, {a: b}]\nextra: 2\nmodels:\n  owner: x\n",
     {"enabled": True, "models.enabled": True}),
    ("duplicates-kept", "version: '1'\nlifespan:\n  ignore_modules: [a, a]\n", {"lifespan.ignore_modules": ["a", "a"]}),
    ("aliases", "version: &v '9'\nlifespan:\n  ignore_modules: [*v, *v]\n", {"lifespan.ignore_modules": ["9", "9"]}),
    ("disabled", "version: '1'\nenabled: False\n", {"enabled": False}),
    ("document-marker", "---\nversion: '1'\n", {"version": "1"}),
]


def lookup(policy, dotted):
    value = policy
    for part in filter(None, dotted.split(".")):
        value = value[part]
    return value


@pytest.mark.parametrize("document, expected", [c[1:] for c in VALID], ids=[c[0] for c in VALID])
def test_valid_policy_files(tmp_path, document, expected):
    policy = policy_of(tmp_path, document)
    for key, value in expected.items():
        assert lookup(policy, key) == value, key
    assert_sorted_keys(policy)


def test_a_policy_file_never_gets_the_builtin_patterns(tmp_path):
    policy = policy_of(tmp_path, "version: '1'\n")
    assert policy["external_calls"] == policy["db_query_calls"] == policy["env_call_patterns"] == []


ALIAS_BOMB = "version: '1'\nx: &a [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n" + "".join(
    f"x{i}: &a{i} [{', '.join([f'*a{i - 1}' if i > 1 else '*a'] * 10)}]\n" for i in range(1, 6))

INVALID = [
    # (id, document, fragment of the message)
    ("empty-file", "", "missing field `version`"),
    ("only-comments", "# nothing here\n\n", "missing field `version`"),
    ("only-marker", "---\n", "missing field `version`"),
    ("root-sequence", "- version\n", "struct FastapiScalingPolicy"),
    ("root-null", "~\n", "struct FastapiScalingPolicy"),
    ("root-quoted-empty", "''\n", "struct FastapiScalingPolicy"),
    ("section-null", "version: '1'\nendpoints: ~\n", "struct EndpointRules"),
    ("section-scalar", "version: '1'\nrouters: yes\n", "struct RouterRules"),
    ("section-sequence", "version: '1'\nmodels: []\n", "struct ModelRules"),
    ("thresholds-null", "version: '1'\nmodels:\n  thresholds: null\n", "struct ModelThresholds"),
    ("list-null", "version: '1'\nendpoints:\n  blocking_calls: null\n", "expected a sequence"),
    ("list-quoted-empty", "version: '1'\nexternal_calls: ''\n", "expected a sequence"),
    ("count-negative", "version: '1'\nendpoints:\n  thresholds:\n    max_sync_endpoints: -1\n", "-1"),
    ("count-fraction", "version: '1'\nmiddleware:\n  max_middleware_layers: 1.5\n", "1.5"),
    ("count-word", "version: '1'\nmiddleware:\n  max_middleware_layers: many\n", "many"),
    ("flag-word", "version: '1'\nenabled: yes\n", "expected a boolean"),
    ("flag-empty", "version: '1'\nenabled:\n", "expected a boolean"),
    ("severity-lower", "version: '1'\nendpoints:\n  sync_handler_severity: high\n", "unknown variant `high`"),
    ("severity-upper", "version: '1'\nrouters:\n  direct_app_route_severity: HIGH\n", "unknown variant `HIGH`"),
    ("severity-empty", "version: '1'\nrouters:\n  direct_app_route_severity:\n", "expected one of"),
    ("scope-capital", "version: '1'\nexternal_calls:\n  - {pattern: x, allowed_scopes: [Endpoint]}\n",
     "unknown variant `Endpoint`"),
    ("scope-dash", "version: '1'\nexternal_calls:\n  - {pattern: x, forbidden_scopes: [background-task]}\n",
     "`background_task`"),
    ("duplicate-root-key", "version: '1'\nenabled: true\nenabled: false\n", "duplicate field `enabled`"),
    ("duplicate-nested-key", "version: '1'\nlifespan:\n  enabled: true\n  enabled: true\n",
     "duplicate field `enabled`"),
    ("pattern-bare-text", "version: '1'\nexternal_calls:\n  - requests.get\n", "struct CallPattern"),
    ("pattern-missing", "version: '1'\nexternal_calls:\n  - {severity: Low}\n", "missing field `pattern`"),
    ("pattern-empty-element", "version: '1'\nexternal_calls:\n  -\n", "missing field `pattern`"),
    ("resource-without-kind", "version: '1'\ndependencies:\n  resources:\n    - module_prefixes: [app]\n",
     "missing field `kind`"),
    ("queue-without-name", "version: '1'\nbackground_tasks:\n  job_queues:\n    - {package: rq}\n",
     "missing field `name`"),
    ("queue-without-package", "version: '1'\nbackground_tasks:\n  job_queues:\n    - {name: q}\n",
     "missing field `package`"),
    ("queue-without-both", "version: '1'\nbackground_tasks:\n  job_queues:\n    - {enqueue_functions: []}\n",
     "missing field `name`"),
    ("key-not-scalar", "version: '1'\n? [a, b]\n: 1\n", "field identifier"),
    ("two-documents", "version: '1'\n---\nversion: '2'\n",
     "deserializing from YAML containing more than one document is not supported"),
    ("syntax-error", "version: [1\n", "while parsing a flow sequence at line 1 column 10"),
    ("alias-bomb", ALIAS_BOMB, "aliases expand to more than"),
    ("too-deep", "version: '1'\nx: " + "[" * 500 + "]" * 500 + "\n", "nesting deeper than"),
]


@pytest.mark.parametrize("document, fragment", [c[1:] for c in INVALID], ids=[c[0] for c in INVALID])
def test_invalid_policy_files(tmp_path, document, fragment):
    atlas, root = project(tmp_path, {})
    write_policy(root, document)
    with pytest.raises(ValueError) as err:
        atlas.fastapi_scaling_policy()
    message = str(err.value)
    assert message.startswith(f"Invalid argument: Analysis config error in '{policy_path(root)}': ")
    assert fragment in message


def test_a_mended_policy_file_is_read_at_the_next_call(tmp_path):
    atlas, root = project(tmp_path, {})
    write_policy(root, "version: '1'\n---\nversion: '2'\n")
    with pytest.raises(ValueError, match="more than one document"):
        atlas.fastapi_scaling_policy()
    write_policy(root, "version: '2'\n")
    assert atlas.fastapi_scaling_policy()["version"] == "2"


def test_a_directory_at_the_policy_path_is_an_error(tmp_path):
    atlas, root = project(tmp_path, {})
    os.makedirs(policy_path(root))
    with pytest.raises(ValueError, match=r"Is a directory \(os error 21\)"):
        atlas.fastapi_scaling_policy()


def test_a_policy_file_that_is_not_utf8_is_an_error(tmp_path):
    atlas, root = project(tmp_path, {})
    write_policy(root, b"version: '\xff'\n")
    with pytest.raises(ValueError, match="stream did not contain valid UTF-8"):
        atlas.fastapi_scaling_policy()


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
@pytest.mark.parametrize("locked", ["file", "directory"])
def test_a_policy_file_that_cannot_be_read_is_an_error_not_the_builtin_policy(tmp_path, locked):
    atlas, root = project(tmp_path, {})
    write_policy(root, "version: '5'\n")
    target = policy_path(root) if locked == "file" else os.path.join(root, ".qorra")
    os.chmod(target, 0)
    try:
        with pytest.raises(ValueError, match=r"Permission denied \(os error 13\)"):
            atlas.fastapi_scaling_policy()
    finally:
        os.chmod(target, 0o700)
    assert atlas.fastapi_scaling_policy()["version"] == "5"


def test_a_policy_path_that_cannot_be_examined_is_an_error(tmp_path):
    atlas, root = project(tmp_path, {})
    os.symlink("fastapi_scaling.yaml", policy_path(root))  # a loop of links
    with pytest.raises(ValueError, match=r"\(os error 40\)"):
        atlas.fastapi_scaling_policy()
    os.remove(policy_path(root))
    os.symlink("nowhere.yaml", policy_path(root))  # a link to nothing: no policy file
    assert atlas.fastapi_scaling_policy()["version"] == "1.0"


def test_policy_method_takes_no_arguments_and_a_shared_borrow(tmp_path):
    atlas, _ = project(tmp_path, {})
    with pytest.raises(TypeError):
        atlas.fastapi_scaling_policy(1)
    assert qorra_native.Atlas.fastapi_scaling_policy.__text_signature__ == "($self)"
    assert qorra_native.Atlas.analyze_fastapi_scaling.__text_signature__ == "($self)"
