"""The bar cache module as it loads: namespace, STALE_AFTER, the class shape."""

import inspect
import os
import pathlib
import subprocess
import sys
import time

import pytest

import tarnwick.gateway.pricebar_cache as pbc
import toolbin.dualcache

from cache_support import data_dir  # noqa: F401  (fixture)


def test_namespace_holds_the_names_in_load_order():
    names = [n for n in vars(pbc) if not n.startswith("__")]
    assert names == ["os", "time", "Path", "DualCache", "STALE_AFTER", "PricebarCache"]
    assert pbc.os is os and pbc.time is time and pbc.Path is pathlib.Path
    assert pbc.DualCache is toolbin.dualcache.DualCache


def test_stale_after_rows_and_order():
    assert list(pbc.STALE_AFTER.items()) == [
        ("1m", 60), ("5m", 300), ("15m", 900), ("30m", 1800), ("1h", 3600),
        ("day", 86400), ("week", 259200), ("month", 604800), ("year", 604800),
        ("intraday", 120),
    ]
    assert type(pbc.STALE_AFTER) is dict
    assert all(type(v) is int for v in pbc.STALE_AFTER.values())


def test_module_docstring_has_its_three_sections():
    doc = pbc.__doc__
    assert doc.splitlines()[0].strip()
    for title in ("Cache key scheme:", "Storage:", "Staleness:"):
        assert f"\n{title}\n" in doc
    assert "AAPL:day:none:count_250" in doc and "2025-01-01_2025-06-01" in doc
    assert "~/.tarnwick/cache-pricebar/" in doc
    assert "STALE_AFTER" in doc and "try_larger_count" in doc


def test_class_members_in_order_with_their_kinds():
    cls = pbc.PricebarCache
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "tarnwick.gateway.pricebar_cache"
    assert cls.__qualname__ == "PricebarCache" and cls.__doc__ is None
    members = [n for n in vars(cls) if n not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert members == ["__init__", "count_key", "intraday_key", "range_key", "get",
                       "_is_stale", "set", "try_larger_count", "invalidate"]
    static = {n for n in members if isinstance(inspect.getattr_static(cls, n), staticmethod)}
    assert static == {"count_key", "intraday_key", "range_key", "_is_stale"}
    for n in members:
        f = getattr(cls, n)
        assert f.__qualname__ == f"PricebarCache.{n}"
        assert f.__module__ == cls.__module__


def test_only_try_larger_count_is_documented():
    cls = pbc.PricebarCache
    assert cls.try_larger_count.__doc__ == (
        "Find smallest cached count_N >= count, return last `count` bars.\n"
        "\n"
        "        Enables seamless cache reuse: if count_500 is cached, a request for\n"
        "        count_100 returns bars[-100:] without touching IBKR.\n"
        "        "
    )
    for n in ("__init__", "count_key", "intraday_key", "range_key", "get", "_is_stale",
              "set", "invalidate"):
        assert getattr(cls, n).__doc__ is None


def test_an_object_holds_only_its_store(data_dir):
    c = pbc.PricebarCache()
    assert list(vars(c)) == ["cache"]
    assert type(c.cache) is toolbin.dualcache.DualCache
    c.cache.close()


def test_missing_store_package_fails_the_import():
    code = (
        "import sys; sys.modules['toolbin.dualcache'] = None\n"
        "try:\n"
        "    import tarnwick.gateway.pricebar_cache\n"
        "except ImportError as e:\n"
        "    print('ImportError', 'toolbin.dualcache' in str(e))\n"
        "print('tarnwick.gateway.pricebar_cache' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ImportError", "True", "False"]


def test_store_module_without_the_class_fails_the_import():
    code = (
        "import sys, types; sys.modules['toolbin.dualcache'] = types.ModuleType('toolbin.dualcache')\n"
        "try:\n"
        "    import tarnwick.gateway.pricebar_cache\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, 'DualCache' in str(e))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ImportError", "True"]


def import_error_in_a_sub_interpreter(name):
    """The error text of importing `name` in a new sub-interpreter, or None."""
    try:
        import _interpreters as interpreters  # 3.13+: run_string answers the exception
    except ImportError:
        interpreters = pytest.importorskip("_xxsubinterpreters")  # 3.11, 3.12: it raises
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, f"import {name}")
        return failure and failure.formatted
    except interpreters.RunFailedError as e:
        return str(e)
    finally:
        interpreters.destroy(interp)


@pytest.mark.parametrize("name", ["tarnwick.gateway.pricebar_cache", "tarnwick.cmds.quotes.pricebar"])
def test_sub_interpreters_are_refused(name):
    # 3.12+ refuses through the module slot, 3.11 through the module's own check.
    error = import_error_in_a_sub_interpreter(name)
    assert error is not None and "ImportError" in error and "subinterpreters" in error
