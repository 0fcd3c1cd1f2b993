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

Each side is sampled in turns with the other, after a garbage collection, and
the best sample of each counts, so that load from other processes and
collector pauses fall on neither side alone. loguru's sinks are removed and
stdout goes to the null device while timing.
"""

import argparse
import asyncio
import contextlib
import datetime as dt
import gc
import os
import sys
import tempfile
import time

from loguru import logger


def sample(fn, calls):
    """Mean time of one call over `calls` calls."""
    gc.collect()
    t0 = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - t0) / calls


async def sample_await(make, calls, before=None):
    """Mean time of awaiting one new coroutine from `make`, over `calls`."""
    gc.collect()
    total = 0.0
    for _ in range(calls):
        if before is not None:
            before()
        coro = make()
        t0 = time.perf_counter()
        await coro
        total += time.perf_counter() - t0
    return total / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    opts = parser.parse_args()

    os.environ["TARNWICK_DATA_DIR"] = tempfile.mkdtemp(prefix="bench-broker-")
    logger.remove()

    import pandas as pd
    import tarnwick.cmds.quotes.pricebar as pb
    from pricebar_sim.bars import EASTERN, minute_bars
    from pricebar_sim.ib_script import ScriptedIB
    from ib_async import Stock
    from tarnwick.state import SimulatedState

    script = ScriptedIB()
    host_state = SimulatedState(script.ib)

    class PromptState:
        """A host state whose lookup answers at once with one prepared contract."""

        connected = True

        def __init__(self):
            self.answer = ("AAPL", Stock("AAPL", "SMART", "USD"))

        async def positionalQuoteRepopulate(self, symbol):
            return self.answer

    def command(*words, state=None):
        cmd = pb.CmdOpPricebar()
        cmd.symbol = "AAPL"
        cmd.rest = list(words)
        cmd.state = state if state is not None else host_state
        cmd.ib = script.ib
        return cmd

    cache = pb._get_cache()
    bars = minute_bars(5000, dt.datetime(2025, 6, 2, 9, 30), EASTERN, symbol="AAPL")
    miss_key = "AAPL:1m:none:count_5000"
    hit_key = "AAPL:day:none:count_100"
    cache.set(hit_key, [{"close": float(i)} for i in range(100)])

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

    async def measure():
        got, hit, prompt, base, miss = [], [], [], [], []
        prompt_state = PromptState()
        for _ in range(opts.rounds):
            got.append(sample(lambda: cache.get(hit_key), 2000))
            hit.append(await sample_await(lambda: command("day", "100").run(), 2000))
            prompt.append(await sample_await(
                lambda: command("day", "100", state=prompt_state).run(), 2000))
        for _ in range(max(3, opts.rounds // 2)):
            base.append(sample(plain, 1))
            miss.append(await sample_await(lambda: command("1m", "5000").run(), 1, forget))
        return min(hit), min(prompt), min(got), min(miss), min(base)

    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        hit, prompt, got, miss, base = asyncio.run(measure())
    assert len(cache.get(miss_key)) == 5000 and not script.unexpected

    for name, mine, other, target in (("cached", hit, got, 5.0), ("miss", miss, base, 1.3)):
        ratio = mine / other
        verdict = "ok" if ratio <= target else "OVER"
        print(f"{name:7s} {mine * 1e6:12.1f} us  vs {other * 1e6:12.1f} us  "
              f"ratio {ratio:5.2f}  (target <= {target})  {verdict}")
    # The same cached query with the host's lookup out of the way: what the
    # command itself adds to the get.
    print(f"cached, host lookup answered at once: {prompt * 1e6:.1f} us, "
          f"ratio {prompt / got:5.2f}")


if __name__ == "__main__":
    sys.exit(main())
