"""The application object, its middleware and lifespan handlers."""
import time

from fastapi import FastAPI
from starlette.middleware.base import BaseHTTPMiddleware

from app.db import make_engine
from app.routers import orders, users

app = FastAPI(title="orders")


class TimingMiddleware(BaseHTTPMiddleware):
    async def dispatch(self, request, call_next):
        started = time.perf_counter()
        response = await call_next(request)
        response.headers["x-elapsed"] = f"{time.perf_counter() - started:.4f}"
        return response


app.add_middleware(TimingMiddleware)


@app.middleware("http")
async def throttle(request, call_next):
    time.sleep(0.01)
    return await call_next(request)


@app.middleware("http")
async def request_id(request, call_next):
    response = await call_next(request)
    response.headers["x-request-id"] = request.headers.get("x-request-id", "-")
    return response


@app.on_event("startup")
async def open_engine():
    app.state.engine = make_engine()


@app.get("/health")
def health():
    return {"status": "ok"}


app.include_router(orders.orders_router)
app.include_router(users.users_router)
