"""Loading tarnwick.cmds.quotes.pricebar: its imports, its names and the cache holder."""

import subprocess
import sys
import textwrap

import pytest

import tarnwick.cmds.quotes.pricebar as pricebar

MODULE = "tarnwick.cmds.quotes.pricebar"

# A fresh interpreter in which `blocked` cannot be imported, then the module is
# imported; prints what happened as one line of Python literals.
BLOCKED_LOAD = textwrap.dedent(
    """
    import sys

    class Block:
        def find_spec(self, name, path=None, target=None):
            if name == BLOCKED or name.startswith(BLOCKED + "."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    BLOCKED = sys.argv[1]
    sys.meta_path.insert(0, Block())
    try:
        import tarnwick.cmds.quotes.pricebar as m
        outcome = ("loaded", None)
    except BaseException as e:
        outcome = (type(e).__name__, getattr(e, "name", None))
    from tarnwick.cmds.base import COMMANDS
    watched = ["ib_async", "loguru", "toolbin.dispatch", "toolbin.frame", "pandas",
               "tarnwick.cmds.base", "tarnwick.gateway.pricebar_cache", "tarnwick.helpers"]
    print(repr((outcome, "pricebar" in COMMANDS, "MODULE" in sys.modules,
                [w for w in watched if w in sys.modules], "yfinance" in sys.modules)))
    """
).replace("MODULE", MODULE)


def load_with_blocked(name):
    out = subprocess.run(
        [sys.executable, "-c", BLOCKED_LOAD, name], capture_output=True, text=True, check=True
    ).stdout
    return eval(out)


def test_loads_and_registers_without_yfinance():
    outcome, registered, in_modules, _, yfinance_loaded = load_with_blocked("yfinance")
    assert outcome == ("loaded", None)
    assert registered and in_modules
    assert not yfinance_loaded


@pytest.mark.parametrize(
    "blocked, loaded_before",
    [
        ("ib_async", []),
        ("loguru", ["ib_async"]),
        ("toolbin.dispatch", ["ib_async", "loguru"]),
        ("toolbin.frame", ["ib_async", "loguru", "toolbin.dispatch"]),
        ("pandas", ["ib_async", "loguru", "toolbin.dispatch", "toolbin.frame"]),
    ],
)
def test_missing_package_fails_the_load_at_its_import(blocked, loaded_before):
    outcome, registered, in_modules, loaded, _ = load_with_blocked(blocked)
    assert outcome == ("ModuleNotFoundError", blocked)
    assert not registered and not in_modules
    # Nothing after the failing import ran. (The report line itself imports
    # tarnwick.cmds.base, so it is left out of the comparison.)
    assert [w for w in loaded if w != "tarnwick.cmds.base"] == loaded_before


def test_failed_load_leaves_nothing_and_a_later_import_loads_again():
    script = textwrap.dedent(
        """
        import sys

        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "ib_async":
                    raise ModuleNotFoundError("No module named 'ib_async'", name=name)

        blocker = Block()
        sys.meta_path.insert(0, blocker)
        try:
            import tarnwick.cmds.quotes.pricebar
        except ModuleNotFoundError as e:
            first = e.name
        sys.meta_path.remove(blocker)
        import tarnwick.cmds.quotes.pricebar as m
        from tarnwick.cmds.base import COMMANDS
        print(repr((first, COMMANDS["pricebar"] is m.CmdOpPricebar)))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert eval(out.stdout) == ("ib_async", True)


def test_registered_under_pricebar_with_a_one_name_list():
    from tarnwick.cmds.base import COMMANDS, REGISTRATIONS

    assert COMMANDS["pricebar"] is pricebar.CmdOpPricebar
    mine = [names for names, cls in REGISTRATIONS if cls is pricebar.CmdOpPricebar]
    assert mine == [["pricebar"]] and type(mine[0]) is list


def test_module_names_are_bound_in_load_order():
    import tarnwick.helpers as helpers

    names = [n for n in vars(pricebar) if not n.startswith("__")]
    expected = (
        ["asyncio", "copy", "datetime", "math", "re", "dataclass", "field", "TYPE_CHECKING",
         "Contract", "logger", "DArg", "printFrame", "pd", "CmdOp", "command", "PricebarCache"]
        + [n for n in helpers.__all__ if n not in ("Contract",)]
        + ["PERIOD_MAP", "ADJUST_KEYWORDS", "BAR_SECONDS", "PERIOD_DEFAULT_COUNT",
           "DURATION_FACTOR", "YF_PERIOD", "YF_INTERVAL", "_pricebar_cache", "_get_cache",
           "_is_date", "_is_period", "_parse_date", "_calc_duration", "_strip_tz",
           "_normalize_yfinance_df", "CmdOpPricebar"]
    )
    assert names == expected


def test_imported_objects_and_star_import():
    import asyncio, copy, dataclasses, datetime, math, re, typing

    import ib_async
    import loguru
    import pandas
    import tarnwick.cmds.base as base
    import tarnwick.gateway.pricebar_cache as cache_module
    import tarnwick.helpers as helpers
    import toolbin.dispatch
    import toolbin.frame

    assert (pricebar.asyncio, pricebar.copy, pricebar.datetime, pricebar.math, pricebar.re) == (
        asyncio, copy, datetime, math, re)
    assert (pricebar.dataclass, pricebar.field) == (dataclasses.dataclass, dataclasses.field)
    assert pricebar.TYPE_CHECKING is typing.TYPE_CHECKING
    assert pricebar.Contract is ib_async.Contract
    assert pricebar.logger is loguru.logger
    assert pricebar.DArg is toolbin.dispatch.DArg
    assert pricebar.printFrame is toolbin.frame.printFrame
    assert pricebar.pd is pandas
    assert (pricebar.CmdOp, pricebar.command) == (base.CmdOp, base.command)
    assert pricebar.PricebarCache is cache_module.PricebarCache
    for name in helpers.__all__:
        assert getattr(pricebar, name) is getattr(helpers, name)
    assert pricebar.Future is ib_async.Future
    assert not hasattr(pricebar, "_private_helper")
    assert not hasattr(pricebar, "yfinance") and not hasattr(pricebar, "os")


def test_module_documentation_and_name():
    assert pricebar.__doc__ == "Command: pricebar\n\nCategory: Live Market Quotes\n"
    assert pricebar.__name__ == MODULE


@pytest.mark.parametrize(
    "name, doc",
    [
        ("_get_cache", None),
        ("_is_date", "Check if string looks like a date (YYYY-MM-DD or known keyword)."),
        ("_is_period", "Check if string matches a known period or alias."),
        ("_parse_date", "Parse date string to datetime.date. Supports 'today' and 'yesterday'."),
        ("_calc_duration",
         "Calculate IBKR durationStr from number of days.\n\n"
         "    IBKR only accepts 'D' requests for \u2264365 days,\n"
         "    else it requires full years of retrieval.\n    "),
        ("_strip_tz", None),
        ("_normalize_yfinance_df",
         "Convert yfinance OHLCV DataFrame to unified bar format matching IBKR Bar schema."),
    ],
)
def test_module_functions(name, doc):
    f = getattr(pricebar, name)
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, MODULE, doc)


# ---- the cache holder -------------------------------------------------------


class CountingCache:
    made = []

    def __init__(self, *args, **kwargs):
        assert not args and not kwargs
        CountingCache.made.append(self)


@pytest.fixture
def empty_holder(monkeypatch):
    monkeypatch.setattr(pricebar, "_pricebar_cache", None)
    CountingCache.made = []


def test_get_cache_makes_one_object_on_first_use(empty_holder, monkeypatch):
    monkeypatch.setattr(pricebar, "PricebarCache", CountingCache)
    first = pricebar._get_cache()
    assert pricebar._get_cache() is first and pricebar._get_cache() is first
    assert CountingCache.made == [first]
    assert pricebar._pricebar_cache is first


def test_get_cache_builds_the_real_cache_with_its_defaults(empty_holder, monkeypatch, tmp_path):
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    cache = pricebar._get_cache()
    assert type(cache) is pricebar.PricebarCache
    assert pricebar._get_cache() is cache
    cache.cache.close()


def test_get_cache_constructor_failure_leaves_the_holder_empty(empty_holder, monkeypatch):
    attempts = []

    def failing():
        attempts.append(1)
        raise OSError("disk gone")

    monkeypatch.setattr(pricebar, "PricebarCache", failing)
    for _ in range(2):
        with pytest.raises(OSError, match="disk gone"):
            pricebar._get_cache()
        assert pricebar._pricebar_cache is None
    assert len(attempts) == 2


def test_get_cache_returns_a_preset_holder_unchanged(monkeypatch):
    preset = object()
    monkeypatch.setattr(pricebar, "_pricebar_cache", preset)
    monkeypatch.setattr(pricebar, "PricebarCache", CountingCache)
    CountingCache.made = []
    assert pricebar._get_cache() is preset
    assert CountingCache.made == []


def test_get_cache_takes_no_arguments(empty_holder, monkeypatch):
    monkeypatch.setattr(pricebar, "PricebarCache", CountingCache)
    for args, kwargs in [((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError):
            pricebar._get_cache(*args, **kwargs)
    assert CountingCache.made == [] and pricebar._pricebar_cache is None
