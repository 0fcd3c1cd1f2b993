"""Intraday bars on the broker road, through run() and a scripted gateway."""

import datetime as dt
import time

import pandas as pd
import pytest
from ib_async import Stock

from fixtures_broker import *  # noqa: F401,F403


@pytest.mark.asyncio
async def test_request_result_and_naive_wall_clock_stamps(pb, scripted_ib, run_query, printed,
                                                          logs):
    bars = minutes(5)
    scripted_ib.push(bars)
    result = await run_query("AAPL", "intraday")

    [call] = scripted_ib.calls
    assert isinstance(call.args[0], Stock)
    assert call.kwargs == [("endDateTime", ""), ("durationStr", "1 D"),
                           ("barSizeSetting", "1 min"), ("whatToShow", "TRADES"),
                           ("useRTH", True), ("keepUpToDate", False), ("timeout", 60)]
    assert list(result) == ["symbol", "type", "bars", "source"]
    assert (result["symbol"], result["type"], result["source"]) == ("AAPL", "intraday", "ibkr")
    stamps = [r["date"] for r in result["bars"]]
    assert stamps == [pd.Timestamp(2025, 6, 2, 9, 30 + i) for i in range(5)]
    assert all(s.tzinfo is None for s in stamps)
    assert printed.titles == ["AAPL Intraday"]
    assert pb._get_cache().get("AAPL:intraday:rth") is result["bars"]
    assert logs.levels_of("[AAPL] intraday") == ["INFO"]


@pytest.mark.asyncio
async def test_utc_stamps_keep_their_utc_wall_clock(scripted_ib, run_query, printed):
    from pricebar_sim.bars import minute_bars
    scripted_ib.push(minute_bars(2, dt.datetime(2025, 6, 2, 13, 30), dt.timezone.utc))
    result = await run_query("AAPL", "intraday")
    assert [r["date"] for r in result["bars"]] == [pd.Timestamp(2025, 6, 2, 13, 30),
                                                   pd.Timestamp(2025, 6, 2, 13, 31)]


@pytest.mark.asyncio
async def test_hit_within_two_minutes(pb, make_command, scripted_ib, run_query, printed, logs):
    scripted_ib.push(minutes(3))
    first = await run_query("AAPL", "intraday")
    second = await run_query("AAPL", "intraday")

    assert len(scripted_ib.calls) == 1 and len(printed) == 1
    assert list(second) == ["symbol", "type", "bars", "source"]
    assert second["bars"] is first["bars"] and second["source"] == "ibkr"
    assert logs.levels_of("[AAPL] intraday cache hit") == ["INFO"]

    direct = await make_command("AAPL")._intraday(contract=None)
    assert list(direct.items()) == [("symbol", "AAPL"), ("type", "intraday"),
                                    ("bars", first["bars"]), ("source", "cache")]


@pytest.mark.asyncio
async def test_entry_of_the_public_road_answers(pb, scripted_ib, run_query, printed):
    stored = [{"date": pd.Timestamp(2025, 6, 2, 9, 30), "close": 1.0}]
    pb._get_cache().set("AAPL:intraday:rth", stored)
    result = await run_query("AAPL", "intraday")
    assert result["bars"] is stored and result["source"] == "ibkr"
    assert scripted_ib.calls == [] and printed == []


@pytest.mark.asyncio
async def test_stale_entry_asks_the_gateway_again(pb, scripted_ib, run_query, printed):
    pb._get_cache().cache["AAPL:intraday:rth"] = {"bars": [], "cached_at": time.time() - 121}
    scripted_ib.push(minutes(2))
    result = await run_query("AAPL", "intraday")
    assert len(scripted_ib.calls) == 1 and len(result["bars"]) == 2
    assert pb._get_cache().get("AAPL:intraday:rth") is result["bars"]


@pytest.mark.asyncio
async def test_empty_answer_goes_to_public_data(pb, make_command, scripted_ib, run_query,
                                                printed, logs, no_public_road):
    scripted_ib.push([]).push([])
    result = await run_query("AAPL", "intraday")

    assert result == {"public": ["intraday"]}
    assert printed == [] and pb._get_cache().get("AAPL:intraday:rth") is None
    assert logs.levels_of("[AAPL] No intraday data") == ["ERROR"]
    assert logs.levels_of("[AAPL] IBKR returned error (No intraday data), falling back to "
                          "yfinance") == ["WARNING"]

    direct = await make_command("AAPL")._intraday(None)
    assert list(direct.items()) == [("error", "No intraday data"), ("symbol", "AAPL")]


@pytest.mark.asyncio
async def test_failing_print_stores_nothing(pb, scripted_ib, run_query, printed,
                                            no_public_road):
    def boom(df, title):
        raise OSError("closed")
    printed.hook = boom
    scripted_ib.push(minutes(2))
    assert await run_query("AAPL", "intraday") == {"public": ["intraday"]}
    assert pb._get_cache().get("AAPL:intraday:rth") is None


@pytest.mark.asyncio
async def test_lower_case_symbol_shares_the_upper_case_key(pb, scripted_ib, run_query, printed,
                                                           logs):
    scripted_ib.push(minutes(2))
    result = await run_query("aapl", "intraday")
    assert result["symbol"] == "aapl"
    assert printed.titles == ["aapl Intraday"]
    assert pb._get_cache().get("AAPL:intraday:rth") is result["bars"]
    assert logs.levels_of("[aapl] intraday") == ["INFO"]

    again = await run_query("AAPL", "intraday")
    assert again["bars"] is result["bars"]


def test_takes_one_argument_besides_the_command(make_command):
    cmd = make_command("AAPL")
    with pytest.raises(TypeError):
        cmd._intraday()
    with pytest.raises(TypeError):
        cmd._intraday(None, [])
    coro = cmd._intraday(None)
    try:
        assert coro.__qualname__ == "CmdOpPricebar._intraday"
    finally:
        coro.close()
