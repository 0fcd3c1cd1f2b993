"""Deep chains of bridge coroutines awaiting one another, run in a child
process so that a C stack overflow kills only the child.

    python deep_chains.py pricebar          # the command's own _pricebar, 200,000 deep
    python deep_chains.py probe SCENARIO    # probe coroutines (PRICEBAR_PROBE_DIR)

Prints one JSON object. SCENARIO "send" steps a 200,000-deep chain; the others
first find how deep a chain gets before RecursionError, then build one nearly
that deep, suspend it on its innermost awaitable and end it: "cancel" (a task
cancelled), "throw" (CancelledError thrown in by hand), "close", "collect"
(dropped and collected), "refused" (a throw from deeper down, refused at the
limit, then a close).
"""

import asyncio
import collections.abc
import gc
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import types

DEPTH = 200_000
MARGIN = 50  # levels kept below the depth found, for the frames that end a chain


def run_child(*args, **env):
    """Runs this script in a child process, which must exit normally with
    nothing on stderr (no "Exception ignored", no unawaited coroutine); its JSON."""
    proc = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=50)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stderr == ""
    return json.loads(proc.stdout)


def load_probe(folder):
    """The probe module built for this interpreter (builds for others may sit
    in the same folder)."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(folder, "coro_probe" + suffix)
        if os.path.exists(path):
            spec = importlib.util.spec_from_file_location("coro_probe", path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
    raise AssertionError(f"no coro_probe module for this interpreter in {folder}")


def alive():
    """Coroutines not collected yet. (Nothing may run between making a
    coroutine and awaiting it at the limit, or it is left unawaited.)"""
    gc.collect()
    return sum(isinstance(o, collections.abc.Coroutine) for o in gc.get_objects())


def deepest(probe):
    """Steps a chain of `calls` coroutines, each creating the next only when
    it runs; (how deep it got, the error that ended it)."""
    reached = 0

    def level(n):
        nonlocal reached
        reached = n
        return probe.calls(lambda: level(n + 1)) if n < DEPTH else probe.returns(n)

    try:
        level(0).send(None)
        return reached, None
    except RecursionError as exc:
        return reached, type(exc).__name__


@types.coroutine
def waits(seen):
    try:
        yield "waiting"
    except BaseException as exc:
        seen.append(type(exc).__name__)
        raise


async def sleeps(seen):
    try:
        await asyncio.sleep(3600)
    except BaseException as exc:
        seen.append(type(exc).__name__)
        raise


def chain(probe, depth, bottom, log):
    coro = bottom
    for _ in range(depth):
        coro = probe.cleanup(coro, log)
    return coro


async def cancelled(top, seen):
    task = asyncio.ensure_future(top)
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        seen.append("task cancelled")


def throw_from_deeper(probe, top):
    """Throws into `top` from 100 coroutine levels deeper than it was built:
    the throw is refused before it reaches the bottom. What it left of `top`."""
    def level(n):
        return probe.calls(lambda: level(n - 1)) if n else attempt()

    def attempt():
        try:
            top.throw(asyncio.CancelledError())
            outcome = "thrown"
        except RecursionError:
            outcome = "refused"
        found.append((outcome, top.cr_suspended))
        return probe.returns(None)

    found = []
    try:
        level(100).send(None)
    except StopIteration:
        pass
    return found


def ends(probe, scenario, depth):
    """Suspends a chain `depth` deep and ends it as `scenario` says."""
    log, seen = [], []
    if scenario == "cancel":
        asyncio.run(cancelled(chain(probe, depth, sleeps(seen), log), seen))
        return {"unwound": len(log), "seen": seen}
    top = chain(probe, depth, waits(seen), log)
    assert top.send(None) == "waiting"
    if scenario == "refused":
        seen.append(throw_from_deeper(probe, top))
        seen.append(repr(top.close()))
    elif scenario == "throw":
        try:
            top.throw(asyncio.CancelledError())
        except asyncio.CancelledError:
            seen.append("raised")
    elif scenario == "close":
        seen.append(repr(top.close()))
    else:
        del top
        gc.collect()
    return {"unwound": len(log), "seen": seen}


def probe_main(scenario):
    probe = load_probe(os.environ["PRICEBAR_PROBE_DIR"])
    reached, error = deepest(probe)
    out = {"reached": reached, "error": error}
    if scenario != "send":
        out["depth"] = reached - MARGIN
        out.update(ends(probe, scenario, reached - MARGIN))
    out["alive"] = alive()
    return out


def pricebar_main():
    """_pricebar whose broker request is the next _pricebar coroutine."""
    from ib_async import Stock
    import tarnwick.cmds.quotes.pricebar as pb

    pb.logger.remove()  # loguru's default sink would write each level's line to stderr
    cmd = pb.CmdOpPricebar()
    cmd.symbol = "AAPL"
    requests = 0

    async def no_bars():
        return []

    class Broker:
        def reqHistoricalDataAsync(self, contract, **kwargs):
            nonlocal requests
            requests += 1
            if requests == DEPTH:
                return no_bars()
            return cmd._pricebar(contract, ["day", "5"])

    cmd.ib = Broker()
    try:
        asyncio.run(cmd._pricebar(Stock("AAPL", "SMART", "USD"), ["day", "5"]))
        error = None
    except RecursionError as exc:
        error = type(exc).__name__
    return {"requests": requests, "error": error, "alive": alive()}


if __name__ == "__main__":
    out = pricebar_main() if sys.argv[1] == "pricebar" else probe_main(sys.argv[2])
    print(json.dumps(out))
