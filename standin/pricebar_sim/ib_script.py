"""A real `ib_async.IB` whose historical-data request is scripted.

`ScriptedIB` takes a real, never connected `IB()` and replaces
`reqHistoricalDataAsync` on that instance only. Each call is checked against
the real method's signature (a wrong keyword is the same TypeError as on the
real client, raised by the call itself), recorded with its positional and
keyword arguments in the order they were passed, and answered with the next
queued answer:

- a list of `BarData` (or an empty list): returned as a `BarDataList`
  carrying the request's attributes, as the real client does;
- an exception (instance or class): raised from the await;
- `TIMEOUT`: what the real client does on time-out — a warning on the
  ib_async logger and an empty `BarDataList`, no exception;
- a callable: called with the `HistCall` record; its value is answered as
  above.

Each answer may wait first (`delay=` seconds, or an `asyncio.Event`). With
nothing queued, `generate=True` answers generated bars that fit the request
(the simulated gateway of `python -m tarnwick --simulate`); otherwise the
call is refused with AssertionError and kept in `unexpected`.
"""

from __future__ import annotations

import asyncio
import datetime as dt
import inspect
import logging
import math
import re
from collections import deque
from dataclasses import dataclass, field

from ib_async import IB, BarData, BarDataList

from . import bars as _bars
from .bars import EASTERN, calendar_bars, daily_bars, minute_bars, session_bars

__all__ = ["ScriptedIB", "HistCall", "TIMEOUT", "daily_bars", "minute_bars",
           "calendar_bars", "session_bars", "generated_answer"]

TIMEOUT = object()

_SIGNATURE = inspect.signature(IB.reqHistoricalDataAsync)


@dataclass
class HistCall:
    """One call of `reqHistoricalDataAsync`, as it was made."""

    args: tuple
    kwargs: list[tuple[str, object]]
    bound: dict = field(repr=False, default_factory=dict)

    @property
    def keywords(self) -> list[str]:
        """The keyword names in the order they were passed."""
        return [name for name, _ in self.kwargs]

    @property
    def contract(self):
        return self.bound["contract"]

    def __getitem__(self, name):
        """Any parameter by name, defaults filled in: call["durationStr"]."""
        return self.bound[name]


@dataclass
class _Answer:
    value: object
    delay: float | asyncio.Event | None = None


class ScriptedIB:
    """Scripts `reqHistoricalDataAsync` on a real `IB` instance."""

    def __init__(self, ib: IB | None = None, *, generate: bool = False):
        self.ib = ib if ib is not None else IB()
        self.generate = generate
        self.calls: list[HistCall] = []
        self.unexpected: list[HistCall] = []
        self._queue: deque[_Answer] = deque()
        self._next_req_id = 1
        self.install()

    # -- scripting -----------------------------------------------------------
    def push(self, answer, *, delay: float | asyncio.Event | None = None):
        """Queue one answer (see the module documentation); returns self."""
        self._queue.append(_Answer(answer, delay))
        return self

    def push_bars(self, bars, *, delay=None):
        return self.push(list(bars), delay=delay)

    def push_timeout(self, *, delay=None):
        return self.push(TIMEOUT, delay=delay)

    @property
    def pending(self) -> int:
        """Number of queued answers not yet used."""
        return len(self._queue)

    # -- the seam ------------------------------------------------------------
    def install(self):
        self.ib.reqHistoricalDataAsync = self._request

    def uninstall(self):
        self.ib.__dict__.pop("reqHistoricalDataAsync", None)

    def _request(self, *args, **kwargs):
        # Bind now, so that a wrong argument fails at the call like the real
        # coroutine function does, before any coroutine exists.
        bound = _SIGNATURE.bind(self.ib, *args, **kwargs)
        bound.apply_defaults()
        params = dict(bound.arguments)
        params.pop("self")
        call = HistCall(tuple(args), list(kwargs.items()), params)
        self.calls.append(call)
        return self._answer(call)

    async def _answer(self, call: HistCall):
        if self._queue:
            step = self._queue.popleft()
        elif self.generate:
            step = _Answer(generated_answer)
        else:
            self.unexpected.append(call)
            raise AssertionError(f"unscripted reqHistoricalDataAsync call: {call}")
        if isinstance(step.delay, asyncio.Event):
            await step.delay.wait()
        elif step.delay:
            await asyncio.sleep(step.delay)
        value = step.value
        if callable(value) and not isinstance(value, type):
            value = value(call)
        if isinstance(value, BaseException) or (
                isinstance(value, type) and issubclass(value, BaseException)):
            raise value
        if value is TIMEOUT:
            logging.getLogger("ib_async.ib").warning(
                f"reqHistoricalData: Timeout for {call.contract}")
            value = []
        return self._bar_list(call, value)

    def _bar_list(self, call: HistCall, value):
        if isinstance(value, BarDataList):
            return value
        out = BarDataList(value)
        out.reqId = self._next_req_id
        self._next_req_id += 1
        for name in ("contract", "endDateTime", "durationStr", "barSizeSetting",
                     "whatToShow", "useRTH", "formatDate", "keepUpToDate"):
            setattr(out, name, call[name])
        out.chartOptions = call["chartOptions"] or []
        return out


# -- generated answers for the simulated gateway -------------------------------

_DURATION = re.compile(r"^\s*(\d+)\s+([SDWMY])\s*$")
_DAYS_PER_UNIT = {"S": 1 / 86400, "D": 1, "W": 7, "M": 30, "Y": 365}


def _request_end(end) -> dt.datetime:
    """The request's end as an aware Eastern datetime."""
    if not end:
        return dt.datetime.now(EASTERN)
    if isinstance(end, dt.datetime):
        return end.astimezone(EASTERN) if end.tzinfo else end.replace(tzinfo=EASTERN)
    if isinstance(end, dt.date):
        return dt.datetime.combine(end, dt.time(23, 59, 59), tzinfo=EASTERN)
    text = str(end).strip()
    if text.endswith(" UTC"):
        stamp = dt.datetime.strptime(text[:-4], "%Y%m%d %H:%M:%S")
        return stamp.replace(tzinfo=dt.timezone.utc).astimezone(EASTERN)
    for fmt in ("%Y%m%d %H:%M:%S", "%Y%m%d-%H:%M:%S", "%Y%m%d"):
        try:
            return dt.datetime.strptime(text, fmt).replace(tzinfo=EASTERN)
        except ValueError:
            pass
    raise ValueError(f"simulated gateway cannot read endDateTime {end!r}")


def _duration_days(text: str) -> float:
    m = _DURATION.match(text or "")
    if not m:
        raise ValueError(f"simulated gateway cannot read durationStr {text!r}")
    return int(m.group(1)) * _DAYS_PER_UNIT[m.group(2)]


def generated_answer(call: HistCall) -> list[BarData]:
    """Bars that fit the request's end, duration and bar size."""
    symbol = getattr(call.contract, "symbol", "") or "SIM"
    end = _request_end(call["endDateTime"])
    days = _duration_days(call["durationStr"])
    size = call["barSizeSetting"]
    if size == "1 day":
        last = end.date()
        if not call["endDateTime"] and end.time() < _bars.SESSION_OPEN:
            last -= dt.timedelta(days=1)  # today's bar starts at the open
        first = end.date() - dt.timedelta(days=max(1, math.ceil(days)) - 1)
        n = sum(1 for i in range((last - first).days + 1)
                if (first + dt.timedelta(days=i)).weekday() < 5)
        return daily_bars(max(1, n), last, symbol)
    if size in _bars.CALENDAR_SIZES:
        per = {"1 week": 7, "1 month": 30.4}[size]
        n = max(1, math.ceil(days / per))
        return calendar_bars(n, end.date(), size, symbol)
    step = _bars.INTRADAY_SECONDS.get(size)
    if step is None:
        raise ValueError(f"simulated gateway does not know bar size {size!r}")
    sessions = max(1, math.ceil(days * 5 / 7)) if days >= 1 else 1
    out: list[BarData] = []
    day = end.date()
    found = 0
    while found < sessions:
        got = session_bars(day, day, step, until=end, symbol=symbol)
        if got:
            out[:0] = got
            found += 1
        day -= dt.timedelta(days=1)
    if days < 1:
        cutoff = end - dt.timedelta(days=days)
        out = [b for b in out if b.date >= cutoff] or out[-1:]
    return out
