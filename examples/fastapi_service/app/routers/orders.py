"""Order endpoints."""
import os

import pandas
import requests
from fastapi import APIRouter, Depends
from rq import Queue

from app import deps
from app.db import make_engine
from app.schemas import OrderIn, OrderOut

orders_router = APIRouter(prefix="/orders", tags=["orders"])
queue = Queue()


@orders_router.get("/", response_model=list[OrderOut])
async def list_orders(db=Depends(deps.get_db)):
    rows = db.execute("SELECT id, total FROM orders")
    return rows.all()


@orders_router.post("/", response_model=OrderOut)
def create_order(order: OrderIn, db=Depends(deps.get_db), user=Depends(deps.get_current_user)):
    session = db
    session.add(order)
    session.commit()
    requests.post("https://billing.example/charge", json={"sku": order.sku}, timeout=5)
    return order


@orders_router.get("/report")
async def sales_report():
    engine = make_engine()
    limit = int(os.getenv("REPORT_LIMIT", "1000"))
    frame = pandas.read_sql(f"SELECT * FROM orders LIMIT {limit}", engine)
    return frame.describe().to_dict()


@orders_router.post("/export")
async def export_orders(user=Depends(deps.require_admin)):
    rows = pandas.read_csv("orders.csv", usecols=["id"])
    queue.enqueue(write_export, rows)
    return {"queued": len(rows)}
