"""Broker-road benchmark of the pricebar command.

    python bench/bench_broker.py [--rounds N]

Two figures, each a ratio of timings taken in this same run:

1. cached: a latest-N query answered from a fresh in-memory cache entry,
   awaited through run() on a running event loop, against PricebarCache.get
   of its key alone. Target: at most 5x.
2. miss: a cache miss answered by a scripted gateway with 5,000 one-minute
   bars, from run() to the returned result, against the same pandas work done
   from plain Python (DataFrame, convert_dtypes, tz_localize, to_string,
   to_dict("records")). Target: at most 1.3x.

loguru's sinks are removed and stdout goes to the null device while timing.
"""

import argparse
import asyncio
import contextlib
import datetime as dt
import os
import statistics
import sys
import tempfile
import time

from loguru import logger


def best_per_call(fn, calls, rounds):
    """Median over rounds of the mean time of one call."""
    samples = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - t0) / calls)
    return statistics.median(samples)


async def best_per_await(make, calls, rounds, between=None):
    samples = []
    for _ in range(rounds):
        total = 0.0
        for _ in range(calls):
            if between is not None:
                between()
            coro = make()
            t0 = time.perf_counter()
            await coro
            total += time.perf_counter() - t0
        samples.append(total / calls)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    opts = parser.parse_args()

    data_dir = tempfile.mkdtemp(prefix="bench-broker-")
    os.environ["TARNWICK_DATA_DIR"] = data_dir
    logger.remove()

    import pandas as pd
    import tarnwick.cmds.quotes.pricebar as pb
    from pricebar_sim.bars import EASTERN, minute_bars
    from pricebar_sim.ib_script import ScriptedIB
    from tarnwick.state import SimulatedState

    script = ScriptedIB()

    def command(*words):
        cmd = pb.CmdOpPricebar()
        cmd.symbol = "AAPL"
        cmd.rest = list(words)
        cmd.state = SimulatedState(script.ib)
        cmd.ib = script.ib
        return cmd

    cache = pb._get_cache()
    results = {}

    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        # -- 1. a fresh in-memory entry -------------------------------------
        key = "AAPL:day:none:count_100"
        cache.set(key, [{"close": float(i)} for i in range(100)])
        get_time = best_per_call(lambda: cache.get(key), 2000, opts.rounds)

        async def cached():
            return await best_per_await(lambda: command("day", "100").run(), 2000, opts.rounds)
        query_time = asyncio.run(cached())
        results["cached"] = (query_time, get_time, 5.0)

        # -- 2. a miss answered with 5,000 one-minute bars ------------------
        bars = minute_bars(5000, dt.datetime(2025, 6, 2, 9, 30), EASTERN, symbol="AAPL")
        miss_key = "AAPL:1m:none:count_5000"

        def plain():
            df = pd.DataFrame(bars)
            df = df.convert_dtypes()
            df["date"] = df["date"].dt.tz_localize(None)
            print("AAPL 1m (5000 bars)")
            print(df.to_string())
            return df.to_dict("records")

        def forget():
            with contextlib.suppress(KeyError):
                del cache.cache[miss_key]
            script.push(bars)

        miss_rounds, miss_calls = max(3, opts.rounds // 2), 3
        plain_time = best_per_call(plain, miss_calls, miss_rounds)

        async def missed():
            return await best_per_await(lambda: command("1m", "5000").run(), miss_calls,
                                        miss_rounds, between=forget)
        miss_time = asyncio.run(missed())
        assert len(cache.get(miss_key)) == 5000 and not script.unexpected
        results["miss"] = (miss_time, plain_time, 1.3)

    for name, (mine, base, target) in results.items():
        ratio = mine / base
        verdict = "ok" if ratio <= target else "OVER"
        print(f"{name:7s} {mine * 1e6:12.1f} us  vs {base * 1e6:12.1f} us  "
              f"ratio {ratio:5.2f}  (target <= {target})  {verdict}")


if __name__ == "__main__":
    sys.exit(main())
