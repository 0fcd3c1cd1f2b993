"""Signatures of every function and method of both modules, as their Python
definitions would have them, seen through inspect and help()."""

import inspect
import pydoc
import sys

import pytest

import tarnwick.cmds.quotes.pricebar as pricebar
import tarnwick.gateway.pricebar_cache as pbc

Cache = pbc.PricebarCache
Cmd = pricebar.CmdOpPricebar
# help() marks coroutine functions where inspect can tell them (3.12 on)
ASYNC = "async " if sys.version_info >= (3, 12) else ""

# (what, the object, its signature)
SIGNATURES = [
    ("PricebarCache", Cache, "(data_dir=None)"),
    ("PricebarCache.__init__", Cache.__init__, "(self, data_dir=None)"),
    ("PricebarCache.count_key", Cache.count_key, "(symbol, period, adjust, count)"),
    ("PricebarCache.intraday_key", Cache.intraday_key, "(symbol)"),
    ("PricebarCache.range_key", Cache.range_key, "(symbol, period, adjust, start, end)"),
    ("PricebarCache.get", Cache.get, "(self, key)"),
    ("PricebarCache._is_stale", Cache._is_stale, "(entry, key)"),
    ("PricebarCache.set", Cache.set, "(self, key, bars)"),
    ("PricebarCache.try_larger_count", Cache.try_larger_count,
     "(self, symbol, period, adjust, count)"),
    ("PricebarCache.invalidate", Cache.invalidate, "(self, symbol)"),
    ("bound get", Cache.__new__(Cache).get, "(key)"),
    ("bound invalidate", Cache.__new__(Cache).invalidate, "(symbol)"),
    ("static count_key on an object", Cache.__new__(Cache).count_key,
     "(symbol, period, adjust, count)"),
    ("_get_cache", pricebar._get_cache, "()"),
    ("_is_date", pricebar._is_date, "(s)"),
    ("_is_period", pricebar._is_period, "(s)"),
    ("_parse_date", pricebar._parse_date, "(s)"),
    ("_calc_duration", pricebar._calc_duration, "(back_days)"),
    ("_strip_tz", pricebar._strip_tz, "(df)"),
    ("_normalize_yfinance_df", pricebar._normalize_yfinance_df, "(hist)"),
    ("CmdOpPricebar.argmap", Cmd.argmap, "(self)"),
    ("CmdOpPricebar.run", Cmd.run, "(self) -> 'dict'"),
    ("CmdOpPricebar._pricebar", Cmd._pricebar,
     "(self, contract: 'Contract', rest: 'list[str]') -> 'dict'"),
    ("CmdOpPricebar._history", Cmd._history,
     "(self, contract: 'Contract', rest: 'list[str]') -> 'dict'"),
    ("CmdOpPricebar._intraday", Cmd._intraday, "(self, contract: 'Contract') -> 'dict'"),
    ("CmdOpPricebar._yf_history", Cmd._yf_history, "(self, **kwargs)"),
    ("CmdOpPricebar._run_yfinance", Cmd._run_yfinance, "(self, rest: 'list[str]') -> 'dict'"),
    ("CmdOpPricebar._pricebar_yfinance", Cmd._pricebar_yfinance, "(self, rest)"),
    ("CmdOpPricebar._history_yfinance", Cmd._history_yfinance, "(self, rest)"),
    ("CmdOpPricebar._intraday_yfinance", Cmd._intraday_yfinance, "(self) -> 'dict'"),
    ("bound run", Cmd().run, "() -> 'dict'"),
    ("bound _pricebar", Cmd()._pricebar, "(contract: 'Contract', rest: 'list[str]') -> 'dict'"),
    ("bound _yf_history", Cmd()._yf_history, "(**kwargs)"),
]


@pytest.mark.parametrize("what, obj, expected", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature(what, obj, expected):
    assert str(inspect.signature(obj)) == expected


def ours(value):
    """A function of the modules (each module has its own copy of the type)."""
    value = getattr(value, "__func__", value)  # a staticmethod's function
    return (type(value).__module__, type(value).__qualname__) == ("pricebar_core", "function")


def test_table_covers_every_function_and_method():
    listed = {obj for _, obj, _ in SIGNATURES if not inspect.ismethod(obj)}
    functions = [v for v in vars(pricebar).values() if ours(v)]
    members = [getattr(cls, n) for cls in (Cache, Cmd) for n, v in vars(cls).items() if ours(v)]
    assert len(functions) == 7 and len(members) == 19
    assert all(f in listed for f in functions + members)


def test_text_signature_is_the_parameter_list():
    assert Cache.get.__text_signature__ == "(self, key)"
    assert Cache.__init__.__text_signature__ == "(self, data_dir=None)"
    assert Cmd._yf_history.__text_signature__ == "(self, **kwargs)"


@pytest.mark.parametrize("obj, lines", [
    (Cache, ["PricebarCache(data_dir=None)", "__init__(self, data_dir=None)", "get(self, key)",
             "set(self, key, bars)", "try_larger_count(self, symbol, period, adjust, count)",
             "Find smallest cached count_N >= count, return last `count` bars.",
             "invalidate(self, symbol)", "count_key(symbol, period, adjust, count)",
             "intraday_key(symbol)", "range_key(symbol, period, adjust, start, end)"]),
    (Cmd, ["argmap(self)", ASYNC + "run(self) -> 'dict'"]),
    (pricebar._calc_duration, ["_calc_duration(back_days)",
                               "Calculate IBKR durationStr from number of days."]),
    (Cmd._pricebar, [ASYNC + "_pricebar(self, contract: 'Contract', rest: 'list[str]') -> 'dict'"]),
])
def test_help_shows_the_parameters(obj, lines):
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    shown = [line.lstrip(" |") for line in text.splitlines()]  # without the class margin
    for line in lines:
        assert line in shown
