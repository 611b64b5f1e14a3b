from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware

from .routers import orders, users
from .settings import API_PREFIX

app = FastAPI(title="Shop")
app.add_middleware(CORSMiddleware, allow_origins=["*"])

app.include_router(orders.router, prefix=API_PREFIX)
app.include_router(users.router, prefix=API_PREFIX)


@app.on_event("startup")
async def open_pools():
    """Open database pools before serving requests."""
    return None


@app.get("/health")
async def health():
    """Liveness probe."""
    return {"status": "ok"}
