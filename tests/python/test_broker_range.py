"""Date-range bars on the broker road, through run() and a scripted gateway."""

import datetime as dt

import pytest

from fixtures_broker import *  # noqa: F401,F403

TODAY = "today"  # resolved at run time: the end date without an end word

# words -> durationStr, barSizeSetting, whatToShow, end date, key, title
RANGES = [
    (("2025-01-01", "2025-06-01"), "151 D", "1 day", "TRADES", "2025-06-01",
     "AAPL:day:none:2025-01-01_2025-06-01", "AAPL day 2025-01-01 ~ 2025-06-01"),
    (("2025-01-01", "2026-01-01"), "365 D", "1 day", "TRADES", "2026-01-01",
     "AAPL:day:none:2025-01-01_2026-01-01", "AAPL day 2025-01-01 ~ 2026-01-01"),
    (("2024-01-01", "2025-01-01"), "2 Y", "1 day", "TRADES", "2025-01-01",
     "AAPL:day:none:2024-01-01_2025-01-01", "AAPL day 2024-01-01 ~ 2025-01-01"),
    (("2023-06-01", "2025-06-01"), "3 Y", "1 day", "TRADES", "2025-06-01",
     "AAPL:day:none:2023-06-01_2025-06-01", "AAPL day 2023-06-01 ~ 2025-06-01"),
    (("2025-01-01", "2025-06-01", "week", "adj"), "151 D", "1 week", "ADJUSTED_LAST",
     "2025-06-01", "AAPL:week:adj:2025-01-01_2025-06-01",
     "AAPL week 2025-01-01 ~ 2025-06-01 (adjusted)"),
    (("2025-01-01", "2025-06-01", "foo"), "151 D", "1 day", "TRADES", "2025-06-01",
     "AAPL:day:foo:2025-01-01_2025-06-01", "AAPL day 2025-01-01 ~ 2025-06-01"),
    (("2025-01-01", "2025-06-01", "d"), "151 D", "1 day", "TRADES", "2025-06-01",
     "AAPL:d:none:2025-01-01_2025-06-01", "AAPL d 2025-01-01 ~ 2025-06-01"),
    (("2025-01-01", "2025-06-01", "day", "forward", "extra"), "151 D", "1 day",
     "ADJUSTED_LAST", "2025-06-01", "AAPL:day:forward:2025-01-01_2025-06-01",
     "AAPL day 2025-01-01 ~ 2025-06-01 (adjusted)"),
    (("2025-01-01", "day", "2025-06-01"), None, "1 day", "TRADES", TODAY,
     "AAPL:day:2025-06-01:2025-01-01_{end}", "AAPL day 2025-01-01 ~ {end}"),
    (("2025-01-01", "week", "adj"), None, "1 week", "ADJUSTED_LAST", TODAY,
     "AAPL:week:adj:2025-01-01_{end}", "AAPL week 2025-01-01 ~ {end} (adjusted)"),
    (("yesterday",), "1 D", "1 day", "TRADES", TODAY,
     "AAPL:day:none:{start}_{end}", "AAPL day {start} ~ {end}"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("words,duration,bar_size,what,end,key,title", RANGES,
                         ids=[" ".join(c[0]) for c in RANGES])
async def test_words_choose_request_key_and_title(pb, scripted_ib, run_query, printed,
                                                  words, duration, bar_size, what, end, key,
                                                  title):
    scripted_ib.push(daily(3))
    result = await run_query("AAPL", *words)

    today = dt.date.today()
    start = pb._parse_date(words[0])
    end_date = today if end == TODAY else dt.date.fromisoformat(end)
    if duration is None:
        duration = pb._calc_duration((end_date - start).days)
    [call] = scripted_ib.calls
    assert type(call["endDateTime"]) is dt.date and call["endDateTime"] == end_date
    assert (call["durationStr"], call["barSizeSetting"], call["whatToShow"]) == (
        duration, bar_size, what)
    fill = {"start": start.isoformat(), "end": end_date.isoformat()}
    assert printed.titles == [title.format(**fill)]
    assert pb._get_cache().get(key.format(**fill)) is result["bars"]
    assert (result["start"], result["end"]) == (fill["start"], fill["end"])


@pytest.mark.asyncio
async def test_request_arguments_result_and_log(scripted_ib, run_query, printed, logs):
    scripted_ib.push(daily(3, dt.date(2025, 5, 30)))
    result = await run_query("AAPL", "2025-01-01", "2025-06-01")

    [call] = scripted_ib.calls
    assert call.args[0].symbol == "AAPL"
    assert call.keywords == ["endDateTime", "durationStr", "barSizeSetting", "whatToShow",
                             "useRTH", "keepUpToDate", "timeout"]
    assert [v for _, v in call.kwargs][4:] == [True, False, 60]
    assert list(result) == ["symbol", "period", "start", "end", "adjust", "bars", "source"]
    assert [result[k] for k in ("symbol", "period", "adjust", "source")] == [
        "AAPL", "day", "none", "ibkr"]
    assert logs.levels_of("[AAPL] history: 2025-01-01 \u2192 2025-06-01, period=day (1 day), "
                          "duration=151 D, what=TRADES") == ["INFO"]


@pytest.mark.asyncio
async def test_fresh_entry_answers_again(scripted_ib, run_query, printed, logs):
    scripted_ib.push(daily(3))
    first = await run_query("AAPL", "2025-01-01", "2025-06-01")
    second = await run_query("AAPL", "2025-01-01", "2025-06-01")

    assert len(scripted_ib.calls) == 1 and len(printed) == 1
    assert list(second) == ["symbol", "period", "start", "end", "adjust", "bars", "cached",
                            "source"]
    assert second["bars"] is first["bars"] and second["cached"] is True
    hits = [i for i, m in enumerate(logs.messages()) if "history" in m]
    assert [logs[i] for i in hits][-2:] == [
        ("INFO", "[AAPL] history: 2025-01-01 \u2192 2025-06-01, period=day (1 day), "
                 "duration=151 D, what=TRADES"),
        ("INFO", "[AAPL] history cache hit: 2025-01-01~2025-06-01 day none")]


@pytest.mark.asyncio
async def test_cached_empty_list_is_a_hit(pb, scripted_ib, run_query, printed):
    pb._get_cache().set("AAPL:day:none:2025-01-01_2025-06-01", [])
    result = await run_query("AAPL", "2025-01-01", "2025-06-01")
    assert (result["bars"], result["cached"]) == ([], True)
    assert scripted_ib.calls == []


@pytest.mark.asyncio
@pytest.mark.parametrize("words,start,end", [
    (("2025-06-01", "2025-01-01"), "2025-06-01", "2025-01-01"),
    (("2025-06-01", "2025-06-01"), "2025-06-01", "2025-06-01"),
    (("today",), TODAY, TODAY),
])
async def test_start_not_before_end_is_refused(pb, make_command, scripted_ib, run_query,
                                               printed, logs, no_public_road, words, start,
                                               end):
    today = dt.date.today().isoformat()
    start, end = (today if v == TODAY else v for v in (start, end))
    result = await run_query("AAPL", *words)

    assert result == {"public": list(words)}
    assert scripted_ib.calls == [] and pb._pricebar_cache is None
    assert logs.levels_of(f"Start must be before end: {start} >= {end}") == ["ERROR"]
    assert not [m for m in logs.messages() if "history" in m]

    direct = await make_command("AAPL")._history(None, list(words))
    assert list(direct.items()) == [("error", "Start must be before end"), ("start", start),
                                    ("end", end)]


@pytest.mark.asyncio
async def test_empty_answer_goes_to_public_data(pb, make_command, scripted_ib, run_query,
                                                printed, logs, no_public_road):
    scripted_ib.push([]).push([])
    result = await run_query("AAPL", "2025-01-01", "2025-06-01")

    assert result == {"public": ["2025-01-01", "2025-06-01"]}
    assert printed == []
    assert pb._get_cache().get("AAPL:day:none:2025-01-01_2025-06-01") is None
    assert logs.levels_of("[AAPL] No data in range 2025-01-01 \u2192 2025-06-01") == ["ERROR"]
    assert logs.levels_of("[AAPL] IBKR returned error (No data in range), falling back to "
                          "yfinance") == ["WARNING"]

    direct = await make_command("AAPL")._history(None, ["2025-01-01", "2025-06-01"])
    assert list(direct.items()) == [("error", "No data in range"), ("symbol", "AAPL"),
                                    ("start", "2025-01-01"), ("end", "2025-06-01")]


@pytest.mark.asyncio
async def test_bars_before_the_start_of_a_year_look_back_stay(scripted_ib, run_query, printed):
    bars = daily(600, dt.date(2025, 1, 1))  # reaches back well before 2024-01-01
    scripted_ib.push(bars)
    result = await run_query("AAPL", "2024-01-01", "2025-01-01")

    assert scripted_ib.calls[0]["durationStr"] == "2 Y"
    assert len(result["bars"]) == 600 and len(printed[0][1]) == 600
    assert result["bars"][0]["date"] == bars[0].date < dt.date(2024, 1, 1)


@pytest.mark.asyncio
async def test_failing_print_stores_nothing(pb, scripted_ib, run_query, printed, logs,
                                            no_public_road):
    def boom(df, title):
        raise ValueError("no terminal")
    printed.hook = boom
    scripted_ib.push(daily(3))
    await run_query("AAPL", "2025-01-01", "2025-06-01")
    assert pb._get_cache().get("AAPL:day:none:2025-01-01_2025-06-01") is None
    assert logs.levels_of("[AAPL] IBKR failed (no terminal), falling back to yfinance") == [
        "WARNING"]


def test_call_checks_rest_and_names_the_coroutine(make_command):
    cmd = make_command("AAPL")
    for bad in (("2025-01-01",), None):
        with pytest.raises(TypeError, match="rest"):
            cmd._history(None, bad)
    coro = cmd._history(contract=None, rest=["2025-01-01"])
    try:
        assert coro.__qualname__ == "CmdOpPricebar._history"
    finally:
        coro.close()
