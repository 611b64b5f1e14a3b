from typing import List, Optional

from pydantic import BaseModel, Field, validator


class OrderLine(BaseModel):
    sku: str
    quantity: int = Field(gt=0)
    unit_price: float


class OrderCreate(BaseModel):
    """What a client sends to place an order."""

    lines: List[OrderLine]
    coupon: Optional[str] = None

    @validator("lines")
    def lines_not_empty(cls, value):
        if not value:
            raise ValueError("an order needs at least one line")
        return value


class OrderOut(BaseModel):
    id: int
    total: float
    status: str = "pending"
