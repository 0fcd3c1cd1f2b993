"""Chart-API answers built from recorded or generated bars.

The public service answers `GET /v8/finance/chart/<SYMBOL>` with
`{"chart": {"result": [{"meta", "timestamp", "events", "indicators"}],
"error": null}}`; yfinance turns that into the frame that `history()`
returns. This module builds those answers, doing on the server side what the
service does: choose the rows of the asked range (`range=` or
`period1=`/`period2=`), leave out extended hours unless `includePrePost`,
aggregate coarser intervals from finer recorded ones, and answer the
no-data and unknown-symbol cases with the service's own shapes.
"""

from __future__ import annotations

import datetime as dt
import math
from dataclasses import dataclass, field
from pathlib import Path
from zoneinfo import ZoneInfo

import pandas as pd
from dateutil.relativedelta import relativedelta

from . import bars as _bars

VALID_RANGES = ["1d", "5d", "1mo", "3mo", "6mo", "1y", "2y", "5y", "10y", "ytd", "max"]
PRICE_COLUMNS = ["Open", "High", "Low", "Close", "Adj Close"]
FUND_TYPES = ("ETF", "MUTUALFUND")
INTRADAY_MINUTES = {"1m": 1, "2m": 2, "5m": 5, "15m": 15, "30m": 30, "60m": 60,
                    "90m": 90, "1h": 60}
CALENDAR_INTERVALS = ("1d", "5d", "1wk", "1mo", "3mo")
# How far back generated data reaches: the service keeps intraday bars for
# about 60 days; daily history is capped to keep answers small.
GENERATED_INTRADAY_DAYS = 60
GENERATED_DAILY_YEARS = 30


@dataclass
class SymbolData:
    """What the replayed service knows about one symbol."""

    symbol: str
    tz: str = "America/New_York"
    instrument_type: str = "EQUITY"
    currency: str = "USD"
    frames: dict[str, pd.DataFrame] = field(default_factory=dict)
    generated: bool = False
    session: tuple[dt.time, dt.time] = (dt.time(9, 30), dt.time(16, 0))
    extended: tuple[dt.time, dt.time] = (dt.time(4, 0), dt.time(20, 0))

    @property
    def zone(self) -> ZoneInfo:
        return ZoneInfo(self.tz)


def read_download_csv(path: str | Path, tz: str) -> pd.DataFrame:
    """A downloaded CSV (UTC-offset stamps) as a frame indexed in `tz`."""
    frame = pd.read_csv(path, index_col=0)
    frame.index = pd.to_datetime(frame.index, utc=True).tz_convert(tz)
    frame.index.name = None
    return frame


def interval_of_csv(path: str | Path) -> str:
    """The interval named in a download's file name (EA-15m-...csv -> 15m)."""
    for part in Path(path).stem.split("-")[1:]:
        if part in INTRADAY_MINUTES or part in CALENDAR_INTERVALS:
            return part
    raise ValueError(f"cannot tell the interval of {path}; pass interval=")


def shift_weeks_to(frame: pd.DataFrame, now: dt.datetime, tz: str) -> pd.DataFrame:
    """`frame` moved forward by whole weeks so its last row is in the last 7 days."""
    if frame.empty:
        return frame
    last = frame.index[-1].tz_convert(tz)
    weeks = (now.astimezone(ZoneInfo(tz)).date() - last.date()).days // 7
    if weeks <= 0:
        return frame
    out = frame.copy()
    wall = out.index.tz_convert(tz).tz_localize(None) + pd.Timedelta(weeks=weeks)
    out.index = wall.tz_localize(tz, ambiguous=True, nonexistent="shift_forward")
    return out


# -- the asked window -----------------------------------------------------------

def _weekday_start(n: int, now_local: dt.datetime) -> dt.datetime:
    """Local midnight of the n-th most recent weekday up to today."""
    days = _bars.weekdays_back(n, now_local.date())
    return dt.datetime.combine(days[0], dt.time(), tzinfo=now_local.tzinfo)


def window(params: dict, now: dt.datetime, zone: ZoneInfo) -> tuple[dt.datetime, dt.datetime]:
    """[start, end) of a chart request, as aware datetimes."""
    if "period1" in params or "period2" in params:
        p1, p2 = params.get("period1"), params.get("period2")
        start = dt.datetime.fromtimestamp(int(p1), dt.timezone.utc) if p1 else \
            dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
        end = dt.datetime.fromtimestamp(int(p2), dt.timezone.utc) if p2 else now
        return start, end
    rng = str(params.get("range", "1mo"))
    local = now.astimezone(zone)
    if rng == "max":
        start = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    elif rng == "ytd":
        start = dt.datetime(local.year, 1, 1, tzinfo=zone)
    elif rng.endswith("wk"):
        start = local - relativedelta(weeks=int(rng[:-2]))
    elif rng.endswith("mo"):
        start = local - relativedelta(months=int(rng[:-2]))
    elif rng.endswith("y"):
        start = local - relativedelta(years=int(rng[:-1]))
    elif rng.endswith("d"):
        # a week of slack: weekends and holidays (see _last_sessions)
        start = _weekday_start(int(rng[:-1]), local) - dt.timedelta(days=7)
    else:
        raise ValueError(f"unknown range {rng!r}")
    return start, now + dt.timedelta(seconds=1)


# -- rows -------------------------------------------------------------------------

def empty_rows(sym: SymbolData) -> pd.DataFrame:
    cols = PRICE_COLUMNS + ["Volume", "Dividends", "Stock Splits"]
    if sym.instrument_type in FUND_TYPES:
        cols.append("Capital Gains")
    return pd.DataFrame(columns=cols, index=pd.DatetimeIndex([], tz=sym.tz), dtype=float)


def _rows_frame(sym: SymbolData, stamps, bar_list) -> pd.DataFrame:
    frame = empty_rows(sym)
    data = {
        "Open": [b.open for b in bar_list], "High": [b.high for b in bar_list],
        "Low": [b.low for b in bar_list], "Close": [b.close for b in bar_list],
        "Adj Close": [b.close for b in bar_list],
        "Volume": [int(b.volume) for b in bar_list],
    }
    out = pd.DataFrame(data, index=pd.DatetimeIndex(stamps))
    for col in frame.columns:
        if col not in out:
            out[col] = 0.0
    return out[list(frame.columns)]


def generate(sym: SymbolData, interval: str, start: dt.datetime, end: dt.datetime,
             now: dt.datetime) -> pd.DataFrame:
    """Bars for a generated symbol; prices agree with the simulated gateway."""
    zone = sym.zone
    end = min(end, now + dt.timedelta(seconds=1))
    if interval in INTRADAY_MINUTES:
        step = INTRADAY_MINUTES[interval] * 60
        start = max(start, now - dt.timedelta(days=GENERATED_INTRADAY_DAYS))
        open_, close = sym.session
        stamps, bar_list = [], []
        day = start.astimezone(zone).date()
        while day <= end.astimezone(zone).date():
            if day.weekday() < 5:
                t = dt.datetime.combine(day, open_, tzinfo=zone)
                stop = dt.datetime.combine(day, close, tzinfo=zone)
                while t < stop:
                    if start <= t < end:
                        stamps.append(t)
                        bar_list.append(_bars.bar_at(sym.symbol, t, t.timestamp() / 86400, step / 86400))
                    t += dt.timedelta(seconds=step)
            day += dt.timedelta(days=1)
        return _rows_frame(sym, stamps, bar_list)
    start = max(start, now - relativedelta(years=GENERATED_DAILY_YEARS))
    first, last = start.astimezone(zone).date(), end.astimezone(zone).date()
    open_at = dt.datetime.combine(now.astimezone(zone).date(), sym.session[0], tzinfo=zone)
    if now < open_at:  # today's row appears once the session opens
        last = min(last, now.astimezone(zone).date() - dt.timedelta(days=1))
    days = [first + dt.timedelta(days=i) for i in range((last - first).days + 1)]
    days = [d for d in days if d.weekday() < 5
            and start <= dt.datetime.combine(d, dt.time(), tzinfo=zone) < end]
    bar_list = _bars.daily_bars(len(days), days[-1], sym.symbol) if days else []
    stamps = [dt.datetime.combine(d, dt.time(), tzinfo=zone) for d in days]
    daily = _rows_frame(sym, stamps, bar_list)
    return daily if interval == "1d" else resample(daily, interval, sym)


def resample(frame: pd.DataFrame, interval: str, sym: SymbolData) -> pd.DataFrame:
    """Aggregate rows into a coarser interval, bins standing at their start."""
    if frame.empty:
        return frame
    local = frame.index.tz_convert(sym.tz)
    if interval in INTRADAY_MINUTES:
        minutes = INTRADAY_MINUTES[interval]
        open_min = sym.session[0].hour * 60 + sym.session[0].minute
        mins = local.hour * 60 + local.minute
        offset = (mins - open_min) // minutes * minutes + open_min
        keys = local.normalize() + pd.to_timedelta(offset, unit="m")
    elif interval == "1wk":
        keys = local.normalize() - pd.to_timedelta(local.day_of_week, unit="D")
    elif interval == "1mo":
        keys = local.normalize() - pd.to_timedelta(local.day - 1, unit="D")
    elif interval == "3mo":
        keys = pd.DatetimeIndex([pd.Timestamp(t.year, (t.month - 1) // 3 * 3 + 1, 1, tz=sym.tz)
                                 for t in local])
    elif interval == "5d":
        keys = local.normalize() - pd.to_timedelta(local.day_of_week, unit="D")
    else:
        raise ValueError(f"cannot aggregate into {interval!r}")
    agg = {"Open": "first", "High": "max", "Low": "min", "Close": "last",
           "Adj Close": "last", "Volume": "sum"}
    agg.update({c: "sum" for c in frame.columns if c not in agg})
    out = frame.groupby(keys).agg(agg)
    out.index = pd.DatetimeIndex(out.index).tz_convert(sym.tz)
    return out[list(frame.columns)]


def rows_for(sym: SymbolData, interval: str, params: dict, now: dt.datetime) -> pd.DataFrame | None:
    """The rows of a chart request, or None when nothing can serve the interval."""
    start, end = window(params, now, sym.zone)
    if interval in sym.frames:
        frame = sym.frames[interval]
    elif sym.generated:
        frame = generate(sym, interval, start, end, now)
    else:
        frame = _derived(sym, interval)
        if frame is None:
            return None
    frame = frame[(frame.index >= start) & (frame.index < end) & (frame.index <= now)]
    rng = str(params.get("range", ""))
    if rng.endswith("d") and "period1" not in params and not frame.empty:
        # "Nd" counts sessions: the last N trading days the service has, which
        # after a weekend or holiday reach back past the plain weekday count.
        frame = _last_sessions(sym, frame, int(rng[:-1]), now)
    if interval in INTRADAY_MINUTES and not _truthy(params.get("includePrePost")):
        local = frame.index.tz_convert(sym.tz)
        t = local.hour * 60 + local.minute
        o, c = sym.session
        frame = frame[(t >= o.hour * 60 + o.minute) & (t < c.hour * 60 + c.minute)]
    return frame


def _last_sessions(sym: SymbolData, frame: pd.DataFrame, n: int, now: dt.datetime) -> pd.DataFrame:
    dates = frame.index.tz_convert(sym.tz).date
    kept = sorted(set(dates))[-n:]
    return frame[[d in kept for d in dates]]


def _derived(sym: SymbolData, interval: str) -> pd.DataFrame | None:
    if interval in INTRADAY_MINUTES:
        want = INTRADAY_MINUTES[interval]
        finer = sorted((INTRADAY_MINUTES[k], k) for k in sym.frames
                       if k in INTRADAY_MINUTES and want % INTRADAY_MINUTES[k] == 0)
        return resample(sym.frames[finer[-1][1]], interval, sym) if finer else None
    if interval in CALENDAR_INTERVALS and "1d" in sym.frames:
        return resample(sym.frames["1d"], interval, sym)
    return None


def _truthy(value) -> bool:
    return value is True or str(value).lower() == "true"


# -- the JSON ---------------------------------------------------------------------

def _epoch(t) -> int:
    return int(pd.Timestamp(t).timestamp())


def _num(v):
    return None if v is None or (isinstance(v, float) and math.isnan(v)) else float(v)


def _period(zone: ZoneInfo, day: dt.date, start: dt.time, end: dt.time) -> dict:
    begin = dt.datetime.combine(day, start, tzinfo=zone)
    return {"timezone": begin.tzname(), "start": _epoch(begin),
            "end": _epoch(dt.datetime.combine(day, end, tzinfo=zone)),
            "gmtoffset": int(begin.utcoffset().total_seconds())}


def _meta(sym: SymbolData, interval: str, params: dict, rows: pd.DataFrame,
          now: dt.datetime) -> dict:
    zone = sym.zone
    local_now = now.astimezone(zone)
    today = local_now.date()
    o, c = sym.session
    pre, post = sym.extended
    meta = {
        "currency": sym.currency, "symbol": sym.symbol, "exchangeName": "NMS",
        "fullExchangeName": "NasdaqGS", "instrumentType": sym.instrument_type,
        "firstTradeDate": _epoch(rows.index[0]) if len(rows) else None,
        "regularMarketTime": _epoch(rows.index[-1]) if len(rows) else _epoch(now),
        "hasPrePostMarketData": True,
        "gmtoffset": int(local_now.utcoffset().total_seconds()),
        "timezone": local_now.tzname(), "exchangeTimezoneName": sym.tz,
        "regularMarketPrice": _num(rows["Close"].iloc[-1]) if len(rows) else None,
        "priceHint": 2,
        "currentTradingPeriod": {"pre": _period(zone, today, pre, o),
                                 "regular": _period(zone, today, o, c),
                                 "post": _period(zone, today, c, post)},
        "dataGranularity": interval,
        "range": str(params.get("range", "")),
        "validRanges": list(VALID_RANGES),
    }
    if interval in INTRADAY_MINUTES and len(rows):
        days = sorted(set(rows.index.tz_convert(zone).date))
        regular = [[_period(zone, d, o, c)] for d in days]
        if _truthy(params.get("includePrePost")):
            meta["tradingPeriods"] = {"pre": [[_period(zone, d, pre, o)] for d in days],
                                      "regular": regular,
                                      "post": [[_period(zone, d, c, post)] for d in days]}
        else:
            meta["tradingPeriods"] = regular
    return meta


def chart_result(sym: SymbolData, interval: str, params: dict, rows: pd.DataFrame,
                 now: dt.datetime) -> dict:
    """The chart answer for `rows` (no rows: the service's no-data shape)."""
    result: dict = {"meta": _meta(sym, interval, params, rows, now)}
    if rows.empty:
        result["indicators"] = {"quote": [{}], "adjclose": [{}]}
        return {"chart": {"result": [result], "error": None}}
    if interval in INTRADAY_MINUTES:
        stamps = [_epoch(t) for t in rows.index]
    else:  # the service stamps daily and longer bars at the session's open
        opens = dt.timedelta(hours=sym.session[0].hour, minutes=sym.session[0].minute)
        stamps = [_epoch(dt.datetime.combine(t.tz_convert(sym.tz).date(), dt.time(), tzinfo=sym.zone)
                         + opens) for t in rows.index]
    result["timestamp"] = stamps
    events: dict = {}
    for col, key in (("Dividends", "dividends"), ("Capital Gains", "capitalGains")):
        if col in rows:
            hits = {str(ts): {"amount": float(v), "date": ts}
                    for ts, v in zip(stamps, rows[col]) if v and not math.isnan(v)}
            if hits:
                events[key] = hits
    if "Stock Splits" in rows:
        hits = {str(ts): {"date": ts, "numerator": float(v), "denominator": 1.0,
                          "splitRatio": f"{v:g}:1"}
                for ts, v in zip(stamps, rows["Stock Splits"]) if v and not math.isnan(v)}
        if hits:
            events["splits"] = hits
    if events:
        result["events"] = events
    quote = {k.lower(): [_num(v) for v in rows[k]] for k in ("Open", "High", "Low", "Close")}
    quote["volume"] = [None if pd.isna(v) else int(v) for v in rows["Volume"]]
    result["indicators"] = {"quote": [{"open": quote["open"], "high": quote["high"],
                                       "low": quote["low"], "close": quote["close"],
                                       "volume": quote["volume"]}]}
    if interval not in INTRADAY_MINUTES:
        adj = rows["Adj Close"] if "Adj Close" in rows else rows["Close"]
        result["indicators"]["adjclose"] = [{"adjclose": [_num(v) for v in adj]}]
    return {"chart": {"result": [result], "error": None}}


def chart_error(code: str, description: str) -> dict:
    return {"chart": {"result": None, "error": {"code": code, "description": description}}}


NOT_FOUND = chart_error("Not Found", "No data found, symbol may be delisted")


def quote_result(sym: SymbolData | None) -> dict:
    """The v7 quote answer (the library's fallback for a symbol's time zone)."""
    results = [] if sym is None else [{"symbol": sym.symbol, "quoteType": sym.instrument_type,
                                       "currency": sym.currency,
                                       "exchangeTimezoneName": sym.tz}]
    return {"quoteResponse": {"result": results, "error": None}}
