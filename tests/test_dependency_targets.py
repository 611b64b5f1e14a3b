"""Dependency targets named through their module (Depends(deps.get_db)) are
kept as dotted text, so a scan's dependency chains resolve them."""
import pytest

import qorra_native
from atlas_fixtures import project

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
