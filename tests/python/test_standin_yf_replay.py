import asyncio
import datetime as dt
import logging
import threading

import pandas as pd
import pytest
import yfinance as yf
from yfinance.exceptions import YFRateLimitError

from pricebar_sim.yf_replay import DATA_DIR, YfReplay

OHLCV = ["Open", "High", "Low", "Close", "Adj Close", "Volume"]
EVENTS = ["Dividends", "Stock Splits"]


def test_daily_etf_frame_has_documented_shape(yf_replay):
    df = yf.Ticker("EWG").history(period="5y", interval="1d", auto_adjust=False)
    assert list(df.columns) == OHLCV + EVENTS + ["Capital Gains"]
    assert df.index.name == "Date"
    assert str(df.index.tz) == "America/New_York"
    assert (df.index == df.index.normalize()).all()  # rows at local midnight
    assert df["Volume"].dtype == "int64"
    assert all(df[c].dtype == "float64" for c in df.columns if c != "Volume")
    recorded = pd.read_csv(DATA_DIR / "EWG-1d-no-bad-divs.csv", index_col=0)
    assert len(df) == len(recorded)
    assert df["Close"].iloc[-1] == pytest.approx(recorded["Close"].iloc[-1])
    assert df["Dividends"].sum() == pytest.approx(recorded["Dividends"].sum())


def test_stock_auto_adjusted_frame_has_no_adj_close_or_capital_gains(yf_replay):
    df = yf.Ticker("CALM").history(period="1y")
    assert list(df.columns) == ["Open", "High", "Low", "Close", "Volume"] + EVENTS


def test_intraday_index_is_named_datetime(yf_replay):
    df = yf.Ticker("EA").history(period="60d", interval="15m")
    assert df.index.name == "Datetime" and len(df) > 100
    local = df.index.tz_convert("America/New_York")
    # extended hours in the recording stay out unless asked for
    assert ((local.hour * 60 + local.minute) >= 9 * 60 + 30).all()
    with_prepost = yf.Ticker("EA").history(period="60d", interval="15m", prepost=True)
    assert len(with_prepost) > len(df)


def test_date_range_filters_rows(yf_replay):
    yf_replay.add_symbol("OLD", DATA_DIR / "CALM-1d-no-bad-divs.csv")  # not moved
    df = yf.Ticker("OLD").history(start="2023-01-01", end="2023-02-01", auto_adjust=False)
    assert df.index[0].date().isoformat() == "2023-01-03"
    assert df.index[-1].date().isoformat() == "2023-01-31"  # end is exclusive
    assert len(df) == 20


def test_unknown_symbol_gives_empty_frame_and_error_log(yf_replay, caplog):
    with caplog.at_level(logging.ERROR, logger="yfinance"):
        df = yf.Ticker("NOSUCH").history(period="5y")
    assert df.empty and list(df.columns) == OHLCV and df.index.name == "Date"
    assert "NOSUCH" in caplog.text and "delisted" in caplog.text


@pytest.mark.parametrize("script", [
    lambda r: r.fail("CALM", status=500),
    lambda r: r.empty("CALM"),
])
def test_failed_download_returns_empty_frame(yf_replay, caplog, script):
    yf.Ticker("CALM").history(period="1mo")  # zone now known, as in a live process
    script(yf_replay)
    with caplog.at_level(logging.ERROR, logger="yfinance"):
        df = yf.Ticker("CALM").history(period="1mo")
    assert df.empty and "CALM" in caplog.text


@pytest.mark.parametrize("script, error", [
    (lambda r: r.fail("CALM", status=429), YFRateLimitError),
    # a dead network on the first download of a symbol escapes through the
    # library's time-zone fallback
    (lambda r: r.fail("CALM", exception=ConnectionError("network down")), ConnectionError),
    (lambda r: r.raise_in_history("CALM", TypeError("boom")), TypeError),
])
def test_failures_that_raise(yf_replay, script, error):
    script(yf_replay)
    with pytest.raises(error):
        yf.Ticker("CALM").history(start="2023-01-01", end="2023-02-01")
    assert isinstance(yf_replay.downloads[-1].error, error)


@pytest.mark.asyncio
async def test_records_keywords_in_order_and_worker_thread(yf_replay):
    def fetch():
        return yf.Ticker("EWG").history(start="2023-01-02", end="2023-03-01",
                                        interval="1d", auto_adjust=False)
    df = await asyncio.to_thread(fetch)
    [call] = yf_replay.downloads
    assert call.symbol == "EWG" and call.result is df
    assert call.kwargs == [("start", "2023-01-02"), ("end", "2023-03-01"),
                           ("interval", "1d"), ("auto_adjust", False)]
    assert call.thread != threading.get_ident()


def test_wait_blocks_the_download_until_released(yf_replay):
    gate = threading.Event()
    yf_replay.wait("EWG", event=gate)
    worker = threading.Thread(target=yf.Ticker("EWG").history, kwargs={"period": "1mo"})
    worker.start()
    worker.join(0.2)
    assert worker.is_alive() and yf_replay.downloads[0].result is None
    gate.set()
    worker.join(5)
    assert not yf_replay.downloads[0].result.empty


def test_proxy_setting_reaches_the_session_and_is_restored(yf_replay):
    proxy = {"https": "http://proxy.test:3128", "http": "http://proxy.test:3128"}
    yf.config.network.proxy = proxy
    yf.Ticker("EWG").history(period="1mo")
    assert yf_replay.requests[-1].proxies == proxy
    yf_replay.uninstall()
    assert yf.config.network.proxy is None


def test_generated_symbols_answer_any_interval():
    saturday = dt.datetime(2026, 12, 19, 12, tzinfo=dt.timezone.utc)
    with YfReplay(generate=True, now=saturday) as replay:
        daily = yf.Ticker("AAPL").history(period="1y", interval="1d", auto_adjust=False)
        minutes = yf.Ticker("AAPL").history(period="1d", interval="1m")
    assert list(daily.columns) == OHLCV + EVENTS and len(daily) > 200
    assert minutes.index.name == "Datetime" and len(minutes) == 390
    assert not replay.unrouted
