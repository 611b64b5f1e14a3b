"""Dependency targets named through their module (Depends(deps.get_db)) are
kept as dotted text, so a scan's dependency chains resolve them."""
import pytest

import qorra_native
from atlas_fixtures import project, write_tree

DEPS = """
    from fastapi import Depends, Security

    def get_settings():
        pass

    def get_db(settings=Depends(get_settings)):
        yield settings

    def get_user(db=Depends(get_db)):
        pass
"""


@pytest.mark.parametrize("parameter, direct, chain, security", [
    ("db=Depends(deps.get_db)", ["deps.get_db"], ["deps.get_db", "get_settings"], []),
    ("user=Security(app.deps.get_user)", ["app.deps.get_user"], ["app.deps.get_user", "get_db", "get_settings"],
     ["app.deps.get_user"]),
    # Any other expression keeps its ast.dump text, which resolves to nothing.
    ("db=Depends(make().get_db)",
     ["Attribute(value=Call(func=Name(id='make', ctx=Load()), args=[], keywords=[]), attr='get_db', ctx=Load())"],
     ["Attribute(value=Call(func=Name(id='make', ctx=Load()), args=[], keywords=[]), attr='get_db', ctx=Load())"],
     []),
])
def test_dotted_dependency_targets_resolve(tmp_path, parameter, direct, chain, security):
    atlas, _ = project(tmp_path, {
        "app/__init__.py": "",
        "app/deps.py": DEPS,
        "app/api.py": f"""
            import app.deps
            from app import deps
            from fastapi import APIRouter, Depends, Security
            router = APIRouter()

            @router.get("/x")
            async def handler({parameter}):
                pass
        """,
    })
    atlas.scan()
    [endpoint] = atlas.search_by_feature(qorra_native.ArtifactKind.ENDPOINT)
    assert endpoint["direct_dependencies"] == direct
    assert endpoint["dependency_chain"] == chain
    assert endpoint["security_dependencies"] == security


# Two definitions end with the text deps.get_db: app.deps.get_db at a "."
# boundary, app.api.mydeps.get_db merely by its bytes (and nearer the
# endpoint's module). Each is guarded by a different raiser, so every result
# shows which one the text was taken to name.
NAMESAKES = {
    "app/__init__.py": "",
    "app/api/__init__.py": "",
    "app/deps.py": """
        from fastapi import HTTPException, Security

        def verify_token():
            raise HTTPException(status_code=401)

        def get_db(token=Security(verify_token)):
            yield token
    """,
    "app/api/mydeps.py": """
        from fastapi import HTTPException, Security

        def check_session():
            raise HTTPException(status_code=403)

        def get_db(session=Security(check_session)):
            yield session
    """,
    "app/api/items.py": """
        from fastapi import APIRouter, Depends
        from app import deps

        router = APIRouter()

        @router.get("/items")
        async def list_items(db=Depends(deps.get_db)):
            return []
    """,
}


def dependency_views(atlas):
    """What the scan's search results, the scaling report's auth wiring and the
    truth capsule say the endpoint depends on."""
    [endpoint] = [a for a in atlas.search("list_items") if a["kind"] == "endpoint"]
    [wiring] = atlas.analyze_fastapi_scaling()["auth_wiring"]
    capsule = atlas.fastapi_truth_capsule(handler_qualified_name="app.api.items.list_items")
    return {
        "chain": endpoint["dependency_chain"],
        "auth_tags": [t for t in endpoint["tags"] if t.startswith("auth_")],
        "wiring": wiring["security_dependencies"],
        "capsule": [i["span"]["symbol"] for i in capsule["groups"]["dependencies"]],
        "unresolved": [e["detail"] for e in capsule["unresolved"] if e["kind"] == "dependency_edge"],
    }


def named(module, raiser):
    return {
        "chain": ["deps.get_db", raiser],
        "auth_tags": ["auth_enforced", "auth_http_exception", f"auth_enforced_by:{raiser}"],
        "wiring": [raiser],
        "capsule": [f"{module}.get_db", f"{module}.{raiser}"],
        "unresolved": [],
    }


BOUNDARY = named("app.deps", "verify_token")
PLAIN_SUFFIX = named("app.api.mydeps", "check_session")


@pytest.mark.parametrize("files, expected", [
    pytest.param(NAMESAKES, BOUNDARY, id="dot-boundary-match-first"),
    pytest.param({k: v for k, v in NAMESAKES.items() if k != "app/deps.py"}, PLAIN_SUFFIX,
                 id="plain-suffix-fallback"),
])
def test_a_dotted_dependency_names_one_definition_everywhere(tmp_path, files, expected):
    atlas, _ = project(tmp_path, files)
    atlas.scan()
    assert dependency_views(atlas) == expected


def test_a_rescan_moves_a_kept_endpoint_to_the_new_boundary_match(tmp_path):
    # items.py is kept by the rescan; its chain and tags are still worked out again.
    atlas, root = project(tmp_path, {k: v for k, v in NAMESAKES.items() if k != "app/deps.py"})
    atlas.scan()
    assert dependency_views(atlas) == PLAIN_SUFFIX
    write_tree(root, {"app/deps.py": NAMESAKES["app/deps.py"]}, mtime=None)
    assert dependency_views(atlas) == BOUNDARY
