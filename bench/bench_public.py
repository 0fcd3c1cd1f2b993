"""Cost of the public-data road's own work, against its floors.

    .venv/bin/python bench/bench_public.py [--quick]

1. Normalisation plus record conversion of two downloads built by the real
   yfinance over the replayed service (a 5-year daily one and a 5-day
   one-minute one), against the same pandas calls made from plain Python.
   The two take turns in the same run; the figure is the best round of each.
2. A latest-N query answered from a fresh in-memory cache entry through
   `run()` (no gateway: the fallback, the dispatch, the word reading, the key
   and the lookup), against that entry's `PricebarCache.get` alone; and the
   query method awaited on its own, to show what `run` and `_run_yfinance`
   add around it.

Log sinks are removed and stdout goes to the null device, so neither
logging nor printing is measured. Everything lives in a temporary data
directory.
"""

import asyncio
import contextlib
import gc
import os
import sys
import tempfile
import time

# numpy's BLAS worker threads would otherwise compete for the processor.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from loguru import logger  # noqa: E402

from pricebar_sim.yf_replay import YfReplay  # noqa: E402

TARGETS = {"normalise": 1.2, "cached query": 5.0}


def py_normalize(hist):
    """The normalisation as plain Python, step for step."""
    df = hist.reset_index()
    first = df.columns[0]
    label = first if isinstance(first, str) else str(first)
    df = df.rename(columns={label: "date", "Open": "open", "High": "high", "Low": "low",
                            "Close": "close", "Volume": "volume"})
    for name in ("Dividends", "Stock Splits"):
        if name in df.columns:
            df = df.drop(columns=[name])
    df["average"] = df["close"].astype(float)
    df["barCount"] = 1
    try:
        df["date"] = df["date"].dt.tz_localize(None)
    except (AttributeError, TypeError):
        pass
    return df.convert_dtypes()


def best_of(fn, number, rounds):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def compare(fn_ours, fn_floor, number, rounds):
    """Best per-call time of each, taking turns round by round."""
    ours = floor = float("inf")
    for _ in range(rounds):
        ours = min(ours, best_of(fn_ours, number, 1))
        floor = min(floor, best_of(fn_floor, number, 1))
    return ours, floor


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds * 1e6:8.2f} us"


def show(label, ours, floor, floor_label, target):
    ratio = ours / floor
    verdict = "ok" if ratio <= target else "OVER"
    print(f"{label:<44} {fmt(ours)}  vs {floor_label:<22} {fmt(floor)}  "
          f"ratio {ratio:5.2f}x (target <= {target}x, {verdict})")


def downloads():
    """The two frames, as the real library builds them."""
    import yfinance as yf

    with YfReplay() as replay:
        replay.add_symbol("GEN")
        daily = yf.Ticker("GEN").history(period="5y", interval="1d", auto_adjust=False)
        minute = yf.Ticker("GEN").history(period="5d", interval="1m", auto_adjust=False)
    return daily, minute


async def timed_awaits(make, number):
    t0 = time.perf_counter()
    for _ in range(number):
        await make()
    return (time.perf_counter() - t0) / number


def main(quick):
    scale = 0.2 if quick else 1.0
    daily, minute = downloads()
    logger.remove()
    import tarnwick.cmds.quotes.pricebar as pricebar
    from tarnwick.gateway.pricebar_cache import PricebarCache
    from tarnwick.state import HostState

    lines = []
    rounds = max(3, int(15 * scale))
    for name, hist in (("5y daily", daily), ("5d one-minute", minute)):
        number = max(2, int(20 * scale))
        ours, floor = compare(lambda: pricebar._normalize_yfinance_df(hist),
                              lambda: py_normalize(hist), number, rounds)
        lines.append((f"normalise {name} ({len(hist)} rows)", ours, floor, "plain pandas",
                      TARGETS["normalise"]))
        ours, floor = compare(
            lambda: pricebar._normalize_yfinance_df(hist).to_dict(orient="records"),
            lambda: py_normalize(hist).to_dict(orient="records"), number, rounds)
        lines.append((f"normalise + records {name}", ours, floor, "plain pandas",
                      TARGETS["normalise"]))

    with tempfile.TemporaryDirectory() as data_dir:
        os.environ["TARNWICK_DATA_DIR"] = data_dir
        os.environ.pop("HTTPS_PROXY", None)
        pricebar._pricebar_cache = None
        cache = pricebar._get_cache()
        key = PricebarCache.count_key("GEN", "day", "none", 100)
        bars = pricebar._normalize_yfinance_df(daily).to_dict(orient="records")[-100:]
        cache.set(key, bars)

        command = pricebar.CmdOpPricebar()
        command.symbol, command.rest, command.state = "GEN", ["day", "100"], HostState()
        result = asyncio.run(command.run())
        assert result.get("cached") is True and result["bars"] == bars, result

        number = max(200, int(5000 * scale))
        rest = ["day", "100"]
        through_run = lambda: command.run()  # noqa: E731
        method_alone = lambda: command._pricebar_yfinance(rest)  # noqa: E731

        def awaited(make):
            return asyncio.run(timed_awaits(make, number))

        ours = alone = floor = float("inf")
        for _ in range(rounds):
            gc.collect()
            floor = min(floor, best_of(lambda: cache.get(key), number, 1))
            gc.collect()
            ours = min(ours, awaited(through_run))
            gc.collect()
            alone = min(alone, awaited(method_alone))
        lines.append(("cached latest-N query through run()", ours, floor, "PricebarCache.get",
                      TARGETS["cached query"]))
        lines.append(("  the query method alone (no run, no fallback)", alone, floor,
                      "PricebarCache.get", TARGETS["cached query"]))
        pricebar._pricebar_cache = None
    return lines


if __name__ == "__main__":
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        results = main("--quick" in sys.argv)
    for line in results:
        show(*line)
