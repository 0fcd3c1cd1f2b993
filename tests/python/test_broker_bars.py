"""_strip_tz and the broker bar conversion, on frames made from real BarData."""

import datetime as dt

import pandas as pd
import pytest

from fixtures_broker import *  # noqa: F401,F403


def test_drops_the_zone_and_keeps_wall_clock_time(pb):
    df = pd.DataFrame(minutes(2)).convert_dtypes()
    assert str(df["date"].dtype).endswith("US/Eastern]")
    assert pb._strip_tz(df) is df
    assert df["date"].dt.tz is None
    assert list(df["date"]) == [pd.Timestamp(2025, 6, 2, 9, 30), pd.Timestamp(2025, 6, 2, 9, 31)]


def test_calendar_dates_pass_unchanged(pb):
    bars = daily(3)
    df = pd.DataFrame(bars).convert_dtypes()
    assert pb._strip_tz(df=df) is df
    assert list(df["date"]) == [b.date for b in bars]
    assert all(type(d) is dt.date for d in df["date"])


@pytest.mark.parametrize("value", [pd.DataFrame({"close": [1.0]}), None, 5, "date"])
def test_anything_without_a_zoned_date_column_is_returned_as_is(pb, value):
    before = value.copy() if isinstance(value, pd.DataFrame) else value
    assert pb._strip_tz(value) is value
    if isinstance(value, pd.DataFrame):
        pd.testing.assert_frame_equal(value, before)


class Interrupt(BaseException):
    pass


def test_non_exception_errors_pass_through(pb):
    class Frame:
        def __getitem__(self, key):
            raise Interrupt()
    with pytest.raises(Interrupt):
        pb._strip_tz(Frame())


def test_takes_exactly_one_argument(pb):
    with pytest.raises(TypeError):
        pb._strip_tz()
    with pytest.raises(TypeError):
        pb._strip_tz(1, 2)
    with pytest.raises(TypeError):
        pb._strip_tz(frame=1)


@pytest.mark.asyncio
async def test_conversion_is_looked_up_at_each_use(pb, monkeypatch, scripted_ib, run_query,
                                                   printed):
    """A replaced _strip_tz is the one the broker road calls."""
    seen = []

    def spy(df):
        seen.append(list(df.columns))
        return df
    monkeypatch.setattr(pb, "_strip_tz", spy)
    scripted_ib.push(minutes(2))
    result = await run_query("AAPL", "intraday")
    assert seen == [["date", "open", "high", "low", "close", "volume", "average", "barCount"]]
    assert result["bars"][0]["date"].tzinfo is not None  # the spy kept the zone
