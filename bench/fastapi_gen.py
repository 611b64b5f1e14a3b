"""Writes a generated FastAPI service for the FastAPI analyses' benchmarks.

The service is source text only: nothing in it is imported or run, and
FastAPI need not be installed. Its shape follows real services: an
application module with middleware and lifespan handlers, a dependencies
module (database session with yield, current user through an OAuth2 scheme,
permission checks), a settings class that reads the environment, Pydantic
schemas, services with database and HTTP calls, router modules whose
endpoints mix async and sync handlers, Depends(deps.get_db) and
Security(...) parameters, and tests that call the endpoints.

By default 500 endpoints in 50 router modules (10 per module).

Usage: python bench/fastapi_gen.py OUT_DIR [--routers N] [--endpoints-per-router M]
As a module: write_service(Path, routers=50, endpoints_per_router=10) -> number of endpoints.
"""
import argparse
import textwrap
from pathlib import Path

HTTP_METHODS = ("get", "post", "put", "delete", "patch")


def _write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text).lstrip(), encoding="utf-8")


def _main_module(routers: int) -> str:
    imports = "\n".join(f"from app.api.routers import r{i:02d}" for i in range(routers))
    includes = "\n".join(f"app.include_router(r{i:02d}.router)" for i in range(routers))
    return f'''
import time

from fastapi import FastAPI
from starlette.middleware.base import BaseHTTPMiddleware

from app.db import engine
{imports}

app = FastAPI(title="generated")


class TimingMiddleware(BaseHTTPMiddleware):
    async def dispatch(self, request, call_next):
        started = time.perf_counter()
        response = await call_next(request)
        response.headers["x-elapsed"] = str(time.perf_counter() - started)
        return response


app.add_middleware(TimingMiddleware)


@app.middleware("http")
async def add_request_id(request, call_next):
    response = await call_next(request)
    response.headers["x-request-id"] = request.headers.get("x-request-id", "")
    return response


@app.on_event("startup")
async def open_pool():
    await engine.connect()


@app.on_event("shutdown")
async def close_pool():
    await engine.dispose()


@app.get("/health")
async def health():
    return {{"status": "ok"}}


{includes}
'''


DEPS = '''
from fastapi import Depends, HTTPException, Security
from fastapi.security import OAuth2PasswordBearer
from jose import jwt

from app.core.settings import settings
from app.db import SessionLocal

oauth2_scheme = OAuth2PasswordBearer(tokenUrl="/auth/token")


def get_db():
    session = SessionLocal()
    try:
        yield session
    finally:
        session.close()


async def get_current_user(token: str = Depends(oauth2_scheme), db=Depends(get_db)):
    try:
        payload = jwt.decode(token, settings.secret_key, algorithms=["HS256"])
    except Exception:
        raise HTTPException(status_code=401, detail="invalid token")
    return db.get("users", payload.get("sub"))


def require_permission(user=Security(get_current_user, scopes=["admin"])):
    if not user:
        raise HTTPException(status_code=403, detail="forbidden")
    return user
'''

DB = '''
from sqlalchemy import create_engine
from sqlalchemy.orm import sessionmaker

from app.core.settings import settings

engine = create_engine(settings.database_url, pool_pre_ping=True)
SessionLocal = sessionmaker(bind=engine)
'''

SETTINGS = '''
import os

from pydantic_settings import BaseSettings


class Settings(BaseSettings):
    database_url: str = "sqlite://"
    secret_key: str = "change-me"
    debug: bool = False

    def redis_url(self):
        return os.getenv("REDIS_URL", "redis://localhost")

    def region(self):
        return os.environ.get("REGION", "eu")


settings = Settings()
'''


def _schemas(routers: int) -> str:
    parts = ["from pydantic import BaseModel, field_validator\n"]
    for i in range(routers):
        parts.append(f'''

class Item{i:02d}(BaseModel):
    id: int
    name: str
    price: float
    tags: list[str] = []

    @field_validator("name")
    @classmethod
    def name_not_empty(cls, value):
        return value.strip()
''')
    return "".join(parts)


def _service(i: int) -> str:
    return f'''
import httpx
import requests

from app.db import SessionLocal


def load_items_{i:02d}(session, limit=50):
    return session.execute("SELECT * FROM items_{i:02d} LIMIT :n", {{"n": limit}}).all()


def save_item_{i:02d}(session, item):
    session.add(item)
    session.commit()
    return item


async def fetch_price_{i:02d}(sku):
    async with httpx.AsyncClient() as client:
        response = await client.get(f"https://prices.example/{{sku}}")
    return response.json()


def notify_{i:02d}(item_id):
    requests.post("https://hooks.example/items", json={{"id": item_id}}, timeout=5)


def rebuild_index_{i:02d}():
    session = SessionLocal()
    for row in session.execute("SELECT id FROM items_{i:02d}"):
        row.reindex()
    session.commit()
'''


def _router(i: int, endpoints: int) -> str:
    lines = [
        f'''
import requests
from fastapi import APIRouter, BackgroundTasks, Depends, HTTPException, Security

from app.api import deps
from app.schemas import Item{i:02d}
from app.services import svc{i:02d}

router = APIRouter(prefix="/r{i:02d}", tags=["r{i:02d}"])
''']
    for k in range(endpoints):
        method = HTTP_METHODS[k % len(HTTP_METHODS)]
        is_async = k % 3 != 0
        kw = "async def" if is_async else "def"
        path = f"/items{k}" if k % 2 else f"/items{k}/{{item_id}}"
        params = "item_id: int = 0, db=Depends(deps.get_db)"
        if k % 4 == 1:
            params += ", user=Security(deps.get_current_user)"
        if k % 5 == 2:
            params += ", admin=Depends(deps.require_permission)"
        if k % 6 == 3:
            params += ", background: BackgroundTasks = None"
        body = [f"    rows = svc{i:02d}.load_items_{i:02d}(db)"]
        if k % 2 == 0:
            body.append("    db.session.commit()")
        if k % 3 == 1:
            body.append(f"    price = await svc{i:02d}.fetch_price_{i:02d}(item_id)" if is_async
                        else f"    price = svc{i:02d}.fetch_price_{i:02d}(item_id)")
        if k % 4 == 2:
            body.append("    session.commit()")
        if k % 5 == 0:
            body.append(f"    svc{i:02d}.rebuild_index_{i:02d}()")
        if k % 7 == 0:
            body.append("    requests.get('https://stock.example', timeout=2)")
        body.append("    if not rows:")
        body.append("        raise HTTPException(status_code=404)")
        body.append(f"    return Item{i:02d}(id=item_id, name='n', price=1.0)")
        lines.append(
            f'''

@router.{method}("{path}", response_model=Item{i:02d})
{kw} endpoint_{i:02d}_{k:02d}({params}):
    """Endpoint {k} of router {i}."""
''' + "\n".join(body) + "\n")
    return "".join(lines)


def _test_module(i: int, endpoints: int) -> str:
    # Some endpoints are called through their module, some imported by name.
    calls = "\n".join(
        f"    r{i:02d}.endpoint_{i:02d}_{k:02d}(item_id=1, db=None)" for k in range(0, endpoints, 3))
    direct = [f"endpoint_{i:02d}_{k:02d}" for k in range(1, endpoints, 3)]
    direct_calls = "\n".join(f"    {name}(item_id=2, db=None)" for name in direct)
    return f'''
from app.api.routers import r{i:02d}
from app.api.routers.r{i:02d} import {", ".join(direct) or "router"}


def test_router_{i:02d}():
{calls}


def test_direct_{i:02d}():
{direct_calls or "    pass"}
'''


def write_service(out: Path, routers: int = 50, endpoints_per_router: int = 10) -> int:
    """Writes the service under `out`; returns its number of endpoints."""
    out = Path(out)
    _write(out / "app" / "__init__.py", "")
    _write(out / "app" / "main.py", _main_module(routers))
    _write(out / "app" / "db.py", DB)
    _write(out / "app" / "core" / "__init__.py", "")
    _write(out / "app" / "core" / "settings.py", SETTINGS)
    _write(out / "app" / "api" / "__init__.py", "")
    _write(out / "app" / "api" / "deps.py", DEPS)
    _write(out / "app" / "api" / "routers" / "__init__.py", "")
    _write(out / "app" / "schemas.py", _schemas(routers))
    _write(out / "app" / "services" / "__init__.py", "")
    for i in range(routers):
        _write(out / "app" / "services" / f"svc{i:02d}.py", _service(i))
        _write(out / "app" / "api" / "routers" / f"r{i:02d}.py", _router(i, endpoints_per_router))
        _write(out / "tests" / f"test_r{i:02d}.py", _test_module(i, endpoints_per_router))
    # The one endpoint declared on the application itself (/health).
    return routers * endpoints_per_router + 1


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path)
    parser.add_argument("--routers", type=int, default=50)
    parser.add_argument("--endpoints-per-router", type=int, default=10)
    args = parser.parse_args()
    n = write_service(args.out, args.routers, args.endpoints_per_router)
    print(f"wrote {n} endpoints in {args.routers} router modules to {args.out}")


if __name__ == "__main__":
    main()
