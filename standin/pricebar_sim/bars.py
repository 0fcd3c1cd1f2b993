"""Deterministic bars shaped as an IBKR gateway sends them.

Prices are a smooth function of the bar's own time and the symbol, so the same
bar always has the same prices, whichever request produced it; nothing here is
random. Dates follow the gateway's conventions: `datetime.date` for daily and
longer bars, time-zone-aware datetimes for intraday bars; volume is a float.
"""

from __future__ import annotations

import datetime as dt
import math
import zlib
from zoneinfo import ZoneInfo

from ib_async import BarData

EASTERN = ZoneInfo("US/Eastern")
SESSION_OPEN = dt.time(9, 30)
SESSION_CLOSE = dt.time(16, 0)

#: Bar sizes the simulation understands, in seconds; 0 marks calendar bars.
INTRADAY_SECONDS = {
    "1 min": 60, "2 mins": 120, "3 mins": 180, "5 mins": 300, "10 mins": 600,
    "15 mins": 900, "20 mins": 1200, "30 mins": 1800, "1 hour": 3600,
    "2 hours": 7200, "4 hours": 14400,
}
CALENDAR_SIZES = ("1 day", "1 week", "1 month")


def base_price(symbol: str) -> float:
    """A stable price level per symbol, between 20 and 520."""
    return 20.0 + zlib.crc32(symbol.encode()) % 500


def _price(symbol: str, t_days: float) -> float:
    base = base_price(symbol)
    return round(base * (1.0 + 0.08 * math.sin(t_days / 23.0)
                         + 0.02 * math.sin(t_days * 1.7)), 4)


def bar_at(symbol: str, stamp, t_days: float, span_days: float) -> BarData:
    """One bar standing at `stamp`, covering `span_days` from `t_days`."""
    o = _price(symbol, t_days)
    c = _price(symbol, t_days + span_days)
    wiggle = abs(o - c) * 0.5 + base_price(symbol) * 0.001
    h, l = round(max(o, c) + wiggle, 4), round(min(o, c) - wiggle, 4)
    count = 50 + int(abs(math.sin(t_days * 3.3)) * 950)
    return BarData(date=stamp, open=o, high=h, low=l, close=c,
                   volume=float(count * 100), average=round((h + l + c) / 3, 4),
                   barCount=count)


def _day_number(d: dt.date) -> float:
    return float(d.toordinal() - dt.date(1970, 1, 1).toordinal())


def weekdays_back(n: int, end: dt.date) -> list[dt.date]:
    """The last `n` weekdays up to and including `end`, oldest first."""
    days: list[dt.date] = []
    d = end
    while len(days) < n:
        if d.weekday() < 5:
            days.append(d)
        d -= dt.timedelta(days=1)
    return days[::-1]


def daily_bars(n: int, end_date: dt.date, symbol: str = "SIM") -> list[BarData]:
    """`n` daily bars on the weekdays up to `end_date`, dated `datetime.date`."""
    return [bar_at(symbol, d, _day_number(d), 1.0)
            for d in weekdays_back(n, end_date)]


def calendar_bars(n: int, end_date: dt.date, bar_size: str,
                  symbol: str = "SIM") -> list[BarData]:
    """`n` daily, weekly (Mondays) or monthly (first days) bars up to `end_date`."""
    if bar_size == "1 day":
        return daily_bars(n, end_date, symbol)
    stamps: list[dt.date] = []
    if bar_size == "1 week":
        d = end_date - dt.timedelta(days=end_date.weekday())
        for _ in range(n):
            stamps.append(d)
            d -= dt.timedelta(weeks=1)
        span = 7.0
    elif bar_size == "1 month":
        y, m = end_date.year, end_date.month
        for _ in range(n):
            stamps.append(dt.date(y, m, 1))
            y, m = (y, m - 1) if m > 1 else (y - 1, 12)
        span = 30.0
    else:
        raise ValueError(f"not a calendar bar size: {bar_size!r}")
    return [bar_at(symbol, d, _day_number(d), span) for d in reversed(stamps)]


def minute_bars(n: int, start: dt.datetime, tz=EASTERN, *, step: int = 60,
                symbol: str = "SIM") -> list[BarData]:
    """`n` consecutive bars of `step` seconds from `start`, aware in `tz`.

    A naive `start` is read as wall-clock time in `tz`. Sessions are not
    skipped: this is a plain run of stamps (see `session_bars` for that).
    """
    tz = ZoneInfo(tz) if isinstance(tz, str) else tz
    start = start.replace(tzinfo=tz) if start.tzinfo is None else start.astimezone(tz)
    out = []
    for i in range(n):
        stamp = (start + dt.timedelta(seconds=i * step)).astimezone(tz)
        out.append(bar_at(symbol, stamp, stamp.timestamp() / 86400.0, step / 86400.0))
    return out


def session_bars(first_day: dt.date, last_day: dt.date, step: int,
                 until: dt.datetime | None = None, symbol: str = "SIM",
                 tz=EASTERN) -> list[BarData]:
    """Regular-hours bars of `step` seconds on every weekday in the range,
    stopping before `until` (aware) when given."""
    per_session = int((dt.datetime.combine(dt.date.min, SESSION_CLOSE)
                       - dt.datetime.combine(dt.date.min, SESSION_OPEN)).total_seconds() // step)
    out: list[BarData] = []
    d = first_day
    while d <= last_day:
        if d.weekday() < 5:
            start = dt.datetime.combine(d, SESSION_OPEN, tzinfo=tz)
            for bar in minute_bars(per_session, start, tz, step=step, symbol=symbol):
                if until is not None and bar.date >= until:
                    return out
                out.append(bar)
        d += dt.timedelta(days=1)
    return out
