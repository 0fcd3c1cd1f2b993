"""The shape of CmdOpPricebar: its base, documentation, fields and methods."""

import asyncio
import dataclasses
import inspect
import sys
import warnings

import pytest

import tarnwick.cmds.quotes.pricebar as pricebar
from tarnwick.cmds.base import CmdOp, CmdOpMeta

C = pricebar.CmdOpPricebar

HELP = (
    "Fetch candlestick / OHLCV data via IBKR.\n"
    "\n"
    "    Modes:\n"
    "      pricebar <symbol> [period] [count] [adj]" + " " * 11 + "# Latest N candles\n"
    "      pricebar <symbol> <start> [end] [period] [adj]" + " " * 5 + "# History by date range\n"
    "      pricebar <symbol> intraday" + " " * 26 + "# Today's per-minute curve\n"
    "\n"
    "    Periods: 1m, 5m, 15m, 30m, 1h, day, week, month, year\n"
    "    Aliases: minute, hour, d, w, m, y, 1d, 1mo\n"
    "    Count:  number of bars (per-period default: 1m=120, 5m=78, day=250, etc.)\n"
    "    Adj:    adj (or forward) for split+dividend adjusted price (ADJUSTED_LAST)\n"
    "            omitted = TRADES (split-adjusted only)\n"
    "    Start / End: YYYY-MM-DD (end defaults to today)\n"
    "\n"
    "    Examples:\n"
    "      pricebar AAPL day 100\n"
    "      pricebar AAPL 5m 200 adj\n"
    "      pricebar AAPL 2025-01-01 day\n"
    "      pricebar AAPL 2025-01-01 2025-06-01 day\n"
    "      pricebar AAPL intraday\n"
    "    "
)

METHODS = ["argmap", "run", "_pricebar", "_history", "_intraday", "_yf_history", "_run_yfinance",
           "_pricebar_yfinance", "_history_yfinance", "_intraday_yfinance"]


def asyncio_marks_coroutine(f):
    # asyncio's own test is deprecated from 3.14 on; the host may still use it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return asyncio.iscoroutinefunction(f)


def test_made_by_the_hosts_metaclass_on_cmdop():
    assert type(C) is CmdOpMeta and C.__bases__ == (CmdOp,)
    assert C in CmdOpMeta.created
    assert (C.__name__, C.__qualname__, C.__module__) == (
        "CmdOpPricebar", "CmdOpPricebar", "tarnwick.cmds.quotes.pricebar")


def test_help_text():
    assert C.__doc__ == HELP
    assert len(HELP.split("\n")) == 21


def test_fields_are_declared_without_init_or_default():
    assert C.__annotations__ == {"symbol": "str", "rest": "list[str]"}
    fields = dataclasses.fields(C)
    assert [(f.name, f.type, f.init) for f in fields] == [
        ("symbol", "str", False), ("rest", "list[str]", False)]
    for f in fields:
        assert f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
    assert "symbol" not in vars(C) and "rest" not in vars(C)
    c = C()  # the host builds it without field arguments
    assert not hasattr(c, "symbol") and not hasattr(c, "rest")
    with pytest.raises(TypeError):
        C("AAPL")


def test_namespace_order():
    names = [n for n in vars(C) if n in METHODS or n in ("__module__", "__doc__",
                                                            "__annotations__", "requires_gateway")]
    assert names == ["__module__", "__doc__", "__annotations__", "requires_gateway"] + METHODS
    assert C.requires_gateway is False


@pytest.mark.parametrize(
    "name, coroutine, doc, annotations",
    [
        ("argmap", False, None, None),
        ("run", True, None, {"return": "dict"}),
        ("_pricebar", True, None, {"contract": "Contract", "rest": "list[str]", "return": "dict"}),
        ("_history", True, None, {"contract": "Contract", "rest": "list[str]", "return": "dict"}),
        ("_intraday", True, None, {"contract": "Contract", "return": "dict"}),
        ("_yf_history", True, None, None),
        ("_run_yfinance", True, "Dispatch pricebar query to yfinance based on arg pattern.",
         {"rest": "list[str]", "return": "dict"}),
        ("_pricebar_yfinance", True, "Candlestick data via yfinance (latest N bars).", None),
        ("_history_yfinance", True, "Historical data via yfinance (date range).", None),
        ("_intraday_yfinance", True, None, {"return": "dict"}),
    ],
)
def test_methods(name, coroutine, doc, annotations):
    f = vars(C)[name]
    assert (f.__name__, f.__qualname__, f.__module__) == (
        name, f"CmdOpPricebar.{name}", "tarnwick.cmds.quotes.pricebar")
    assert f.__doc__ == doc
    assert getattr(f, "__annotations__", None) == annotations
    assert asyncio_marks_coroutine(f) is coroutine
    assert asyncio_marks_coroutine(getattr(C(), name)) is coroutine
    if sys.version_info >= (3, 12):
        assert inspect.iscoroutinefunction(f) is coroutine


def test_run_makes_a_coroutine_named_after_the_method():
    c = C()
    for coro, name in [(c.run(), "run"), (c._run_yfinance([]), "_run_yfinance")]:
        assert (coro.__name__, coro.__qualname__) == (name, f"CmdOpPricebar.{name}")
        coro.close()


def test_argmap_builds_two_new_descriptors_from_the_current_darg(monkeypatch):
    c = C()
    first, second = c.argmap(), c.argmap()
    assert first is not second and type(first) is list
    symbol, rest = first
    assert (symbol.name, symbol.convert, rest.name, rest.convert) == ("symbol", str.upper, "*rest", None)

    calls = []
    monkeypatch.setattr(pricebar, "DArg", lambda *a, **k: calls.append((a, k)) or len(calls))
    assert c.argmap() == [1, 2]
    assert calls == [(("symbol",), {"convert": str.upper}), (("*rest",), {})]


def test_argmap_takes_only_the_object():
    with pytest.raises(TypeError):
        C().argmap(1)
