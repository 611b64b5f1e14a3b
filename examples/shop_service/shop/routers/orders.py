from fastapi import APIRouter, BackgroundTasks, Depends, Security

from ..deps import get_current_user, get_db, require_admin
from ..models.orders import OrderCreate, OrderOut
from ..services import pricing
from ..services.db import Session

router = APIRouter(prefix="/orders", tags=["orders"])


def send_receipt(order_id: int) -> None:
    """Pretend to e-mail a receipt."""
    print("receipt", order_id)


@router.post("/", response_model=OrderOut, status_code=201)
async def create_order(
    payload: OrderCreate,
    background: BackgroundTasks,
    db: Session = Depends(get_db),
    user=Security(get_current_user, scopes=["orders:write"]),
):
    """Place an order for the current user."""
    total = pricing.order_total(payload.lines, payload.coupon)
    db.add(payload)
    background.add_task(send_receipt, 1)
    return OrderOut(id=1, total=total)


@router.get("/{order_id}", response_model=OrderOut)
def get_order(order_id: int, db: Session = Depends(get_db), user=Depends(get_current_user)):
    return OrderOut(id=order_id, total=0.0)


@router.delete("/{order_id}", status_code=204)
def cancel_order(order_id: int, admin=Depends(require_admin)):
    return None
