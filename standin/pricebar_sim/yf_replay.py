"""The public-data service, replayed under the real yfinance library.

What is replaced, and why there:

- The HTTP transfer. yfinance sends every request (cookie, crumb, consent,
  chart, quote) through the `request` method of the one session object held
  by its `YfData` singleton; `get`/`post` of that session call `request`.
  `install()` sets `request` on that session instance only, so all of
  yfinance above it runs for real: `YfData._make_request` with its crumb
  handling and its retry on 4xx/5xx, the time-zone lookup, the rate-limit
  check, and `PriceHistory.history`, which builds the frame (index name,
  exchange zone, column order, dtypes, event columns, empty frame plus
  ERROR log on failure). Answers are real response objects of the session's
  own backend (curl_cffi, or requests where yfinance falls back to it).
- The library's persistent caches (time zone, cookie, ISIN): yfinance keeps
  them in SQLite files under the user's cache directory and consults the
  time-zone cache before any request, so a zone stored by an earlier run
  would bypass the replay and leak between tests. While installed they are
  in-memory stores that live as long as the replay; the library's
  process-wide in-memory caches (`YfData.cache_get`, the crumb, the
  time-zone fallback counter) are reset on install and restored after, and
  so is the process-wide proxy setting, which a download may assign.
- `TickerBase.history` is wrapped, not replaced: each call is recorded with
  its keyword arguments in order and the thread it ran on, then the real
  method runs.

Symbols: `add_symbol()` registers recorded frames (a frame or a downloaded
CSV with UTC-offset stamps, as under `data/`) or generated bars; coarser
intervals are aggregated from finer recorded ones; with `generate=True` any
unknown symbol answers generated bars (simulation). Unknown symbols answer
the service's 404 "No data found, symbol may be delisted".

Modes per symbol: `fail(symbol, status=500)` (an HTTP error status; 429 makes
yfinance raise its rate-limit error), `fail(symbol, exception=...)` (the
transfer itself raises, on the chart and quote requests of that symbol),
`raise_in_history(symbol, exc)` (the history call raises before any
request), `empty(symbol)` (the no-data answer), `wait(symbol, event=...,
seconds=...)` (the chart request blocks its worker thread first).
"""

from __future__ import annotations

import datetime as dt
import functools
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import parse_qsl, unquote, urlsplit

import pandas as pd

from . import yf_chart
from .yf_chart import SymbolData

DATA_DIR = Path(__file__).parent / "data"
PUBLIC_DATA = {  # the recorded downloads shipped with the simulation
    "CALM": ("CALM-1d-no-bad-divs.csv", "1d", "EQUITY"),
    "EA": ("EA-15m-no-bad-divs.csv", "15m", "EQUITY"),
    "EWG": ("EWG-1d-no-bad-divs.csv", "1d", "ETF"),
}
CRUMB = "replay-crumb"
WAIT_LIMIT = 30.0  # seconds a blocked download waits at most for its event

_active: YfReplay | None = None


@dataclass
class Download:
    """One call of `Ticker.history`, as made."""

    symbol: str
    args: tuple
    kwargs: list[tuple[str, object]]
    thread: int
    thread_name: str
    result: pd.DataFrame | None = None
    error: BaseException | None = None

    @property
    def keywords(self) -> list[str]:
        return [k for k, _ in self.kwargs]


@dataclass
class HttpRequest:
    method: str
    url: str
    params: dict
    thread: int
    proxies: object = None


@dataclass
class _Mode:
    status: int | None = None
    exception: BaseException | None = None
    history_error: BaseException | None = None
    empty: bool = False
    event: threading.Event | None = None
    seconds: float = 0.0


@dataclass
class _MemoryCache:
    """Stands in for one of yfinance's SQLite caches while replaying."""

    values: dict = field(default_factory=dict)

    def lookup(self, key):
        return self.values.get(key)

    def store(self, key, value):
        if value is None:
            self.values.pop(key, None)
        else:
            self.values[key] = value


class YfReplay:
    """Installs the replayed service under yfinance (see module docs)."""

    def __init__(self, *, generate: bool = False, now: dt.datetime | None = None):
        self.generate = generate
        self.now = now
        self.symbols: dict[str, SymbolData] = {}
        self.downloads: list[Download] = []
        self.requests: list[HttpRequest] = []
        self.unrouted: list[HttpRequest] = []
        self._modes: dict[str, _Mode] = {}
        self._lock = threading.Lock()
        self._saved: dict = {}

    # -- symbols and modes ----------------------------------------------------------
    def add_symbol(self, symbol: str, data=None, *, interval: str | None = None,
                   tz: str = "America/New_York", instrument_type: str | None = None,
                   currency: str = "USD", recent: bool = False):
        """Register recorded bars (frame or CSV path) or, with data=None,
        generated bars for `symbol`. Calling again adds another interval.

        `recent=True` moves recorded stamps forward by whole weeks (weekdays
        and wall-clock times kept) so that the last bar falls in the last
        seven days: old recordings then answer ranges counted back from now
        ("60d", "1y") as well as explicit dates."""
        symbol = symbol.upper()
        sym = self.symbols.get(symbol) or SymbolData(symbol, tz=tz, currency=currency)
        if data is None:
            sym.generated = True
        else:
            if isinstance(data, (str, Path)):
                interval = interval or yf_chart.interval_of_csv(data)
                frame = yf_chart.read_download_csv(data, tz)
            else:
                frame = data.copy()
                if frame.index.tz is None:
                    frame.index = frame.index.tz_localize(tz)
            if interval is None:
                raise ValueError("interval= is needed for a frame")
            if recent:
                frame = yf_chart.shift_weeks_to(frame, self.now or dt.datetime.now(dt.timezone.utc), tz)
            sym.frames[interval] = frame.sort_index()
            if instrument_type is None and "Capital Gains" in frame.columns:
                instrument_type = "ETF"
        sym.tz = tz
        sym.instrument_type = instrument_type or sym.instrument_type
        self.symbols[symbol] = sym
        self._changed()
        return sym

    def add_public_data(self, *, recent: bool = False):
        """Register the recorded downloads shipped in `data/` (CALM, EA, EWG)."""
        for symbol, (name, interval, kind) in PUBLIC_DATA.items():
            self.add_symbol(symbol, DATA_DIR / name, interval=interval, instrument_type=kind,
                            recent=recent)
        return self

    def fail(self, symbol: str, *, status: int | None = None,
             exception: BaseException | None = None):
        if (status is None) == (exception is None):
            raise ValueError("give exactly one of status= and exception=")
        self._mode(symbol).status, self._mode(symbol).exception = status, exception

    def raise_in_history(self, symbol: str, exc: BaseException):
        self._mode(symbol).history_error = exc

    def empty(self, symbol: str):
        self._mode(symbol).empty = True

    def wait(self, symbol: str, *, event: threading.Event | None = None, seconds: float = 0.0):
        mode = self._mode(symbol)
        mode.event, mode.seconds = event, seconds

    def reset(self, symbol: str):
        self._modes.pop(symbol.upper(), None)
        self._changed()

    def _mode(self, symbol: str) -> _Mode:
        self._changed()
        return self._modes.setdefault(symbol.upper(), _Mode())

    # -- installing -------------------------------------------------------------------
    def install(self):
        global _active
        if _active is not None:
            raise RuntimeError("a YfReplay is already installed")
        import yfinance.base as yf_base
        from yfinance import cache
        from yfinance.config import YfConfig
        from yfinance.data import YfData

        data = YfData()
        session = data._session
        self._saved = {
            "session": session,
            "history": yf_base.TickerBase.history,
            "tz_ctr": yf_base._tz_info_fetch_ctr,
            "yfdata": (data._crumb, data._cookie, data._cookie_strategy),
            "caches": (cache._TzCacheManager._tz_cache, cache._CookieCacheManager._Cookie_cache,
                       cache._ISINCacheManager._isin_cache),
            "proxy": (YfConfig.network.proxy, getattr(session, "proxies", None)),
        }
        cache._TzCacheManager._tz_cache = _MemoryCache()
        cache._CookieCacheManager._Cookie_cache = _MemoryCache()
        cache._ISINCacheManager._isin_cache = _MemoryCache()
        data._crumb, data._cookie, data._cookie_strategy = None, None, "basic"
        yf_base._tz_info_fetch_ctr = 0
        YfData.cache_get.cache_clear()
        session.request = self._transfer
        yf_base.TickerBase.history = self._wrap_history(yf_base.TickerBase.history)
        _active = self
        return self

    def uninstall(self):
        global _active
        if _active is not self:
            return
        import yfinance.base as yf_base
        from yfinance import cache
        from yfinance.config import YfConfig
        from yfinance.data import YfData

        for mode in self._modes.values():  # release blocked worker threads
            if mode.event is not None:
                mode.event.set()
        saved = self._saved
        saved["session"].__dict__.pop("request", None)
        yf_base.TickerBase.history = saved["history"]
        yf_base._tz_info_fetch_ctr = saved["tz_ctr"]
        data = YfData()
        data._crumb, data._cookie, data._cookie_strategy = saved["yfdata"]
        (cache._TzCacheManager._tz_cache, cache._CookieCacheManager._Cookie_cache,
         cache._ISINCacheManager._isin_cache) = saved["caches"]
        YfConfig.network.proxy, saved["session"].proxies = saved["proxy"]
        YfData.cache_get.cache_clear()
        _active = None

    def __enter__(self):
        return self.install()

    def __exit__(self, *exc):
        self.uninstall()

    def _changed(self):
        # yfinance keeps answers for past ranges in a process-wide LRU cache;
        # a changed script must not be answered from it.
        if _active is self:
            from yfinance.data import YfData
            YfData.cache_get.cache_clear()

    # -- the recorded history call -------------------------------------------------
    def _wrap_history(self, real):
        replay = self

        @functools.wraps(real)
        def history(ticker, *args, **kwargs):
            record = Download(ticker.ticker, args, list(kwargs.items()),
                              threading.get_ident(), threading.current_thread().name)
            replay.downloads.append(record)
            mode = replay._modes.get(ticker.ticker)
            try:
                if mode is not None and mode.history_error is not None:
                    raise mode.history_error
                record.result = real(ticker, *args, **kwargs)
            except BaseException as exc:
                record.error = exc
                raise
            return record.result

        return history

    # -- the transfer ------------------------------------------------------------------
    def _transfer(self, method, url, params=None, **kwargs):
        parts = urlsplit(url)
        query = dict(parse_qsl(parts.query))
        query.update(params or {})
        session = self._saved["session"]
        request = HttpRequest(method, url, query, threading.get_ident(),
                              getattr(session, "proxies", None))
        self.requests.append(request)
        host, path = parts.hostname or "", parts.path
        if host == "fc.yahoo.com":
            return _response(url, 200, b"")
        if path.endswith("/v1/test/getcrumb"):
            return _response(url, 200, CRUMB.encode(), "text/plain")
        if host.endswith("consent.yahoo.com") or host == "guce.yahoo.com":
            return _response(url, 200, b"<html><body></body></html>", "text/html")
        if path.startswith("/v8/finance/chart/"):
            return self._chart(url, unquote(path.rsplit("/", 1)[1]).upper(), query)
        if path.startswith("/v7/finance/quote"):
            symbol = str(query.get("symbols", "")).upper()
            self._network_failure(symbol)
            return _json_response(url, 200, yf_chart.quote_result(self._symbol(symbol)))
        self.unrouted.append(request)
        return _response(url, 404, b"Not Found", "text/plain")

    def _symbol(self, symbol: str) -> SymbolData | None:
        with self._lock:
            sym = self.symbols.get(symbol)
            if sym is None and self.generate and symbol:
                sym = self.symbols[symbol] = SymbolData(symbol, generated=True)
            return sym

    def _network_failure(self, symbol: str):
        mode = self._modes.get(symbol)
        if mode is not None and mode.exception is not None:
            raise mode.exception

    def _chart(self, url, symbol, query):
        mode = self._modes.get(symbol) or _Mode()
        if mode.event is not None:
            mode.event.wait(WAIT_LIMIT)
        if mode.seconds:
            time.sleep(mode.seconds)
        self._network_failure(symbol)
        if mode.status is not None:
            if mode.status == 429:
                return _response(url, 429, b"Too Many Requests", "text/plain")
            body = yf_chart.chart_error("Internal Server Error" if mode.status >= 500 else "Error",
                                        f"HTTP {mode.status} from replay")
            return _json_response(url, mode.status, body)
        sym = self._symbol(symbol)
        if sym is None:
            return _json_response(url, 404, yf_chart.NOT_FOUND)
        now = self.now or dt.datetime.now(dt.timezone.utc)
        interval = str(query.get("interval", "1d"))
        rows = None if mode.empty else yf_chart.rows_for(sym, interval, query, now)
        if rows is None:
            rows = yf_chart.empty_rows(sym)
        return _json_response(url, 200, yf_chart.chart_result(sym, interval, query, rows, now))


# -- response objects of the session's own backend ----------------------------------

def _response(url: str, status: int, body: bytes, content_type: str = "application/json"):
    from yfinance import _http

    if _http.HAS_CURL_CFFI:
        from curl_cffi.requests import Response
        from curl_cffi.requests.headers import Headers

        resp = Response()
        resp.headers = Headers({"Content-Type": f"{content_type};charset=utf-8"})
        resp.content = body
    else:
        from requests import Response

        resp = Response()
        resp.headers["Content-Type"] = f"{content_type};charset=utf-8"
        resp._content = body
        resp.encoding = "utf-8"
    resp.url = url
    resp.status_code = status
    resp.reason = {200: "OK", 404: "Not Found", 429: "Too Many Requests"}.get(status, "Error")
    if _http.HAS_CURL_CFFI:
        resp.ok = status < 400
    return resp


def _json_response(url: str, status: int, payload: dict):
    import json

    return _response(url, status, json.dumps(payload).encode())
