"""Request and response models."""
from pydantic import BaseModel, field_validator


class OrderIn(BaseModel):
    customer_id: int
    sku: str
    quantity: int
    unit_price: float
    currency: str
    coupon: str | None = None
    note: str | None = None

    @field_validator("sku")
    @classmethod
    def sku_upper(cls, value):
        return value.upper()

    @field_validator("quantity")
    @classmethod
    def positive(cls, value):
        if value <= 0:
            raise ValueError("quantity must be positive")
        return value


class OrderOut(BaseModel):
    id: int
    total: float
