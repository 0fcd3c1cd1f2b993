"""Cost of naming the module's log records after the module.

    python bench/bench_log.py [--rounds N]

Each line the module logs goes through a loguru logger patched to set the
record's `name` and `function`. The extra cost per line is that patcher's
run. It is measured on a module road that logs exactly one line (run() of a
command without a symbol, driven by hand, no event loop), with the module's
`logger` replaced by stand-ins whose patch() hands back the logger with the
module's own patcher applied 0 or STACK times; the difference, divided by
STACK, is the cost of one patcher run, free of the noise of one record's
build (some 15-20 us of loguru's own work, which moves between samples by
far more than the figure measured). The patcher called on its own, on a
record-like dict, is timed too: the steadier figure of the two, and an upper
bound (it includes the loop's own call overhead).

One sink is attached, filtered on another module's name: without a sink
loguru builds no record (and runs no patcher) at all; a sink that writes
would only add its own cost to every side.
"""

import argparse

from loguru import logger

import tarnwick.cmds.quotes.pricebar as pb
from bench_broker import sample

STACK = 50


class Patched:
    """Stands in for `logger`: patch(p) gives the logger with p applied `times` times."""

    def __init__(self, times):
        self.times = times
        self.patcher = None

    def patch(self, patcher):
        self.patcher = patcher
        out = logger
        for _ in range(self.times):
            out = out.patch(patcher)
        return out


def drive(cmd):
    coro = cmd.run()
    try:
        coro.send(None)
    except StopIteration:
        return
    raise AssertionError("run() suspended")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=5_000)
    opts = parser.parse_args()

    cmd = pb.CmdOpPricebar()
    cmd.symbol, cmd.rest = "", []
    sides = {"real": pb.logger, "none": Patched(0), "stacked": Patched(STACK)}

    def with_logger(which):
        def go():
            pb.logger = sides[which]
            drive(cmd)
        return go

    logger.remove()
    seen = []
    check = logger.add(lambda m: seen.append(m.record["name"]), format="{message}", level=0)
    for which in sides:
        with_logger(which)()
    assert seen == ["tarnwick.cmds.quotes.pricebar", __name__, "tarnwick.cmds.quotes.pricebar"], seen
    logger.remove(check)
    logger.add(lambda m: None, filter="elsewhere", format="{message}", level=0)

    best = dict.fromkeys(sides, float("inf"))
    order = list(sides)
    for _ in range(opts.rounds):
        order = order[1:] + order[:1]
        for which in order:
            best[which] = min(best[which], sample(with_logger(which), opts.calls))
    pb.logger = sides["real"]

    patcher = sides["stacked"].patcher
    record = {"name": "x", "function": "y", "line": 1, "message": "No symbol provided"}
    alone = min(sample(lambda: patcher(record), opts.calls * 20) for _ in range(opts.rounds))

    us = {k: v * 1e6 for k, v in best.items()}
    print(f"run() logging one line, records named: {us['real']:.2f} us")
    print(f"the same, logger not patched:          {us['none']:.2f} us")
    print(f"the same, {STACK} patcher runs per line:    {us['stacked']:.2f} us")
    print(f"extra cost per line:                   {(us['stacked'] - us['none']) / STACK:.3f} us"
          " (target <= 1)")
    print(f"the patcher called on its own:         {alone * 1e6:.3f} us")


if __name__ == "__main__":
    main()
