from ..settings import DEFAULT_CURRENCY


def line_total(quantity, unit_price):
    return quantity * unit_price


def calculate_tax(amount, rate=0.2):
    """Tax due on an amount, rounded to cents."""
    return round(amount * rate, 2)


def order_total(lines, coupon=None):
    subtotal = sum(line_total(line.quantity, line.unit_price) for line in lines)
    if coupon:
        subtotal = apply_coupon(subtotal, coupon)
    return subtotal + calculate_tax(subtotal)


def apply_coupon(amount, coupon):
    return amount * 0.9 if coupon == "TEN" else amount


def format_price(amount):
    return f"{amount:.2f} {DEFAULT_CURRENCY}"
