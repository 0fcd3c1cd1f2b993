"""The command's coroutines driven by hand, as event loops, `asyncio.wait_for`
and test tools drive them, and awaiting one another in a deep chain."""

import asyncio
import threading

import pytest

from deep_chains import run_child
from fixtures_broker import *  # noqa: F401,F403
from public_support import command as public_command


@pytest.mark.asyncio
async def test_stop_async_iteration_thrown_at_the_broker_request_reaches_the_guard(
        make_command, scripted_ib, no_public_road, logs):
    scripted_ib.push(daily(3), delay=asyncio.Event())  # never set: the request waits
    coro = make_command("AAPL", "day", "5").run()
    coro.send(None)
    assert len(scripted_ib.calls) == 1
    with pytest.raises(StopIteration) as stop:
        coro.throw(StopAsyncIteration("gone"))
    assert stop.value.value == {"public": ["day", "5"]}
    assert logs.levels_of("[AAPL] IBKR failed (gone), falling back to yfinance") == ["WARNING"]


@pytest.mark.asyncio
async def test_stop_async_iteration_thrown_during_a_download_leaves_run_as_itself(
        yf_replay, fresh_cache, printed, monkeypatch):
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    release = threading.Event()
    yf_replay.wait("CALM", event=release)
    coro = public_command("CALM", "day", "5").run()
    coro.send(None)
    thrown = StopAsyncIteration("gone")
    with pytest.raises(StopAsyncIteration) as info:
        coro.throw(thrown)
    assert info.value is thrown
    release.set()
    while not yf_replay.downloads or yf_replay.downloads[0].result is None:
        await asyncio.sleep(0.01)  # the worker runs on; nobody reads its result
    assert printed == []


def test_finished_run_refuses_reuse(pb, log_lines):
    cmd = pb.CmdOpPricebar()
    cmd.symbol, cmd.rest = "", []  # no symbol: answers at once
    coro = cmd.run()
    with pytest.raises(StopIteration):
        coro.send(None)
    for step in (lambda: coro.send(None), lambda: coro.throw(StopIteration("x")),
                 lambda: coro.throw(ValueError)):
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            step()
    assert coro.close() is None


def test_pricebar_whose_request_is_another_pricebar_200000_deep(tmp_path):
    out = run_child("pricebar", TARNWICK_DATA_DIR=str(tmp_path))
    assert out["error"] == "RecursionError" and 0 < out["requests"] < 200_000
    assert out["alive"] == 0
