"""Cost per call of the bar cache's operations, against the same steps in plain Python.

    .venv/bin/python bench/bench_cache.py [--quick]

Each line gives the C++ module's cost per call, that of `PyPricebarCache`
below (the same algorithm written as plain Python, over the same store) and
their ratio, measured in the same run with the two taking turns. The disk
read is also set against a bare `pickle.loads` of the same entry's bytes,
the floor of any read from the disk level. Everything lives in a temporary
data directory.
"""

import datetime
import json
import numbers
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from toolbin.dualcache import DualCache

import tarnwick.gateway.pricebar_cache as pbc

STALE_AFTER = dict(pbc.STALE_AFTER)


def _to_int(value, name):
    if isinstance(value, str) or not isinstance(value, numbers.Number):
        raise TypeError(f"argument '{name}' must be a number, not {type(value).__name__}")
    return int(value)


def _text(value, fname, name):
    if type(value) is not str:
        raise TypeError(f"{fname}() argument '{name}' must be str, not {type(value).__name__}")


class PyPricebarCache:
    """The bar cache written as plain Python, step for step."""

    def __init__(self, data_dir=None):
        if data_dir is None:
            default = os.path.expanduser("~/.tarnwick")
            data_dir = os.environ.get("TARNWICK_DATA_DIR", default)
        self.cache = DualCache("pricebar", cachePrefix=str(Path(data_dir) / "cache-"))

    @staticmethod
    def count_key(symbol, period, adjust, count):
        count = count if type(count) is int else _to_int(count, "count")
        _text(symbol, "count_key", "symbol")
        _text(period, "count_key", "period")
        _text(adjust, "count_key", "adjust")
        return f"{symbol}:{period}:{adjust}:count_{count}"

    @staticmethod
    def intraday_key(symbol):
        _text(symbol, "intraday_key", "symbol")
        return f"{symbol.upper()}:intraday:rth"

    @staticmethod
    def range_key(symbol, period, adjust, start, end):
        for name, value in (("symbol", symbol), ("period", period), ("adjust", adjust),
                            ("start", start), ("end", end)):
            _text(value, "range_key", name)
        return f"{symbol}:{period}:{adjust}:{start}_{end}"

    def get(self, key):
        _text(key, "get", "key")
        entry = self.cache.get(key)
        if entry is None:
            return None
        if type(entry) is not dict:
            raise TypeError(f"get() entry must be a dict, not {type(entry).__name__}")
        if self._is_stale(entry, key):
            del self.cache[key]
            return None
        bars = entry.get("bars")
        if bars is not None and not isinstance(bars, list):
            raise TypeError(f"get() entry 'bars' must be a list or None, not {type(bars).__name__}")
        return bars

    @staticmethod
    def _is_stale(entry, key):
        if type(entry) is not dict:
            raise TypeError("_is_stale() argument 'entry' must be dict")
        _text(key, "_is_stale", "key")
        age = float(time.time()) - entry.get("cached_at", 0)
        period = key.split(":")[1] if ":" in key else "day"
        return bool(age > STALE_AFTER.get(period, 86400))

    def set(self, key, bars):
        _text(key, "set", "key")
        if type(bars) is not list:
            raise TypeError("set() argument 'bars' must be list")
        self.cache[key] = {"bars": bars, "cached_at": float(time.time())}

    def try_larger_count(self, symbol, period, adjust, count):
        _text(symbol, "try_larger_count", "symbol")
        _text(period, "try_larger_count", "period")
        _text(adjust, "try_larger_count", "adjust")
        count = count if type(count) is int else _to_int(count, "count")
        if count < 1:
            return None
        prefix = f"{symbol}:{period}:{adjust}:count_"
        best_n, best_key = 0, None
        for k in self.cache.keys():
            if not k.startswith(prefix):
                continue
            try:
                n = int(k.split("_")[-1])
            except (ValueError, IndexError):
                continue
            if n >= count and (best_n == 0 or n < best_n):
                best_n, best_key = n, k
        if best_key is None:
            return None
        bars = self.get(best_key)
        if not bars or len(bars) < count:
            return None
        return bars[-count:]

    def invalidate(self, symbol):
        _text(symbol, "invalidate", "symbol")
        prefix = f"{symbol}:"
        doomed = [k for k in self.cache.keys() if k.startswith(prefix)]
        for k in doomed:
            del self.cache[k]
        return len(doomed)


def make_bars(n):
    start = datetime.datetime(2025, 1, 2, 9, 30)
    return [
        {"date": start + datetime.timedelta(minutes=5 * i), "open": 100.0 + i, "high": 101.5 + i,
         "low": 99.25 + i, "close": 100.75 + i, "volume": 12000.0 + i, "average": 100.5 + i,
         "barCount": 40 + i}
        for i in range(n)
    ]


def per_call(fn, number):
    t = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t) / number


def compare(fn_cpp, fn_py, number, rounds):
    """Best cost per call of each, the two taking turns so drift hits both."""
    best_c = best_p = float("inf")
    for r in range(rounds):
        order = ((fn_cpp, "c"), (fn_py, "p")) if r % 2 == 0 else ((fn_py, "p"), (fn_cpp, "c"))
        for fn, which in order:
            cost = per_call(fn, number)
            if which == "c":
                best_c = min(best_c, cost)
            else:
                best_p = min(best_p, cost)
    return best_c, best_p


def compare_each(fn_cpp, fn_py, calls):
    """Median cost of single calls, the two taking turns call by call: for
    operations long enough to time one by one (disk writes, key scans), where
    the store's own drift (its write-ahead log, page cache) would otherwise
    favour whichever batch ran at the quieter moment."""
    c_times, p_times = [], []
    clock = time.perf_counter
    for i in range(calls):
        pair = ((fn_cpp, c_times), (fn_py, p_times)) if i % 2 == 0 else ((fn_py, p_times), (fn_cpp, c_times))
        for fn, out in pair:
            t = clock()
            fn()
            out.append(clock() - t)
    return statistics.median(c_times), statistics.median(p_times)


def show(label, cpp, py, floor_label="plain Python"):
    print(f"{label:<44} C++ {fmt(cpp):>10}  {floor_label} {fmt(py):>10}  ratio {cpp / py:5.2f}")


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} us"


def fill_store(store, keys, value):
    # Setup only: one transaction for the lot, through the stand-in store's disk level.
    with store._disk.transact():
        for k in keys:
            store._disk.set(k, value)


def scan_keys(n):
    periods = ["1m", "5m", "15m", "1h", "day", "week"]
    keys = []
    i = 0
    while len(keys) < n - 2:
        sym = f"S{i % 997}"
        p = periods[i % len(periods)]
        if i % 5 == 0:
            keys.append(f"{sym}:{p}:none:2024-01-{1 + i % 28:02d}_2025-{1 + i % 12:02d}-01")
        elif i % 7 == 0:
            keys.append(f"AAPL:{p}:adj:count_{i}")  # same symbol, other fields
        else:
            keys.append(f"{sym}:{p}:none:count_{i}")
        i += 1
    return keys


def disk_child(data_dir, nkeys, rounds):
    """In a fresh process: gets that miss the memory level and read the disk level."""
    keys = [f"DISK{i}:day:none:count_250" for i in range(nkeys)]
    warm = pbc.PricebarCache(data_dir)
    entry = warm.cache.get(keys[0])
    for k in keys:
        warm.cache.get(k)
    payload = pickle.dumps(entry, protocol=pickle.HIGHEST_PROTOCOL)
    times = {"c": [], "p": [], "floor": []}
    clock = time.perf_counter
    for r in range(rounds):
        # A new store object has an empty memory level: every get goes to disk.
        c, p = pbc.PricebarCache(data_dir), PyPricebarCache(data_dir)
        for i, k in enumerate(keys):
            order = (("c", c), ("p", p)) if (i + r) % 2 == 0 else (("p", p), ("c", c))
            for which, cache in order:
                t = clock()
                cache.get(k)
                times[which].append(clock() - t)
            t = clock()
            pickle.loads(payload)
            times["floor"].append(clock() - t)
    print(json.dumps({k: statistics.median(v) for k, v in times.items()}))


def main(quick):
    scale = 0.2 if quick else 1.0
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TARNWICK_DATA_DIR"] = tmp
        c = pbc.PricebarCache()
        py = PyPricebarCache()
        py.cache = c.cache  # one store under both
        C, P = pbc.PricebarCache, PyPricebarCache

        n = int(200_000 * scale)
        show("count_key", *compare(lambda: C.count_key("AAPL", "day", "none", 250),
                                   lambda: P.count_key("AAPL", "day", "none", 250), n, 7))

        bars250 = make_bars(250)
        c.set("AAPL:day:none:count_250", bars250)
        assert c.get("AAPL:day:none:count_250") is bars250
        assert py.get("AAPL:day:none:count_250") is bars250
        show("get, fresh entry in memory", *compare(lambda: c.get("AAPL:day:none:count_250"),
                                                    lambda: py.get("AAPL:day:none:count_250"),
                                                    int(100_000 * scale), 7))

        nset = int(2000 * scale) + 50
        show("set, 250 bars", *compare_each(lambda: c.set("AAPL:day:none:count_250", bars250),
                                            lambda: py.set("AAPL:day:none:count_250", bars250), nset))

        # The same steps over a bare dict, to show the module's own share of a set.
        bare = type("BareStore", (dict,), {})()
        cb, pb = pbc.PricebarCache.__new__(pbc.PricebarCache), PyPricebarCache.__new__(PyPricebarCache)
        cb.cache = pb.cache = bare
        show("  set, over a bare dict as the store", *compare(lambda: cb.set("AAPL:day:none:count_250", bars250),
                                                         lambda: pb.set("AAPL:day:none:count_250", bars250),
                                                         int(100_000 * scale), 7))

        ndisk = int(300 * scale) + 20
        for i in range(ndisk):
            c.set(f"DISK{i}:day:none:count_250", bars250)
        out = subprocess.run([sys.executable, __file__, "--disk-child", tmp, str(ndisk), "7"],
                             check=True, capture_output=True, text=True)
        d = json.loads(out.stdout)
        show("get, 250 bars from disk (fresh process)", d["c"], d["p"])
        show("get, 250 bars from disk (fresh process)", d["c"], d["floor"], "pickle.loads")

        for nkeys in (10_000, 100_000):
            sub = Path(tmp) / f"scan{nkeys}"
            sc = pbc.PricebarCache(sub)
            sp = PyPricebarCache(sub)
            sp.cache = sc.cache
            fill_store(sc.cache, scan_keys(nkeys), {"bars": [], "cached_at": time.time()})
            sc.set("AAPL:day:none:count_500", make_bars(500))
            sc.set("AAPL:day:none:count_250", bars250)
            assert len(sc.cache.keys()) == nkeys
            assert sc.try_larger_count("AAPL", "day", "none", 100) == bars250[-100:]
            assert sp.try_larger_count("AAPL", "day", "none", 100) == bars250[-100:]
            rounds = 3 if nkeys > 10_000 else 5
            show(f"try_larger_count, {nkeys:,} keys",
                 *compare_each(lambda: sc.try_larger_count("AAPL", "day", "none", 100),
                               lambda: sp.try_larger_count("AAPL", "day", "none", 100), rounds))
            # The scan alone: the store's listing taken once and handed out again.
            listing = sc.cache.keys()
            sc.cache.keys = lambda: listing
            show(f"  the same, keys() already listed",
                 *compare(lambda: sc.try_larger_count("AAPL", "day", "none", 100),
                          lambda: sp.try_larger_count("AAPL", "day", "none", 100), 5, rounds + 2))
            del sc.cache.keys


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--disk-child":
        disk_child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main("--quick" in sys.argv)
