"""Log records of the command name the module and the logging method, so that
loguru sinks filtered by module name receive exactly the module's lines."""

import threading

import pytest
from loguru import logger

from fixtures_broker import daily, fresh_cache, make_command, pb, printed  # noqa: F401
from tarnwick.state import HostState

MODULE = "tarnwick.cmds.quotes.pricebar"
RECEIVING = ["tarnwick", MODULE, None]
# the cache module and the callers that loguru would otherwise name
SILENT = ["tarnwick.gateway", "tarnwick.cmds.quotes.pricebar_other", "asyncio", "concurrent", __name__]


@pytest.fixture
def sinks():
    got = {name: [] for name in RECEIVING + SILENT}
    handlers = []
    for name, out in got.items():
        def sink(message, out=out):
            r = message.record
            out.append((r["name"], r["function"], r["level"].name, r["message"], r["thread"].id))
        handlers.append(logger.add(sink, filter=name, level=0, format="{message}", catch=False))
    yield got
    for h in handlers:
        logger.remove(h)


def public_command(pb, symbol, *words):
    c = pb.CmdOpPricebar()
    c.symbol, c.rest, c.state = symbol, list(words), HostState()
    return c


async def broker(pb, make_command, scripted_ib, yf_replay):
    scripted_ib.push(daily(5))
    await make_command("CALM", "day", "5").run()


async def broker_cache_hit(pb, make_command, scripted_ib, yf_replay):
    scripted_ib.push(daily(5))
    await make_command("CALM", "day", "5").run()
    await make_command("CALM", "day", "5").run()


async def broker_failure_falls_back(pb, make_command, scripted_ib, yf_replay):
    scripted_ib.push(RuntimeError("gateway gone"))
    await make_command("CALM", "day", "5").run()


async def public(pb, make_command, scripted_ib, yf_replay):
    await public_command(pb, "CALM", "day", "5").run()


async def public_cache_hit(pb, make_command, scripted_ib, yf_replay):
    pb._get_cache().set(pb.PricebarCache.intraday_key("CALM"), [{"close": 1.0}])
    await public_command(pb, "CALM", "intraday").run()


async def download_fails_on_the_worker(pb, make_command, scripted_ib, yf_replay):
    yf_replay.raise_in_history("CALM", RuntimeError("rate limited"))
    await public_command(pb, "CALM", "intraday").run()


ROADS = [broker, broker_cache_hit, broker_failure_falls_back, public, public_cache_hit,
         download_fails_on_the_worker]


@pytest.mark.asyncio
@pytest.mark.parametrize("road", ROADS, ids=[r.__name__ for r in ROADS])
async def test_sinks_filtered_by_name_see_exactly_the_modules_lines(
        pb, make_command, scripted_ib, yf_replay, printed, monkeypatch, sinks, road):
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    await road(pb, make_command, scripted_ib, yf_replay)
    lines = sinks[MODULE]
    assert lines and sinks["tarnwick"] == lines and sinks[None] == lines
    assert {(name, function) for name, function, level, _, _ in lines} == {
        (MODULE, level.lower()) for _, _, level, _, _ in lines}
    assert {name: sinks[name] for name in SILENT} == {name: [] for name in SILENT}
    if "cache_hit" in road.__name__:
        assert any("cache hit" in message for *_, message, _ in lines)
    if road is download_fails_on_the_worker:
        [failure] = [line for line in lines if "fetch failed" in line[3]]
        assert failure[:3] == (MODULE, "error", "ERROR")
        assert failure[4] != threading.get_ident()


@pytest.mark.asyncio
async def test_a_rebound_logger_is_used_from_the_next_line(pb, monkeypatch, sinks):
    c = public_command(pb, "", "day")  # no symbol: one error line, nothing else
    await c.run()
    monkeypatch.setattr(pb, "logger", logger.bind(host="tagged"))
    extra = []
    handler = logger.add(lambda m: extra.append(dict(m.record["extra"])), level=0, catch=False)
    try:
        await c.run()
    finally:
        logger.remove(handler)
    assert extra == [{"host": "tagged"}]
    assert [line[:4] for line in sinks[MODULE]] == [(MODULE, "error", "ERROR", "No symbol provided")] * 2
