"""Atlas.analyze_fastapi_router_topology: routers, prefixes, modules, includes
and endpoints of fixture FastAPI projects, read from their source files."""
import pytest

import qorra_native
from atlas_fixtures import lines_with, project, run_logged, write_tree


def router_module(var, prefix, *routes):
    """A module declaring one APIRouter `var` (prefix None: no prefix) with
    routes given as (method, path, handler name)."""
    arg = "" if prefix is None else f"prefix={prefix!r}"
    body = [f"from fastapi import APIRouter\n\n{var} = APIRouter({arg})\n"]
    for method, path, name in routes:
        body.append(f"\n@{var}.{method}({path!r})\ndef {name}():\n    return None\n")
    return "".join(body)


def app_module(*routes):
    body = ["from fastapi import FastAPI\n\napp = FastAPI()\n"]
    for method, path, name in routes:
        body.append(f"\n@app.{method}({path!r})\ndef {name}():\n    return None\n")
    return "".join(body)


def routers_by_name(topology):
    return {r["name"]: r for r in topology["routers"]}


def shape(topology):
    """{router name: (prefix, includes)} for the include tables."""
    return {r["name"]: (r["prefix"], r["includes"]) for r in topology["routers"]}


@pytest.mark.parametrize(
    "files, expected",
    [
        pytest.param(
            {
                "svc/api.py": router_module("api", "/api", ("get", "/ping", "ping")),
                "svc/users.py": router_module("users", "/api/users", ("get", "/", "list_users")),
            },
            {"api": ("/api", ["users"]), "users": ("/api/users", [])},
            id="nested-prefix-included-by-longest-enclosing",
        ),
        pytest.param(
            {
                "svc/api.py": router_module("api", "/api", ("get", "/ping", "ping")),
                "svc/v1.py": router_module("v1", "/api/v1", ("get", "/", "v1_root")),
                "svc/orders.py": router_module("orders", "/api/v1/orders", ("get", "/", "list_orders")),
            },
            {"api": ("/api", ["v1"]), "v1": ("/api/v1", ["orders"]), "orders": ("/api/v1/orders", [])},
            id="three-levels",
        ),
        pytest.param(
            {"svc/items.py": router_module("items", "/api/shop/items", ("get", "/", "list_items"))},
            {"api": ("/api/shop", ["items"]), "items": ("/api/shop/items", [])},
            id="implied-parent-router-created",
        ),
        pytest.param(
            {
                "svc/main.py": app_module(("get", "/", "root")),
                "svc/health.py": router_module("health", "/health", ("get", "/", "probe")),
            },
            {"app": (None, ["health"]), "health": ("/health", [])},
            id="single-piece-prefix-included-by-app",
        ),
        pytest.param(
            {"svc/health.py": router_module("health", "/health", ("get", "/", "probe"))},
            {"health": ("/health", [])},
            id="no-app-no-parent",
        ),
        pytest.param(
            {
                "svc/a.py": router_module("alpha", "/same", ("get", "/a", "a")),
                "svc/b.py": router_module("beta", "/same", ("get", "/b", "b")),
            },
            {"alpha": ("/same", ["beta"]), "beta": ("/same", ["alpha"])},
            id="two-routers-include-each-other",
        ),
        pytest.param(
            {"svc/users.py": router_module("users", "/users/admin", ("get", "/", "admins"))},
            {"users": ("/users/admin", ["users"])},
            id="router-includes-itself",
        ),
        pytest.param(
            {
                "svc/main.py": app_module(("get", "/", "root")),
                "svc/misc.py": router_module("misc", None, ("get", "/misc", "misc")),
            },
            {"app": (None, ["misc"]), "misc": (None, [])},
            id="no-prefix-included-by-app",
        ),
    ],
)
def test_include_tree(tmp_path, files, expected):
    atlas, _ = project(tmp_path, files)
    assert shape(atlas.analyze_fastapi_router_topology()) == expected


def test_exact_document_of_a_small_project(tmp_path):
    files = {
        "shop/main.py": app_module(("get", "/health", "health")),
        "shop/orders.py": """\
            from fastapi import APIRouter

            orders = APIRouter(prefix="/orders")


            @orders.get("/{order_id}")
            @orders.put("/{order_id}")
            @orders.get("/{order_id}")
            def order(order_id: int):
                return None


            @orders.post("/")
            async def create():
                return None
            """,
    }
    atlas, _ = project(tmp_path, files)
    health = {
        "file_path": "shop/main.py",
        "http_methods": ["get"],
        "qualified_name": "shop.main.health",
        "route_path": "/health",
        "router_prefix": None,
    }
    topology = atlas.analyze_fastapi_router_topology()
    assert topology == {
        "direct_app_routes": [health],
        "routers": [
            {
                "endpoints": [health],
                "includes": ["orders"],
                "is_app": True,
                "modules": ["shop.main"],
                "name": "app",
                "prefix": None,
            },
            {
                "endpoints": [
                    {
                        "file_path": "shop/orders.py",
                        "http_methods": ["post"],
                        "qualified_name": "shop.orders.create",
                        "route_path": "/",
                        "router_prefix": "/orders",
                    },
                    {
                        "file_path": "shop/orders.py",
                        "http_methods": ["get", "put"],
                        "qualified_name": "shop.orders.order",
                        "route_path": "/{order_id}",
                        "router_prefix": "/orders",
                    },
                ],
                "includes": [],
                "is_app": False,
                "modules": ["shop.orders"],
                "name": "orders",
                "prefix": "/orders",
            },
        ],
    }
    # Keys in byte order at every level.
    assert list(topology) == ["direct_app_routes", "routers"]
    assert list(topology["routers"][0]) == ["endpoints", "includes", "is_app", "modules", "name", "prefix"]
    assert list(topology["direct_app_routes"][0]) == [
        "file_path", "http_methods", "qualified_name", "route_path", "router_prefix"]


def test_project_without_endpoints(tmp_path):
    atlas, _ = project(tmp_path, {"lib/util.py": "def helper():\n    return 1\n"})
    assert atlas.analyze_fastapi_router_topology() == {"direct_app_routes": [], "routers": []}


def test_router_modules_prefix_order_and_unscoped(tmp_path):
    files = {
        # Three modules share the router variable name; the first prefix met
        # in walk order stays (a module without one sets none).
        "a/first.py": router_module("router", "/one", ("get", "/x", "x")),
        "b/second.py": router_module("router", "/two", ("get", "/y", "y")),
        "d/bare.py": router_module("router", None, ("get", "/w", "w")),
        # A route on an attribute chain names no router variable.
        "c/nested.py": """\
            from svc import routers

            @routers.items.get("/z")
            def z():
                return None
            """,
    }
    atlas, _ = project(tmp_path, files)
    routers = routers_by_name(atlas.analyze_fastapi_router_topology())
    assert sorted(routers) == ["router", "unscoped"]
    walk_order = atlas.glob_python_files("**/*.py", 100)
    first_prefixed = next(p for p in walk_order if p in ("a/first.py", "b/second.py"))
    assert routers["router"]["prefix"] == {"a/first.py": "/one", "b/second.py": "/two"}[first_prefixed]
    assert routers["router"]["modules"] == ["a.first", "b.second", "d.bare"]
    assert [(e["qualified_name"], e["router_prefix"]) for e in routers["router"]["endpoints"]] == [
        ("a.first.x", "/one"), ("b.second.y", "/two"), ("d.bare.w", None)]
    unscoped = routers["unscoped"]
    assert unscoped["is_app"] is False and unscoped["prefix"] is None
    assert [e["qualified_name"] for e in unscoped["endpoints"]] == ["c.nested.z"]
    assert unscoped["endpoints"][0]["http_methods"] == ["get"]


def test_method_endpoints_carry_their_class(tmp_path):
    files = {
        "svc/views.py": """\
            from fastapi import APIRouter

            router = APIRouter(prefix="/v")


            class Views:
                @router.get("/a")
                def show(self):
                    return None
            """,
    }
    atlas, _ = project(tmp_path, files)
    routers = routers_by_name(atlas.analyze_fastapi_router_topology())
    assert [e["qualified_name"] for e in routers["router"]["endpoints"]] == ["svc.views.Views.show"]


def test_unparsable_and_denied_files_are_left_out(tmp_path):
    files = {
        "svc/ok.py": router_module("ok", "/ok", ("get", "/", "fine")),
        "svc/broken.py": router_module("broken", "/broken", ("get", "/", "lost")) + "\ndef (:\n",
        "svc/secret_keys.py": router_module("hidden", "/hidden", ("get", "/", "hidden")),
    }
    root = tmp_path / "proj"
    root.mkdir()
    write_tree(root, files)
    (root / ".qorra").mkdir()
    (root / ".qorra" / "config.toml").write_text('[security]\ndenied_file_patterns = ["*secret*"]\n')
    proc, lines = run_logged(
        f"""
        a = qorra_native.Atlas({str(root)!r})
        print(sorted(r["name"] for r in a.analyze_fastapi_router_topology()["routers"]))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['ok']"
    assert lines_with(lines, "DEBUG", "Skipping file denied by security configuration during router topology analysis",
                      "secret_keys.py")
    assert lines_with(lines, "WARN", "Failed to parse file during FastAPI router topology analysis", "broken.py")


def test_topology_runs_the_staleness_gate_and_takes_no_arguments(tmp_path):
    atlas, _ = project(tmp_path, {"svc/main.py": app_module(("get", "/", "root"))})
    assert atlas.count() == 0
    atlas.analyze_fastapi_router_topology()
    assert atlas.count() > 0  # the never-scanned index was scanned first
    with pytest.raises(TypeError):
        atlas.analyze_fastapi_router_topology(1)
    assert qorra_native.Atlas.analyze_fastapi_router_topology.__text_signature__ == "($self)"


def test_a_failure_is_logged_in_the_topology_span_and_raised(tmp_path):
    root = write_tree(tmp_path / "proj", {"svc/main.py": app_module(("get", "/", "root"))})
    proc, lines = run_logged(
        f"""
        import os, sqlite3
        a = qorra_native.Atlas({root!r})
        a.scan()
        other = sqlite3.connect(os.path.join({root!r}, ".qorra", "atlas.sqlite"), isolation_level=None)
        other.execute("DROP TABLE artifacts")  # the gate's first read now fails
        other.close()
        try:
            a.analyze_fastapi_router_topology()
        except RuntimeError as e:
            print(e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    message = proc.stdout.strip()
    assert message.startswith("Database error: ") and message.endswith("no such table: artifacts")
    [error] = lines_with(lines, " ERROR ")
    assert " ERROR analyze_fastapi_router_topology: qorra_atlas: error=Database error in " in error
    assert error.endswith("no such table: artifacts")
