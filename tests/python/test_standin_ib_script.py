import asyncio
import datetime as dt
import logging
from zoneinfo import ZoneInfo

import pytest
from ib_async import BarData, BarDataList, Stock

from pricebar_sim.ib_script import ScriptedIB, daily_bars, generated_answer, minute_bars

AAPL = Stock("AAPL", "SMART", "USD")


def request(ib, **overrides):
    kwargs = dict(endDateTime="", durationStr="140 D", barSizeSetting="1 day",
                  whatToShow="TRADES", useRTH=True, keepUpToDate=False, timeout=60)
    kwargs.update(overrides)
    return ib.reqHistoricalDataAsync(AAPL, **kwargs)


@pytest.mark.asyncio
async def test_records_arguments_in_call_order_and_answers_queue(scripted_ib):
    bars = daily_bars(3, dt.date(2025, 6, 6))
    scripted_ib.push(bars).push([])
    first = await scripted_ib.ib.reqHistoricalDataAsync(
        AAPL, timeout=60, endDateTime="", durationStr="3 D", barSizeSetting="1 day",
        whatToShow="TRADES", useRTH=True)
    second = await request(scripted_ib.ib)
    assert isinstance(first, BarDataList) and list(first) == bars
    assert first.durationStr == "3 D" and first.contract is AAPL and first.formatDate == 1
    assert isinstance(second, BarDataList) and not second
    call = scripted_ib.calls[0]
    assert call.args == (AAPL,)
    assert call.keywords == ["timeout", "endDateTime", "durationStr", "barSizeSetting",
                             "whatToShow", "useRTH"]
    assert call["keepUpToDate"] is False  # defaults filled in from the real signature
    assert scripted_ib.calls[1].kwargs[0] == ("endDateTime", "")


@pytest.mark.asyncio
async def test_wrong_keyword_fails_at_the_call_like_the_real_client(scripted_ib):
    with pytest.raises(TypeError):
        request(scripted_ib.ib, timeOut=60)
    assert scripted_ib.calls == []


@pytest.mark.asyncio
async def test_exceptions_and_timeout(scripted_ib, caplog):
    scripted_ib.push(ConnectionError("Not connected")).push(RuntimeError).push_timeout()
    with pytest.raises(ConnectionError, match="Not connected"):
        await request(scripted_ib.ib)
    with pytest.raises(RuntimeError):
        await request(scripted_ib.ib)
    with caplog.at_level(logging.WARNING, logger="ib_async"):
        answer = await request(scripted_ib.ib)
    assert isinstance(answer, BarDataList) and len(answer) == 0
    assert "Timeout" in caplog.text


@pytest.mark.asyncio
async def test_answer_waits_for_its_event(scripted_ib):
    gate = asyncio.Event()
    scripted_ib.push(daily_bars(1, dt.date(2025, 6, 6)), delay=gate)
    task = asyncio.ensure_future(request(scripted_ib.ib))
    await asyncio.sleep(0.01)
    assert not task.done()
    gate.set()
    assert len(await task) == 1


@pytest.mark.asyncio
async def test_unscripted_call_is_refused():
    script = ScriptedIB()
    with pytest.raises(AssertionError, match="unscripted"):
        await request(script.ib)
    assert len(script.unexpected) == 1


def test_generators_have_gateway_shapes():
    days = daily_bars(5, dt.date(2025, 6, 8))  # a Sunday: ends on Friday the 6th
    assert [d.date for d in days] == [dt.date(2025, 6, d) for d in (2, 3, 4, 5, 6)]
    assert all(type(b.date) is dt.date and type(b.volume) is float for b in days)
    assert days == daily_bars(5, dt.date(2025, 6, 8))  # deterministic
    eastern = ZoneInfo("US/Eastern")
    mins = minute_bars(3, dt.datetime(2025, 6, 6, 9, 30), eastern)
    assert [b.date for b in mins] == [dt.datetime(2025, 6, 6, 9, 30 + i, tzinfo=eastern)
                                      for i in range(3)]
    assert all(isinstance(b, BarData) and b.low <= min(b.open, b.close)
               and b.high >= max(b.open, b.close) for b in mins)


@pytest.mark.parametrize("size, duration, end, first, last, count", [
    ("1 day", "10 D", dt.date(2025, 6, 6), dt.date(2025, 5, 28), dt.date(2025, 6, 6), 8),
    ("1 min", "1 D", dt.date(2025, 6, 7),
     dt.datetime(2025, 6, 6, 9, 30), dt.datetime(2025, 6, 6, 15, 59), 390),
    ("15 mins", "2 D", dt.date(2025, 6, 6),
     dt.datetime(2025, 6, 5, 9, 30), dt.datetime(2025, 6, 6, 15, 45), 52),
])
@pytest.mark.asyncio
async def test_generated_answer_fits_request(size, duration, end, first, last, count):
    script = ScriptedIB(generate=True)
    answer = await request(script.ib, endDateTime=end, durationStr=duration, barSizeSetting=size)
    stamps = [b.date for b in answer]
    if isinstance(first, dt.datetime):
        first, last = (t.replace(tzinfo=ZoneInfo("US/Eastern")) for t in (first, last))
        assert all(s.tzinfo is not None for s in stamps)
    assert (stamps[0], stamps[-1], len(stamps)) == (first, last, count)
    assert generated_answer(script.calls[0]) == list(answer)
