"""Stand-in for the host's helpers module, which commands star-import.

Only the names in `__all__` travel with a star import; the module-private
names below must not leak into a command module.
"""

from __future__ import annotations

import math

from ib_async import ContFuture, Contract, Future, Stock

__all__ = ["Future", "ContFuture", "Stock", "is_future_symbol", "fmt_price"]


def is_future_symbol(symbol: str) -> bool:
    """True for a futures symbol as the host writes it: a leading "/" (/ES)."""
    return isinstance(symbol, str) and symbol.startswith("/") and len(symbol) > 1


def fmt_price(value) -> str:
    """A price for display: two decimals, "-" for a missing or NaN value."""
    if value is None:
        return "-"
    value = float(value)
    return "-" if math.isnan(value) else f"{value:.2f}"


def _private_helper():  # never exported: star imports must not carry it
    return Contract
