"""The public-data queries (latest N, date range, intraday) through `run`
without a gateway, over the real yfinance with a replayed service."""

import asyncio
import datetime as dt
import threading

import pytest

import tarnwick.cmds.quotes.pricebar as pricebar
from public_support import ask, cache, command, fallback_lines, printed, records  # noqa: F401
from tarnwick.gateway.pricebar_cache import PricebarCache

pytestmark = pytest.mark.asyncio


def recent_days(replay, symbol, back_start, back_end):
    """Two calendar dates of the recorded daily bars, counted back from the last one."""
    index = replay.symbols[symbol].frames["1d"].index
    return index[-back_start].date(), index[-back_end].date()


def fail_printing(monkeypatch):
    def printFrame(df, title):
        raise RuntimeError("terminal gone")
    monkeypatch.setattr(pricebar, "printFrame", printFrame)


# ---- latest N -------------------------------------------------------------------


@pytest.mark.parametrize("words, period, count, adjust, yf_period, interval, auto_adjust", [
    ((), "day", 250, "none", "5y", "1d", False),
    (("300",), "day", 300, "none", "5y", "1d", False),
    (("5m", "200", "adj"), "5m", 200, "adj", "5d", "5m", True),
    (("week",), "week", 156, "none", "max", "1wk", False),
    (("1h", "forward"), "1h", 130, "forward", "6mo", "60m", True),
    (("year",), "year", 120, "none", "max", "1mo", False),
    (("day", "adj", "20"), "day", 250, "adj", "5y", "1d", True),
    (("minute", "50"), "minute", 50, "none", "1y", "1d", False),
    (("m",), "m", 100, "none", "1y", "1d", False),
    (("day", "ADJ"), "day", 250, "ADJ", "5y", "1d", False),
])
async def test_latest_words_choose_the_download_and_the_key(
        yf_replay, printed, log_lines, words, period, count, adjust, yf_period, interval, auto_adjust):
    yf_replay.add_symbol("GEN")  # generated bars for every interval
    result = await ask("GEN", *words)

    [download] = yf_replay.downloads
    assert download.kwargs == [("period", yf_period), ("interval", interval), ("auto_adjust", auto_adjust)]
    assert log_lines == fallback_lines("GEN", *words) + [
        ("INFO", f"[GEN] yfinance pricebar: period={yf_period}, interval={interval}, "
                 f"count={count}, adjust={auto_adjust}"),
    ]
    assert list(result) == ["symbol", "period", "count", "adjust", "bars", "source"]
    assert result["symbol"] == "GEN" and result["period"] == period and result["adjust"] == adjust
    assert result["source"] == "yfinance"
    bars = result["bars"]
    assert 0 < len(bars) <= count and result["count"] == len(bars)
    assert cache().get(PricebarCache.count_key("GEN", period, adjust, count)) == bars
    [(_, title)] = printed
    assert title == f"GEN {period} ({len(bars)} bars) [yfinance]"


async def test_latest_keeps_the_last_count_records_and_prints_exactly_them(yf_replay, printed):
    result = await ask("CALM", "day", "3")
    everything = records(yf_replay.downloads[0].result)
    assert result["bars"] == everything[-3:] and result["count"] == 3
    [(table, title)] = printed
    assert title == "CALM day (3 bars) [yfinance]"
    assert table.to_dict(orient="records") == everything[-3:]
    assert cache().get("CALM:day:none:count_3") == result["bars"]


async def test_latest_with_fewer_records_than_asked_keeps_them_all(yf_replay, printed, log_lines):
    result = await ask("CALM", "day", "5000")
    everything = records(yf_replay.downloads[0].result)
    assert result["bars"] == everything and result["count"] == len(everything) < 5000
    assert printed[0][1] == f"CALM day ({len(everything)} bars) [yfinance]"

    # the shorter list stands under the requested count: a repeat is an exact hit
    del log_lines[:]
    again = await ask("CALM", "day", "5000")
    assert again == {"symbol": "CALM", "period": "day", "count": len(everything), "adjust": "none",
                     "bars": result["bars"], "cached": True}
    assert len(yf_replay.downloads) == 1
    assert log_lines == fallback_lines("CALM", "day", "5000")


@pytest.mark.parametrize("count", ["0", "-5"])
async def test_latest_refuses_counts_below_one(yf_replay, printed, log_lines, count):
    result = await ask("CALM", "day", count)
    assert list(result.items()) == [("error", "Count must be at least 1"), ("symbol", "CALM")]
    assert log_lines[-1] == ("ERROR", f"[CALM] Count must be at least 1: {int(count)}")
    assert yf_replay.downloads == [] and printed == []
    assert pricebar._pricebar_cache is None  # the cache was never reached


async def test_latest_is_answered_by_an_entry_of_the_broker_road(yf_replay, printed, log_lines):
    bars = [{"date": dt.date(2025, 1, 2), "close": 1.0}]
    cache().set(PricebarCache.count_key("CALM", "day", "none", 100), bars)
    result = await ask("CALM", "day", "100")
    assert result == {"symbol": "CALM", "period": "day", "count": 1, "adjust": "none",
                      "bars": bars, "cached": True}
    assert yf_replay.downloads == [] and printed == []
    assert log_lines == fallback_lines("CALM", "day", "100")


async def test_latest_cuts_a_larger_cached_count(yf_replay, printed):
    bars = [{"n": i} for i in range(300)]
    cache().set(PricebarCache.count_key("CALM", "day", "none", 300), bars)
    result = await ask("CALM", "day", "100")
    assert result["bars"] == bars[-100:] and result["count"] == 100 and result["cached"] is True
    assert cache().get("CALM:day:none:count_100") == bars[-100:]
    assert yf_replay.downloads == []


async def test_latest_failed_download_writes_two_lines(yf_replay, printed, log_lines):
    yf_replay.raise_in_history("CALM", RuntimeError("rate limited"))
    result = await ask("CALM")
    assert list(result.items()) == [("error", "No data returned"), ("symbol", "CALM")]
    assert log_lines[-2:] == [("ERROR", "[CALM] yfinance fetch failed: rate limited"),
                              ("ERROR", "[CALM] yfinance returned no data")]
    assert printed == [] and cache().get("CALM:day:none:count_250") is None


async def test_latest_empty_download(yf_replay, printed, log_lines):
    yf_replay.empty("CALM")
    result = await ask("CALM")
    assert result == {"error": "No data returned", "symbol": "CALM"}
    assert log_lines[-1] == ("ERROR", "[CALM] yfinance returned no data")
    assert printed == [] and cache().get("CALM:day:none:count_250") is None


async def test_latest_prints_before_storing(yf_replay, printed, monkeypatch):
    fail_printing(monkeypatch)
    with pytest.raises(RuntimeError, match="terminal gone"):
        await ask("CALM", "day", "10")
    assert cache().get("CALM:day:none:count_10") is None


async def test_latest_query_method_refuses_rest_that_is_not_a_list(printed):
    with pytest.raises(TypeError, match="rest"):
        command("CALM")._pricebar_yfinance(("day",))


# ---- date range -----------------------------------------------------------------


async def test_range_downloads_prints_stores_and_returns(yf_replay, printed, log_lines):
    start, end = recent_days(yf_replay, "CALM", 30, 10)
    s, e = start.isoformat(), end.isoformat()
    result = await ask("CALM", s, e)

    [download] = yf_replay.downloads
    assert download.kwargs == [("start", start), ("end", end), ("interval", "1d"), ("auto_adjust", False)]
    assert type(download.kwargs[0][1]) is dt.date
    assert log_lines == fallback_lines("CALM", s, e) + [
        ("INFO", f"[CALM] yfinance history: {s} \u2192 {e}, interval=1d, adjust=False")]
    assert list(result) == ["symbol", "period", "start", "end", "adjust", "bars", "source"]
    assert (result["start"], result["end"], result["source"]) == (s, e, "yfinance")
    assert result["bars"] == records(download.result) and len(result["bars"]) == 20
    [(table, title)] = printed
    assert title == f"CALM day {s} ~ {e} [yfinance]"
    assert table.to_dict(orient="records") == result["bars"]
    assert cache().get(f"CALM:day:none:{s}_{e}") == result["bars"]


@pytest.mark.parametrize("words, interval, auto_adjust, period, adjust", [
    (("week", "adj"), "1wk", True, "week", "adj"),
    (("1h",), "60m", False, "1h", "none"),
    (("w",), "1d", False, "w", "none"),
])
async def test_range_words_choose_interval_and_key(yf_replay, printed, words, interval, auto_adjust,
                                                   period, adjust):
    yf_replay.add_symbol("GEN")
    start = (dt.date.today() - dt.timedelta(days=20)).isoformat()
    result = await ask("GEN", start, *words)
    [download] = yf_replay.downloads
    assert download.kwargs[2:] == [("interval", interval), ("auto_adjust", auto_adjust)]
    assert result["end"] == dt.date.today().isoformat()
    assert (result["period"], result["adjust"]) == (period, adjust)
    assert printed[0][1] == f"GEN {period} {start} ~ {result['end']} [yfinance]"


@pytest.mark.parametrize("words", [("2025-06-01", "2025-01-01"), ("2025-01-01", "2025-01-01"), ("today",)])
async def test_range_refuses_start_not_before_end(yf_replay, printed, log_lines, words):
    result = await ask("CALM", *words)
    assert list(result) == ["error", "start", "end"]
    assert result["error"] == "Start must be before end"
    assert log_lines == fallback_lines("CALM", *words)
    assert yf_replay.downloads == [] and pricebar._pricebar_cache is None


async def test_range_is_answered_by_an_entry_of_the_broker_road(yf_replay, printed, log_lines):
    bars = []  # an empty list is a hit too
    cache().set(PricebarCache.range_key("CALM", "day", "none", "2025-01-01", "2025-06-01"), bars)
    result = await ask("CALM", "2025-01-01", "2025-06-01")
    assert result == {"symbol": "CALM", "period": "day", "start": "2025-01-01", "end": "2025-06-01",
                      "adjust": "none", "bars": [], "cached": True}
    assert yf_replay.downloads == [] and printed == []
    assert log_lines == fallback_lines("CALM", "2025-01-01", "2025-06-01")


@pytest.mark.parametrize("script", [
    lambda r: r.empty("CALM"),
    lambda r: r.raise_in_history("CALM", RuntimeError("rate limited")),
])
async def test_range_without_data(yf_replay, printed, log_lines, script):
    script(yf_replay)
    start, end = recent_days(yf_replay, "CALM", 30, 10)
    result = await ask("CALM", start.isoformat(), end.isoformat())
    assert list(result.items()) == [("error", "No data in range"), ("symbol", "CALM"),
                                    ("start", start.isoformat()), ("end", end.isoformat())]
    assert all("fetch failed" in line for level, line in log_lines[3:])  # no line of its own
    assert printed == [] and cache().get(f"CALM:day:none:{start}_{end}") is None


async def test_range_prints_before_storing(yf_replay, printed, monkeypatch):
    fail_printing(monkeypatch)
    start, end = recent_days(yf_replay, "CALM", 30, 10)
    with pytest.raises(RuntimeError, match="terminal gone"):
        await ask("CALM", start.isoformat(), end.isoformat())
    assert cache().get(f"CALM:day:none:{start}_{end}") is None


# ---- intraday -------------------------------------------------------------------


async def test_intraday_downloads_stores_and_prints(yf_replay, printed, log_lines):
    yf_replay.add_symbol("GEN")
    result = await ask("GEN", "intraday")
    [download] = yf_replay.downloads
    assert download.kwargs == [("period", "1d"), ("interval", "1m"), ("auto_adjust", False)]
    assert list(result) == ["symbol", "type", "bars", "source"]
    assert (result["type"], result["source"]) == ("intraday", "yfinance")
    assert result["bars"] == records(download.result) and len(result["bars"]) > 100
    # unadjusted downloads carry "Adj Close", which keeps its place
    assert list(result["bars"][0]) == ["date", "open", "high", "low", "close", "Adj Close", "volume",
                                       "average", "barCount"]
    assert printed[0][1] == "GEN Intraday [yfinance]"
    assert cache().get("GEN:intraday:rth") == result["bars"]
    assert log_lines == fallback_lines("GEN", "intraday") + [("INFO", "[GEN] yfinance intraday")]


async def test_intraday_hit_for_an_entry_of_either_road(yf_replay, printed, log_lines):
    bars = [{"date": dt.datetime(2025, 1, 2, 9, 30), "close": 1.0}]
    cache().set(PricebarCache.intraday_key("GEN"), bars)
    c = command("gen", "intraday")  # the key is upper-cased, the symbol kept as it is
    result = await c.run()
    assert list(result.items()) == [("symbol", "gen"), ("type", "intraday"), ("bars", bars),
                                    ("source", "cache")]
    assert yf_replay.downloads == [] and printed == []
    assert log_lines[-2:] == [("INFO", "[gen] yfinance intraday"),
                              ("INFO", "[gen] intraday cache hit (yfinance path)")]


async def test_intraday_stores_before_printing(yf_replay, printed, monkeypatch, log_lines):
    yf_replay.add_symbol("GEN")
    fail_printing(monkeypatch)
    with pytest.raises(RuntimeError, match="terminal gone"):
        await ask("GEN", "intraday")
    stored = cache().get("GEN:intraday:rth")
    assert stored and len(stored) > 100
    again = await ask("GEN", "intraday")
    assert again["source"] == "cache" and again["bars"] == stored
    assert len(yf_replay.downloads) == 1


@pytest.mark.parametrize("script", [
    lambda r: r.empty("GEN"),
    lambda r: r.raise_in_history("GEN", RuntimeError("rate limited")),
])
async def test_intraday_without_data(yf_replay, printed, log_lines, script):
    yf_replay.add_symbol("GEN")
    script(yf_replay)
    result = await ask("GEN", "intraday")
    assert list(result.items()) == [("error", "No intraday data"), ("symbol", "GEN")]
    assert all("fetch failed" in line for level, line in log_lines[3:])
    assert printed == [] and cache().get("GEN:intraday:rth") is None


# ---- cancellation ---------------------------------------------------------------


async def test_cancelled_while_downloading_stores_nothing(yf_replay, printed):
    release = threading.Event()
    yf_replay.wait("CALM", event=release)
    task = asyncio.ensure_future(ask("CALM", "day", "5"))
    while not yf_replay.downloads:  # the worker has started the download
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    release.set()
    while yf_replay.downloads[0].result is None:  # the worker runs on; nobody reads its result
        await asyncio.sleep(0.01)
    assert printed == [] and cache().get("CALM:day:none:count_5") is None
