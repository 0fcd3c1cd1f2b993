"""Storing and reading entries: set, get, the staleness test, the data directory."""

import json
import os
import pathlib
import subprocess
import sys
import types

import numpy
import pytest

import tarnwick.gateway.pricebar_cache as pbc
from cache_support import cache, clock, data_dir, entry, fake_store  # noqa: F401  (fixtures)

C = pbc.PricebarCache
T0 = 1_000_000.0


# --- staleness --------------------------------------------------------------

@pytest.mark.parametrize(
    "key, limit",
    [
        ("AAPL:1m:none:count_10", 60), ("AAPL:5m:none:count_10", 300),
        ("AAPL:15m:none:count_10", 900), ("AAPL:30m:none:count_10", 1800),
        ("AAPL:1h:none:count_10", 3600), ("AAPL:day:none:count_10", 86400),
        ("AAPL:week:none:count_10", 259200), ("AAPL:month:adj:2025-01-01_2025-06-01", 604800),
        ("AAPL:year:none:count_10", 604800), ("AAPL:intraday:rth", 120),
        ("AAPL:d:none:count_10", 86400), ("AAPL:1d:none:count_10", 86400),
        ("AAPL:m:none:count_10", 86400),  # aliases are not rows
        ("AAPL", 86400),                  # no ":": the "day" row
        ("AAPL:", 86400),                 # empty period
        ("AB:C:intraday:rth", 86400),     # a ":" in the symbol shifts the field
        ("X:1m:day:none:count_5", 60),
        ("É:intraday", 120), ("Ω:intraday:rth", 120), ("😀:1m:x", 60), ("A:Ω", 86400),
    ],
)
def test_entry_is_fresh_up_to_its_period_limit(clock, key, limit):
    e = entry([], T0)
    clock.now = T0 + limit
    assert C._is_stale(e, key) is False
    clock.now = T0 + limit + 0.001
    assert C._is_stale(e, key) is True


def test_empty_entry_is_stale_and_future_entry_fresh(clock):
    assert C._is_stale({}, "AAPL:day:none:count_1") is True
    assert C._is_stale({"cached_at": T0 + 10_000}, "AAPL:1m:none:count_1") is False


def test_staleness_reads_the_current_table(clock, monkeypatch):
    e = entry([], T0)
    clock.now = T0 + 100
    pbc.STALE_AFTER["zz"] = 50
    try:
        assert C._is_stale(e, "A:zz:n:count_1") is True
    finally:
        del pbc.STALE_AFTER["zz"]
    assert C._is_stale(e, "A:zz:n:count_1") is False
    monkeypatch.setattr(pbc, "STALE_AFTER", {"day": 10})
    assert C._is_stale(e, "A:day:n:count_1") is True
    assert C._is_stale(e, "A") is True


class Loud(str):
    pass


@pytest.mark.parametrize(
    "table",
    [
        {5: 1, "1m": 50},                                  # a key that is not a str
        {Loud("1m"): 50},                                  # a str subclass key
        {**{f"p{i}": 1 for i in range(40)}, "1m": 50},     # a large table
        types.MappingProxyType({"1m": 50}),                # not a dict at all
    ],
)
def test_staleness_with_any_table(clock, monkeypatch, table):
    monkeypatch.setattr(pbc, "STALE_AFTER", table)
    e = entry([], T0)
    clock.now = T0 + 60
    assert C._is_stale(e, "A:1m:none:count_1") is True
    assert C._is_stale(e, "A:zz:none:count_1") is False
    clock.now = T0 + 50
    assert C._is_stale(e, "A:1m:none:count_1") is False


def test_staleness_with_other_number_types(clock):
    clock.now = 1000
    assert C._is_stale({"cached_at": 1000 - 60}, "A:1m") is False
    assert C._is_stale({"cached_at": 1000 - 61}, "A:1m") is True
    with pytest.raises(TypeError):
        C._is_stale({"cached_at": "yesterday"}, "A:1m")


class Seconds(float):
    pass


CLOCK_TYPES = [int, numpy.float64, numpy.int64, Seconds]


@pytest.mark.parametrize("number", CLOCK_TYPES, ids=lambda t: t.__name__)
def test_the_clock_is_read_as_a_float(cache, clock, number):
    clock.now = number(1_000_000)
    cache.set("k:1m", [])
    stamp = cache.cache.data["k:1m"]["cached_at"]
    assert type(stamp) is float and stamp == 1_000_000.0
    for now, stale in [(1_000_060, False), (1_000_061, True)]:
        clock.now = number(now)
        assert C._is_stale({"cached_at": stamp}, "k:1m") is stale
        # a stamp or a limit of another number type still gives a plain bool
        assert C._is_stale({"cached_at": numpy.float64(stamp)}, "k:1m") is stale
        assert C._is_stale({"cached_at": 1_000_000}, "k:1m") is stale


def test_staleness_answers_a_bool_for_a_numpy_limit(clock, monkeypatch):
    monkeypatch.setattr(pbc, "STALE_AFTER", {"1m": numpy.int64(60)})
    clock.now = T0 + 61
    assert C._is_stale({"cached_at": T0}, "A:1m") is True
    assert C._is_stale({"cached_at": numpy.float64(T0)}, "A:1m") is True


@pytest.mark.parametrize(
    "args, name",
    [(([], "k"), "entry"), ((None, "k"), "entry"), ((type("D", (dict,), {})(), "k"), "entry"),
     (({}, None), "key"), (({}, b"k"), "key")],
)
def test_is_stale_argument_types(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        C._is_stale(*args)


# --- set and get ------------------------------------------------------------

def test_set_stores_the_list_itself_with_a_stamp(cache, clock):
    bars = [{"close": 1.0}]
    assert cache.set("AAPL:day:none:count_1", bars) is None
    stored = cache.cache.data["AAPL:day:none:count_1"]
    assert list(stored) == ["bars", "cached_at"]
    assert stored["bars"] is bars and stored["cached_at"] == T0
    assert cache.get("AAPL:day:none:count_1") is bars


def test_set_twice_keeps_the_second(cache, clock):
    cache.set("k:day", [1])
    clock.now = T0 + 5
    second = [2]
    cache.set("k:day", second)
    assert cache.cache.data["k:day"] == {"bars": second, "cached_at": T0 + 5}


def test_get_of_a_stale_entry_deletes_it(cache, clock):
    cache.set("AAPL:1m:none:count_1", [1])
    clock.now = T0 + 61
    assert cache.get("AAPL:1m:none:count_1") is None
    assert cache.cache.deleted == ["AAPL:1m:none:count_1"]
    assert cache.get("AAPL:1m:none:count_1") is None
    assert cache.cache.deleted == ["AAPL:1m:none:count_1"]


def test_get_hits_and_misses(cache, clock):
    cache.set("empty:day", [])
    assert cache.get("empty:day") == []          # an empty list is a hit
    cache.cache.data["nobars:day"] = {"cached_at": T0}
    assert cache.get("nobars:day") is None       # a miss that stays stored
    assert "nobars:day" in cache.cache.data
    cache.cache.data["none:day"] = {"bars": None, "cached_at": T0}
    assert cache.get("none:day") is None
    assert cache.get("absent:day") is None
    assert cache.cache.deleted == []


@pytest.mark.parametrize("value", [[], "text", 0, type("D", (dict,), {})(bars=[], cached_at=T0)])
def test_get_refuses_an_entry_that_is_not_a_dict(cache, value):
    cache.cache.data["k"] = value
    with pytest.raises(TypeError, match="entry"):
        cache.get("k")
    assert "k" in cache.cache.data


@pytest.mark.parametrize("bars", [(1, 2), "bars", 0, {}])
def test_get_refuses_bars_that_are_not_a_list(cache, bars):
    cache.cache.data["k"] = {"bars": bars, "cached_at": T0}
    with pytest.raises(TypeError, match="bars"):
        cache.get("k")


def test_get_with_a_bad_stamp_raises_and_keeps_it(cache):
    cache.cache.data["k"] = {"bars": [], "cached_at": None}
    with pytest.raises(TypeError):
        cache.get("k")
    assert cache.cache.deleted == []


def test_get_calls_is_stale_through_the_object(fake_store, clock):
    seen = []

    class Always(C):
        @staticmethod
        def _is_stale(e, key):
            seen.append(key)
            return True

    c = Always()
    c.set("AAPL:year:none:count_1", [1])
    assert c.get("AAPL:year:none:count_1") is None
    assert seen == ["AAPL:year:none:count_1"]
    assert c.cache.deleted == ["AAPL:year:none:count_1"]


def test_set_reads_the_clock_each_call(cache, monkeypatch):
    monkeypatch.setattr(pbc, "time", types.SimpleNamespace(time=lambda: 42.5))
    cache.set("k", [])
    assert cache.cache.data["k"]["cached_at"] == 42.5


def test_store_errors_reach_the_caller(cache, clock):
    def boom(key):
        raise RuntimeError("disk gone")

    cache.cache.get = boom
    with pytest.raises(RuntimeError, match="disk gone"):
        cache.get("k")


@pytest.mark.parametrize(
    "call, name",
    [(lambda c: c.get(None), "key"), (lambda c: c.get(pathlib.Path("k")), "key"),
     (lambda c: c.set(b"k", []), "key"), (lambda c: c.set("k", (1,)), "bars"),
     (lambda c: c.set("k", None), "bars")],
)
def test_get_set_argument_types(cache, call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(cache)
    assert cache.cache.data == {}


# --- data directory ---------------------------------------------------------

def prefix_made(**kwargs):
    pbc.PricebarCache(**kwargs)
    args, kw = pbc.DualCache.made[-1]
    assert args == ("pricebar",) and list(kw) == ["cachePrefix"]
    return kw["cachePrefix"]


def test_default_directory_is_home_expanded(fake_store, monkeypatch, tmp_path):
    monkeypatch.delenv("TARNWICK_DATA_DIR")
    assert prefix_made() == str(tmp_path / "home" / ".tarnwick") + "/cache-"


@pytest.mark.parametrize(
    "value, prefix",
    [("/data/t", "/data/t/cache-"), ("/data/t/", "/data/t/cache-"), ("~/t", "~/t/cache-"),
     ("", "cache-"), (".", "cache-"), ("rel", "rel/cache-")],
)
def test_variable_is_used_unchanged(fake_store, monkeypatch, value, prefix):
    monkeypatch.setenv("TARNWICK_DATA_DIR", value)
    assert prefix_made() == prefix


@pytest.mark.parametrize(
    "data_dir_arg, prefix",
    [("/x/y", "/x/y/cache-"), ("~/y", "~/y/cache-"), ("", "cache-"),
     (pathlib.PurePosixPath("/p/q"), "/p/q/cache-"), (None, "ENV/cache-")],
)
def test_explicit_directory_wins(fake_store, monkeypatch, data_dir_arg, prefix):
    monkeypatch.setenv("TARNWICK_DATA_DIR", "ENV")
    assert prefix_made(data_dir=data_dir_arg) == prefix
    assert pbc.PricebarCache(data_dir_arg).cache is not None


def test_directory_of_another_type_is_refused(fake_store):
    with pytest.raises(TypeError):
        pbc.PricebarCache(5)
    assert fake_store.made == []


def test_constructor_reads_module_names_each_call(fake_store, monkeypatch):
    calls = []
    fake_os = types.SimpleNamespace(
        path=types.SimpleNamespace(expanduser=lambda p: calls.append(p) or "/home/me/.tarnwick"),
        environ={},
    )
    monkeypatch.setattr(pbc, "os", fake_os)
    assert prefix_made() == "/home/me/.tarnwick/cache-"
    assert calls == ["~/.tarnwick"]
    monkeypatch.setattr(pbc, "Path", pathlib.PureWindowsPath)
    assert prefix_made(data_dir="C:/d") == "C:\\d\\cache-"


def test_store_failure_leaves_no_object(monkeypatch, data_dir):
    def refuse(*a, **k):
        raise PermissionError("read-only")

    monkeypatch.setattr(pbc, "DualCache", refuse)
    with pytest.raises(PermissionError):
        pbc.PricebarCache()


# --- the real store, across processes ----------------------------------------

STORE = """
import json, sys
from tarnwick.gateway.pricebar_cache import PricebarCache
c = PricebarCache()
bars = [{"date": "2025-01-02", "open": 1.5, "high": 2.0, "low": 1.0, "close": 1.75,
         "volume": 1000.0, "average": 1.6, "barCount": 12}] * 3
c.set(PricebarCache.count_key("AAPL", "day", "none", 3), bars)
c.set(PricebarCache.count_key("AAPL", "day", "none", 500), bars * 200)
"""

READ = """
import json
from tarnwick.gateway.pricebar_cache import PricebarCache
c = PricebarCache()
hit = c.get("AAPL:day:none:count_3")
print(json.dumps([type(hit).__name__, type(hit[0]).__name__, hit,
                  c.try_larger_count("AAPL", "day", "none", 100) == hit[:1] * 100]))
"""


def test_entries_survive_a_fresh_process(data_dir):
    env = dict(os.environ)
    subprocess.run([sys.executable, "-c", STORE], env=env, check=True)
    out = subprocess.run([sys.executable, "-c", READ], env=env, check=True,
                         capture_output=True, text=True)
    kind, item_kind, hit, reused = json.loads(out.stdout)
    assert (kind, item_kind, reused) == ("list", "dict", True)
    assert hit == [{"date": "2025-01-02", "open": 1.5, "high": 2.0, "low": 1.0, "close": 1.75,
                    "volume": 1000.0, "average": 1.6, "barCount": 12}] * 3
    assert (data_dir / "cache-pricebar").is_dir()
