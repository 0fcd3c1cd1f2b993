"""Latest-N bars on the broker road, through run() and a scripted gateway."""

import asyncio
import math

import pytest
from ib_async import Stock

from fixtures_broker import *  # noqa: F401,F403

REQUEST_KEYWORDS = ["endDateTime", "durationStr", "barSizeSetting", "whatToShow",
                    "useRTH", "keepUpToDate", "timeout"]

# words -> period, count, adjust, whatToShow, barSizeSetting, durationStr
LOOK_BACK = [
    ((), "day", 250, "none", "TRADES", "1 day", "350 D"),
    (("1m",), "1m", 120, "none", "TRADES", "1 min", "1 D"),
    (("5m",), "5m", 78, "none", "TRADES", "5 mins", "1 D"),
    (("15m",), "15m", 130, "none", "TRADES", "15 mins", "2 D"),
    (("30m",), "30m", 130, "none", "TRADES", "30 mins", "3 D"),
    (("1h",), "1h", 130, "none", "TRADES", "1 hour", "6 D"),
    (("day",), "day", 250, "none", "TRADES", "1 day", "350 D"),
    (("week",), "week", 156, "none", "TRADES", "1 week", "4 Y"),
    (("month",), "month", 60, "none", "TRADES", "1 month", "5 Y"),
    (("year",), "year", 120, "none", "TRADES", "1 month", "10 Y"),
    (("minute",), "minute", 100, "none", "TRADES", "1 min", "1 D"),
    (("hour",), "hour", 100, "none", "TRADES", "1 hour", "5 D"),
    (("d",), "d", 100, "none", "TRADES", "1 day", "100 D"),
    (("1d",), "1d", 100, "none", "TRADES", "1 day", "100 D"),
    (("w",), "w", 100, "none", "TRADES", "1 week", "2 Y"),
    (("m",), "m", 100, "none", "TRADES", "1 month", "9 Y"),
    (("y",), "y", 100, "none", "TRADES", "1 month", "9 Y"),
    (("1mo",), "1mo", 100, "none", "TRADES", "1 month", "9 Y"),
    (("day", "100"), "day", 100, "none", "TRADES", "1 day", "140 D"),
    (("day", "260"), "day", 260, "none", "TRADES", "1 day", "364 D"),
    (("day", "261"), "day", 261, "none", "TRADES", "1 day", "2 Y"),
    (("day", "300"), "day", 300, "none", "TRADES", "1 day", "2 Y"),
    (("week", "52"), "week", 52, "none", "TRADES", "1 week", "2 Y"),
    (("1h", "500"), "1h", 500, "none", "TRADES", "1 hour", "21 D"),
    (("month", "12"), "month", 12, "none", "TRADES", "1 month", "360 D"),
    (("5m", "200", "adj"), "5m", 200, "adj", "ADJUSTED_LAST", "5 mins", "1 D"),
    (("100",), "day", 100, "none", "TRADES", "1 day", "140 D"),
    (("adj",), "day", 250, "adj", "ADJUSTED_LAST", "1 day", "350 D"),
    (("forward",), "day", 250, "forward", "ADJUSTED_LAST", "1 day", "350 D"),
    (("100", "5m"), "day", 100, "5m", "TRADES", "1 day", "140 D"),
    (("DAY",), "day", 250, "DAY", "TRADES", "1 day", "350 D"),
    (("day", "100", "ADJ"), "day", 100, "ADJ", "TRADES", "1 day", "140 D"),
    (("day", "0100"), "day", 100, "none", "TRADES", "1 day", "140 D"),
    (("day", "1.5"), "day", 250, "1.5", "TRADES", "1 day", "350 D"),
    (("day", "100", "adj", "extra"), "day", 100, "adj", "ADJUSTED_LAST", "1 day", "140 D"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("words,period,count,adjust,what,bar_size,duration", LOOK_BACK,
                         ids=[" ".join(c[0]) or "no-words" for c in LOOK_BACK])
async def test_words_choose_request_and_key(pb, scripted_ib, run_query, printed,
                                            words, period, count, adjust, what, bar_size,
                                            duration):
    scripted_ib.push(daily(3))
    result = await run_query("AAPL", *words)

    [call] = scripted_ib.calls
    assert (call["durationStr"], call["barSizeSetting"], call["whatToShow"]) == (
        duration, bar_size, what)
    assert (result["period"], result["adjust"]) == (period, adjust)
    key = f"AAPL:{period}:{adjust}:count_{count}"
    assert pb._get_cache().get(key) is result["bars"]
    assert printed.titles[0].endswith(" (adjusted)") == (what == "ADJUSTED_LAST")


@pytest.mark.asyncio
async def test_look_back_of_a_count_beyond_machine_integers(pb, scripted_ib, run_query, printed):
    count = 10**20
    scripted_ib.push(daily(3))
    await run_query("AAPL", "day", str(count))
    expected = pb._calc_duration(math.ceil(count * 86400 * 1.4 / 86400.0))
    assert scripted_ib.calls[0]["durationStr"] == expected


@pytest.mark.asyncio
async def test_request_arguments_and_their_order(scripted_ib, run_query, printed, logs):
    scripted_ib.push(daily(3))
    await run_query("AAPL", "day", "100")

    [call] = scripted_ib.calls
    [contract] = call.args
    assert isinstance(contract, Stock) and contract.symbol == "AAPL"
    assert call.keywords == REQUEST_KEYWORDS
    values = [value for _, value in call.kwargs]
    assert values == ["", "140 D", "1 day", "TRADES", True, False, 60]
    assert type(values[-1]) is int
    assert ("INFO", "[AAPL] pricebar: period=day (1 day), count=100, duration=140 D, "
                    "what=TRADES") in logs


@pytest.mark.asyncio
async def test_fresh_answer_result_and_records(scripted_ib, run_query, printed, logs):
    bars = daily(3)
    scripted_ib.push(bars)
    result = await run_query("AAPL", "day", "3")

    assert list(result) == ["symbol", "period", "count", "adjust", "bars", "source"]
    assert result["symbol"] == "AAPL" and result["count"] == 3 and result["source"] == "ibkr"
    first = result["bars"][0]
    assert list(first) == ["date", "open", "high", "low", "close", "volume", "average",
                           "barCount"]
    assert first["date"] == bars[0].date and type(first["date"]).__name__ == "date"
    assert [r["close"] for r in result["bars"]] == [b.close for b in bars]
    # Nothing is logged after the request line on a fresh answer.
    assert logs.messages()[-1].startswith("[AAPL] pricebar: period=day")


@pytest.mark.asyncio
@pytest.mark.parametrize("answered,kept", [(30, 10), (10, 10), (4, 4)])
async def test_trim_keeps_the_last_count_bars(scripted_ib, run_query, printed, answered, kept):
    bars = daily(answered)
    scripted_ib.push(bars)
    result = await run_query("AAPL", "day", "10")

    assert result["count"] == kept
    assert [r["date"] for r in result["bars"]] == [b.date for b in bars[-kept:]]
    assert printed.titles == [f"AAPL day ({kept} bars)"]
    assert len(printed[0][1]) == kept


@pytest.mark.asyncio
async def test_adjusted_title(scripted_ib, run_query, printed):
    scripted_ib.push(minutes(250))
    await run_query("AAPL", "5m", "200", "adj")
    assert printed.titles == ["AAPL 5m (200 bars) (adjusted)"]


@pytest.mark.asyncio
async def test_exact_hit_answers_the_stored_list(scripted_ib, run_query, printed, logs):
    scripted_ib.push(daily(5))
    first = await run_query("AAPL", "day", "5")
    second = await run_query("AAPL", "day", "5")

    assert len(scripted_ib.calls) == 1 and len(printed) == 1
    assert list(second) == ["symbol", "period", "count", "adjust", "bars", "cached", "source"]
    assert second["bars"] is first["bars"]
    assert (second["count"], second["cached"], second["source"]) == (5, True, "ibkr")
    assert logs.levels_of("[AAPL] pricebar exact cache hit: day 5 none") == ["INFO"]


@pytest.mark.asyncio
async def test_cached_empty_list_is_an_exact_hit(pb, scripted_ib, run_query, printed):
    pb._get_cache().set("AAPL:day:none:count_250", [])
    result = await run_query("AAPL")
    assert (result["count"], result["bars"], result["cached"]) == (0, [], True)
    assert scripted_ib.calls == [] and printed == []


@pytest.mark.asyncio
async def test_larger_count_hit_is_stored_under_the_exact_key(pb, scripted_ib, run_query,
                                                              printed, logs):
    scripted_ib.push(daily(20))
    larger = await run_query("AAPL", "day", "20")
    smaller = await run_query("AAPL", "day", "8")

    assert list(smaller) == ["symbol", "period", "count", "adjust", "bars", "cached", "source"]
    assert smaller["bars"] == larger["bars"][-8:]
    assert (smaller["count"], smaller["cached"]) == (8, True)
    assert pb._get_cache().get("AAPL:day:none:count_8") is smaller["bars"]
    assert logs.levels_of("[AAPL] pricebar larger-cache hit: day 8 none") == ["INFO"]

    again = await run_query("AAPL", "day", "8")
    assert again["bars"] is smaller["bars"]
    assert logs.levels_of("[AAPL] pricebar exact cache hit: day 8 none") == ["INFO"]
    assert len(scripted_ib.calls) == 1 and len(printed) == 1


@pytest.mark.asyncio
async def test_larger_hit_does_not_cross_adjust_or_period(scripted_ib, run_query, printed):
    scripted_ib.push(daily(20)).push(daily(8)).push(daily(8))
    await run_query("AAPL", "day", "20")
    await run_query("AAPL", "day", "8", "adj")
    await run_query("AAPL", "d", "8")
    assert len(scripted_ib.calls) == 3


@pytest.mark.asyncio
async def test_print_comes_before_the_store(pb, scripted_ib, run_query, printed):
    seen = []
    printed.hook = lambda df, title: seen.append(pb._get_cache().get("AAPL:day:none:count_3"))
    scripted_ib.push(daily(3))
    result = await run_query("AAPL", "day", "3")
    assert seen == [None]
    assert pb._get_cache().get("AAPL:day:none:count_3") is result["bars"]


@pytest.mark.asyncio
async def test_failing_print_stores_nothing_and_falls_back(pb, scripted_ib, run_query, printed,
                                                           logs, no_public_road):
    def boom(df, title):
        raise RuntimeError("terminal gone")
    printed.hook = boom
    scripted_ib.push(daily(3))
    result = await run_query("AAPL", "day", "3")

    assert result == {"public": ["day", "3"]}
    assert pb._get_cache().get("AAPL:day:none:count_3") is None
    assert logs.levels_of("[AAPL] IBKR failed (terminal gone), falling back to yfinance") == [
        "WARNING"]


@pytest.mark.asyncio
@pytest.mark.parametrize("answer", [[], "timeout"])
async def test_empty_answer_goes_to_public_data(pb, scripted_ib, run_query, printed, logs,
                                                no_public_road, answer):
    if answer == "timeout":
        scripted_ib.push_timeout()
    else:
        scripted_ib.push(answer)
    result = await run_query("AAPL", "day", "5")

    assert result == {"public": ["day", "5"]}
    assert printed == []
    assert pb._get_cache().get("AAPL:day:none:count_5") is None
    assert logs.levels_of("[AAPL] No data returned") == ["ERROR"]
    assert logs.levels_of(
        "[AAPL] IBKR returned error (No data returned), falling back to yfinance") == ["WARNING"]


@pytest.mark.asyncio
async def test_no_data_result_shape(make_command, scripted_ib, printed):
    scripted_ib.push([])
    cmd = make_command("AAPL")
    result = await cmd._pricebar(Stock("AAPL", "SMART", "USD"), [])
    assert list(result.items()) == [("error", "No data returned"), ("symbol", "AAPL")]


@pytest.mark.asyncio
async def test_gateway_error_falls_back(pb, scripted_ib, run_query, printed, logs,
                                        no_public_road):
    scripted_ib.push(ConnectionError("Not connected"))
    result = await run_query("AAPL")
    assert result == {"public": []}
    assert logs.levels_of("[AAPL] IBKR failed (Not connected), falling back to yfinance") == [
        "WARNING"]


@pytest.mark.asyncio
@pytest.mark.parametrize("count", ["0", "-5", "-0"])
async def test_counts_below_one_are_refused(pb, make_command, scripted_ib, run_query, printed,
                                            logs, no_public_road, count):
    result = await run_query("AAPL", "day", count)

    assert result == {"public": ["day", count]}
    assert scripted_ib.calls == [] and printed == []
    assert pb._pricebar_cache is None  # the cache was never reached
    assert logs.levels_of(f"[AAPL] Count must be at least 1: {int(count)}") == ["ERROR"]
    assert logs.levels_of(
        "[AAPL] IBKR returned error (Count must be at least 1), falling back to yfinance") == [
        "WARNING"]

    direct = await make_command("AAPL")._pricebar(None, ["day", count])
    assert list(direct.items()) == [("error", "Count must be at least 1"), ("symbol", "AAPL")]


def test_call_checks_rest_and_names_the_coroutine(make_command):
    cmd = make_command("AAPL")
    for bad in (("day",), None, type("L", (list,), {})()):
        with pytest.raises(TypeError, match="rest"):
            cmd._pricebar(None, bad)
    coro = cmd._pricebar(contract=None, rest=[])
    try:
        assert coro.__qualname__ == "CmdOpPricebar._pricebar"
    finally:
        coro.close()


@pytest.mark.asyncio
async def test_cancelled_request_stores_nothing_and_is_not_a_failure(
        pb, scripted_ib, make_command, printed, logs, no_public_road):
    never = asyncio.Event()
    scripted_ib.push(daily(3), delay=never)
    task = asyncio.ensure_future(make_command("AAPL", "day", "3").run())
    while not scripted_ib.calls:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    assert printed == [] and no_public_road == []
    assert pb._get_cache().get("AAPL:day:none:count_3") is None
    assert not logs.messages("WARNING")
