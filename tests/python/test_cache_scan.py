"""Larger-count reuse and deletion by symbol, and a leak check of the hot paths."""

import gc
import tracemalloc

import pytest

import tarnwick.gateway.pricebar_cache as pbc
from cache_support import cache, clock, data_dir, entry, fake_store  # noqa: F401  (fixtures)

T0 = 1_000_000.0


def bars(n):
    return [{"i": i} for i in range(n)]


def fill(cache, **entries):
    for key, value in entries.items():
        cache.cache.data[key] = value


def test_smallest_qualifying_count_is_chosen(cache):
    b250, b500 = bars(250), bars(500)
    fill(cache, **{"AAPL:day:none:count_500": entry(b500, T0), "AAPL:day:none:count_250": entry(b250, T0)})
    got = cache.try_larger_count("AAPL", "day", "none", 100)
    assert got == b250[-100:] and got[0] is b250[150]
    assert cache.cache.reads == ["AAPL:day:none:count_250"]
    assert cache.cache.data["AAPL:day:none:count_250"]["bars"] is b250  # nothing written


def test_equal_count_qualifies_and_comes_back_as_a_new_list(cache):
    b = bars(100)
    fill(cache, **{"AAPL:day:none:count_100": entry(b, T0)})
    got = cache.try_larger_count(symbol="AAPL", period="day", adjust="none", count=100)
    assert got == b and got is not b


def test_first_of_equal_counts_stays_chosen(cache):
    fill(cache, **{"AAPL:day:none:count_0250": entry(bars(250), T0),
                   "AAPL:day:none:count_250": entry(bars(250), T0)})
    cache.try_larger_count("AAPL", "day", "none", 10)
    assert cache.cache.reads == ["AAPL:day:none:count_0250"]


@pytest.mark.parametrize(
    "stored, count",
    [
        ({"AAPL:day:none:count_250": entry(bars(180), T0), "AAPL:day:none:count_500": entry(bars(500), T0)}, 200),
        ({"AAPL:day:none:count_250": entry([], T0)}, 1),
        ({"AAPL:day:none:count_250": {"cached_at": T0}}, 1),
        ({"AAPL:day:none:count_99": entry(bars(99), T0)}, 100),
    ],
)
def test_a_short_or_empty_candidate_gives_none_and_no_other_is_tried(cache, stored, count):
    fill(cache, **stored)
    assert cache.try_larger_count("AAPL", "day", "none", count) is None
    assert len(cache.cache.reads) <= 1


def test_stale_candidate_is_deleted_and_larger_fresh_not_tried(cache, clock):
    fill(cache, **{"AAPL:day:none:count_250": entry(bars(250), T0 - 86401),
                   "AAPL:day:none:count_500": entry(bars(500), T0)})
    assert cache.try_larger_count("AAPL", "day", "none", 100) is None
    assert cache.cache.deleted == ["AAPL:day:none:count_250"]
    assert "AAPL:day:none:count_500" in cache.cache.data


def test_only_count_keys_of_the_same_fields_qualify(cache):
    fill(cache, **{
        "AAPL:week:none:count_500": entry(bars(500), T0), "AAPL:day:adj:count_500": entry(bars(500), T0),
        "aapl:day:none:count_500": entry(bars(500), T0), "AAPLX:day:none:count_500": entry(bars(500), T0),
        "AAPL:day:none:2025-01-01_2025-06-01": entry(bars(500), T0),
        "AAPL:intraday:rth": entry(bars(500), T0),
        "AAPL:day:none:count_abc": entry(bars(500), T0), "AAPL:day:none:count_": entry(bars(500), T0),
        "AAPL:day:none:count_-500": entry(bars(500), T0),
    })
    assert cache.try_larger_count("AAPL", "day", "none", 10) is None
    assert cache.cache.reads == []


@pytest.mark.parametrize(
    "suffix, chosen",
    [("count_1_000", False), ("count_x_300", True), ("count_ 300", True), ("count_+300", True), ("count_٣٠٠", True),
     ("count_300x", False), ("count_3.0e2", False), ("count_99999999999999999999999", True)],
)
def test_count_text_is_read_as_int_reads_it(cache, suffix, chosen):
    # The count is the piece after the last "_" only: "count_1_000" reads 0.
    key = f"AAPL:day:none:{suffix}"
    fill(cache, **{key: entry(bars(300), T0)})
    got = cache.try_larger_count("AAPL", "day", "none", 200)
    assert cache.cache.reads == ([key] if chosen else [])
    assert (got is not None) == chosen


def test_huge_counts_compare_exactly(cache):
    fill(cache, **{"AAPL:day:none:count_100000000000000000001": entry(bars(5), T0),
                   "AAPL:day:none:count_100000000000000000000": entry(bars(5), T0)})
    assert cache.try_larger_count("AAPL", "day", "none", 10**20) is None
    assert cache.cache.reads == ["AAPL:day:none:count_100000000000000000000"]


@pytest.mark.parametrize("count", [0, -5, 0.9, False])
def test_count_below_one_reads_nothing(cache, count):
    fill(cache, **{"AAPL:day:none:count_5": entry(bars(5), T0)})
    assert cache.try_larger_count("AAPL", "day", "none", count) is None
    assert cache.cache.listed == 0 and cache.cache.reads == []


def test_count_is_converted_as_int_does(cache):
    b = bars(10)
    fill(cache, **{"AAPL:day:none:count_10": entry(b, T0)})
    assert cache.try_larger_count("AAPL", "day", "none", 2.9) == b[-2:]
    assert cache.try_larger_count("AAPL", "day", "none", True) == b[-1:]


@pytest.mark.parametrize(
    "args, name",
    [((None, "day", "none", 5), "symbol"), (("A", 1, "none", 5), "period"),
     (("A", "day", b"none", 5), "adjust"), (("A", "day", "none", "5"), "count")],
)
def test_try_larger_count_argument_types(cache, args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        cache.try_larger_count(*args)
    assert cache.cache.listed == 0


def test_non_text_key_in_the_listing_raises(cache):
    cache.cache.keys = lambda: ["AAPL:day:none:count_5", 42]
    with pytest.raises(TypeError):
        cache.try_larger_count("AAPL", "day", "none", 1)


def test_keys_may_be_any_iterable(cache):
    b = bars(10)
    fill(cache, **{"AAPL:day:none:count_10": entry(b, T0)})
    cache.cache.keys = lambda: iter(["AAPL:day:none:count_10"])
    assert cache.try_larger_count("AAPL", "day", "none", 3) == b[-3:]
    cache.cache.keys = lambda: ("AAPL:day:none:count_10",)
    assert cache.invalidate("AAPL") == 1


# --- invalidate -------------------------------------------------------------

INVALIDATE_KEYS = ["AAPL:day:none:count_250", "AAPL:day:none:2025-01-01_2025-06-01",
                   "AAPL:intraday:rth", "AAPLX:day:none:count_250"]


@pytest.mark.parametrize(
    "symbol, deleted",
    [("AAPL", INVALIDATE_KEYS[:3]), ("aapl", []), ("AAPLX", INVALIDATE_KEYS[3:]), ("MSFT", []), ("", [])],
)
def test_invalidate_deletes_the_symbols_keys(cache, clock, symbol, deleted):
    for k in INVALIDATE_KEYS:
        cache.cache.data[k] = entry([], T0 - 10**9)  # stale ones go too
    assert cache.invalidate(symbol) == len(deleted)
    assert cache.cache.deleted == deleted
    assert list(cache.cache.data) == [k for k in INVALIDATE_KEYS if k not in deleted]


def test_invalidate_collects_before_deleting(cache):
    live = {"A:1": 1, "A:2": 2}
    cache.cache.data = live
    cache.cache.keys = lambda: live.keys()  # a live view: deleting while iterating would raise
    assert cache.invalidate("A") == 2 and live == {}


def test_failing_deletion_keeps_the_rest(cache):
    fill(cache, **{"A:1": 1, "A:2": 2, "A:3": 3})
    real = type(cache.cache).__delitem__

    class Picky(type(cache.cache)):
        def __delitem__(self, key):
            if key == "A:2":
                raise OSError("locked")
            real(self, key)

    cache.cache.__class__ = Picky
    with pytest.raises(OSError):
        cache.invalidate("A")
    assert list(cache.cache.data) == ["A:2", "A:3"]


def test_invalidate_argument_type(cache):
    with pytest.raises(TypeError, match="'symbol'"):
        cache.invalidate(None)


# --- leaks ------------------------------------------------------------------

def test_hot_paths_do_not_leak(cache, clock):
    b = bars(50)
    for i in range(200):
        cache.cache.data[f"OTHER:day:none:count_{i}"] = entry([], T0)

    def run(n):
        for i in range(n):
            key = pbc.PricebarCache.count_key("AAPL", "day", "none", 50)
            cache.set(key, b)
            cache.get(key)
            cache.get("AAPL:day:none:missing")
            cache.try_larger_count("AAPL", "day", "none", 20)
            cache.try_larger_count("AAPL", "day", "none", 60)
            pbc.PricebarCache._is_stale({}, pbc.PricebarCache.intraday_key("aapl"))
            pbc.PricebarCache.range_key("AAPL", "day", "none", "a", "b")
            cache.invalidate("NONE")
            cache.cache.reads.clear()

    run(200)
    gc.collect()
    objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run(3000)
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert len(gc.get_objects()) - objects < 50
    assert growth < 64 * 1024
