"""Calls the handlers directly (never run by qorra; only parsed)."""
from app.routers.orders import create_order, list_orders


def test_list_orders(db):
    rows = list_orders(db=db)
    assert rows is not None


def test_create_order(db, order):
    create_order(order, db=db, user=None)
