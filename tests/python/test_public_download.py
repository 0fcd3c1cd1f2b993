"""The public-data download (`_yf_history`) and the normalisation of its table.

Downloads go through the real yfinance library with its HTTP transfer replayed
from recorded answers, so the frames have the library's own shape.
"""

import asyncio
import inspect
import sys
import threading

import pandas as pd
import pytest
import yfinance

import tarnwick.cmds.quotes.pricebar as pricebar
from public_support import command, printed  # noqa: F401

BAR_FIELDS = ["date", "open", "high", "low", "close", "volume", "average", "barCount"]
PROXY = "http://proxy.example:3128"


# ---- the download ---------------------------------------------------------------


@pytest.mark.asyncio
async def test_download_runs_off_the_loop_thread_with_the_keywords_in_order(yf_replay, printed):
    hist = await command("CALM")._yf_history(period="5y", interval="1d", auto_adjust=False)
    [download] = yf_replay.downloads
    assert download.symbol == "CALM"
    assert download.kwargs == [("period", "5y"), ("interval", "1d"), ("auto_adjust", False)]
    assert download.thread != threading.get_ident()
    assert hist is download.result and len(hist) > 600


@pytest.mark.asyncio
async def test_each_call_gets_its_own_mapping(yf_replay, printed):
    c = command("CALM")
    await c._yf_history(period="1mo")
    await c._yf_history(start="2025-01-01", end="2025-02-01")
    assert [d.kwargs for d in yf_replay.downloads] == [
        [("period", "1mo")],
        [("start", "2025-01-01"), ("end", "2025-02-01")],
    ]


@pytest.mark.asyncio
async def test_symbol_is_read_when_the_download_runs(yf_replay, printed):
    c = command("CALM")
    pending = c._yf_history(period="1mo")
    c.symbol = "EWG"
    await pending
    assert [d.symbol for d in yf_replay.downloads] == ["EWG"]


@pytest.mark.asyncio
async def test_the_worker_is_a_parameterless_inner_function(yf_replay, printed, monkeypatch):
    handed = []
    to_thread = asyncio.to_thread

    async def spy(fn, *args, **kwargs):
        handed.append((fn, args, kwargs))
        return await to_thread(fn, *args, **kwargs)

    monkeypatch.setattr(asyncio, "to_thread", spy)
    c = command("CALM")
    await c._yf_history(period="1mo")
    await c._yf_history(period="1mo")
    [(first, args, kwargs), (second, _, _)] = handed
    assert (args, kwargs) == ((), {})
    assert first.__name__ == "_fetch"
    assert first.__qualname__ == "CmdOpPricebar._yf_history.<locals>._fetch"
    assert str(inspect.signature(first)) == "()"
    assert first is not second  # made anew for every download
    for call in (lambda: first("5y"), lambda: first.__func__("5y"), lambda: first.__func__()):
        with pytest.raises(TypeError):
            call()
    assert len(yf_replay.downloads) == 2


@pytest.mark.asyncio
async def test_the_command_object_may_come_by_keyword(yf_replay, printed):
    c = command("CALM")
    await pricebar.CmdOpPricebar._yf_history(self=c, period="1mo")
    [download] = yf_replay.downloads
    assert download.symbol == "CALM" and download.kwargs == [("period", "1mo")]
    with pytest.raises(TypeError):
        c._yf_history(self=c)


def test_a_positional_argument_is_refused_by_the_call(yf_replay, printed):
    with pytest.raises(TypeError):
        command("CALM")._yf_history("5y")
    assert yf_replay.downloads == []


@pytest.mark.asyncio
async def test_proxy_is_set_for_both_schemes_and_outlives_the_variable(yf_replay, printed,
                                                                      monkeypatch):
    c = command("CALM")
    await c._yf_history(period="1mo")
    assert yfinance.config.network.proxy is None  # never set: never assigned

    monkeypatch.setenv("HTTPS_PROXY", PROXY)
    await c._yf_history(period="1mo")
    mapping = yfinance.config.network.proxy
    assert list(mapping.items()) == [("https", PROXY), ("http", PROXY)]

    monkeypatch.delenv("HTTPS_PROXY")
    await c._yf_history(period="1mo")
    monkeypatch.setenv("HTTPS_PROXY", "")
    await c._yf_history(period="1mo")
    assert yfinance.config.network.proxy == {"https": PROXY, "http": PROXY}
    assert len(yf_replay.downloads) == 4


@pytest.mark.asyncio
@pytest.mark.parametrize("script, message", [
    (lambda r, mp: r.raise_in_history("CALM", RuntimeError("rate limited")), "rate limited"),
    (lambda r, mp: r.fail("CALM", exception=ConnectionError("network down")), "network down"),
    # the library is imported on each download, so its absence fails only the download
    (lambda r, mp: mp.setitem(sys.modules, "yfinance", None), "import of yfinance halted"),
])
async def test_failed_download_logs_and_gives_none(yf_replay, printed, log_lines, monkeypatch,
                                                   script, message):
    script(yf_replay, monkeypatch)
    assert await command("CALM")._yf_history(period="1mo") is None
    [(level, line)] = log_lines
    assert level == "ERROR"
    assert line.startswith("[CALM] yfinance fetch failed: ") and message in line


@pytest.mark.asyncio
async def test_exceptions_outside_the_exception_family_reach_the_caller(yf_replay, printed):
    yf_replay.raise_in_history("CALM", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        await command("CALM")._yf_history(period="1mo")


@pytest.mark.asyncio
async def test_empty_download_is_returned_as_it_came(yf_replay, printed, log_lines):
    yf_replay.empty("CALM")
    hist = await command("CALM")._yf_history(period="1mo")
    assert hist.empty
    assert log_lines == []


# ---- normalisation --------------------------------------------------------------


async def download(symbol, **kwargs):
    return await command(symbol)._yf_history(**kwargs)


@pytest.mark.asyncio
async def test_daily_download_becomes_bar_records(yf_replay, printed):
    hist = await download("CALM", period="5y", interval="1d", auto_adjust=True)
    before = hist.copy()
    df = pricebar._normalize_yfinance_df(hist)
    assert list(df.columns) == BAR_FIELDS
    pd.testing.assert_frame_equal(hist, before)  # the argument is left as it was
    assert hist.index.name == "Date"

    stamps = hist.index.tz_localize(None)
    assert (df["date"].to_numpy() == stamps.to_numpy()).all()
    assert (df["average"] == df["close"]).all() and str(df["average"].dtype) == "Float64"
    assert (df["barCount"] == 1).all() and str(df["barCount"].dtype) == "Int64"
    assert str(df["volume"].dtype) == "Int64"
    first = df.to_dict(orient="records")[0]
    assert list(first) == BAR_FIELDS
    assert first["close"] == hist["Close"].iloc[0] and first["average"] == float(hist["Close"].iloc[0])


@pytest.mark.asyncio
async def test_further_columns_keep_their_names_and_places(yf_replay, printed):
    hist = await download("EWG", period="5y", interval="1d", auto_adjust=False)
    assert "Capital Gains" in hist.columns
    df = pricebar._normalize_yfinance_df(hist)
    assert list(df.columns) == ["date", "open", "high", "low", "close", "Adj Close", "volume",
                                "Capital Gains", "average", "barCount"]


@pytest.mark.asyncio
async def test_intraday_stamps_keep_their_wall_clock_time(yf_replay, printed):
    hist = await download("EA", period="60d", interval="15m")
    assert hist.index.name == "Datetime" and hist.index.tz is not None
    df = pricebar._normalize_yfinance_df(hist)
    assert df["date"].dt.tz is None
    first = hist.index[0]
    assert df["date"].iloc[0] == pd.Timestamp(first.replace(tzinfo=None))
    assert (df["date"].dt.hour * 60 + df["date"].dt.minute >= 9 * 60 + 30).all()


def frame(index, columns=("Open", "High", "Low", "Close", "Volume")):
    n = len(index)
    return pd.DataFrame({c: [float(i + 1) for i in range(n)] for c in columns}, index=index)


@pytest.mark.parametrize("index", [
    pd.DatetimeIndex(["2025-01-02 09:30", "2025-01-02 09:31"], name="Datetime"),  # no zone
    pd.DatetimeIndex(["2025-01-02 09:30", "2025-01-02 09:31"]),  # no name
    pd.DatetimeIndex(["2025-01-02 09:30", "2025-01-02 09:31"], name="Datetime").tz_localize("Europe/Berlin"),
])
def test_index_becomes_the_date_column_with_wall_clock_values(index):
    df = pricebar._normalize_yfinance_df(frame(index))
    assert list(df.columns) == BAR_FIELDS
    assert list(df["date"]) == [pd.Timestamp("2025-01-02 09:30"), pd.Timestamp("2025-01-02 09:31")]


def test_a_date_column_without_time_stays_as_it_is():
    index = pd.Index([pd.Timestamp("2025-01-02").date(), pd.Timestamp("2025-01-03").date()], name="Date")
    df = pricebar._normalize_yfinance_df(frame(index))
    assert list(df["date"]) == list(index)


@pytest.mark.parametrize("events, kept", [
    (["Dividends", "Stock Splits"], []),
    (["Dividends"], []),
    (["Stock Splits", "Repaired?"], ["Repaired?"]),
    ([], []),
])
def test_event_columns_are_dropped_and_others_kept(events, kept):
    index = pd.DatetimeIndex(["2025-01-02"], name="Date")
    columns = ["Open", "High", "Low", "Close", "Volume"] + events
    df = pricebar._normalize_yfinance_df(frame(index, columns))
    assert list(df.columns) == ["date", "open", "high", "low", "close", "volume"] + kept + [
        "average", "barCount"]


def test_a_table_without_close_raises_key_error():
    with pytest.raises(KeyError):
        pricebar._normalize_yfinance_df(frame(pd.DatetimeIndex(["2025-01-02"]), ["Open"]))


def test_normalisation_takes_exactly_one_table():
    hist = frame(pd.DatetimeIndex(["2025-01-02"], name="Date"))
    assert list(pricebar._normalize_yfinance_df(hist=hist).columns) == BAR_FIELDS
    with pytest.raises(TypeError):
        pricebar._normalize_yfinance_df()
    with pytest.raises(TypeError):
        pricebar._normalize_yfinance_df(hist, hist)
