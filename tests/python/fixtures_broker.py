"""Fixtures for the broker road of `pricebar`: a command object wired to a
simulated host state and a scripted broker client, a bar cache in a fresh
data directory, and recorders for log lines and printed tables.

Test modules take them with `from fixtures_broker import *`.
"""

import datetime as dt

import pytest

from pricebar_sim.bars import EASTERN, daily_bars, minute_bars

__all__ = ["pb", "fresh_cache", "logs", "printed", "make_command", "run_query",
           "no_public_road", "EASTERN", "daily", "minutes"]


def daily(n, end=dt.date(2025, 6, 2)):
    return daily_bars(n, end, "AAPL")


def minutes(n, start=dt.datetime(2025, 6, 2, 9, 30)):
    return minute_bars(n, start, EASTERN, symbol="AAPL")


@pytest.fixture
def pb():
    import tarnwick.cmds.quotes.pricebar as module
    return module


@pytest.fixture
def fresh_cache(pb, tmp_path, monkeypatch):
    """A cache holder that builds its PricebarCache in a data directory of its own."""
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    monkeypatch.setattr(pb, "_pricebar_cache", None)
    yield
    store = pb._pricebar_cache
    pb._pricebar_cache = None
    if store is not None:
        store.cache.close()


class LogView:
    """The (level, message) lines of `log_lines`, with two questions to ask them."""

    def __init__(self, lines):
        self.lines = lines

    def __iter__(self):
        return iter(self.lines)

    def __getitem__(self, i):
        return self.lines[i]

    def levels_of(self, text):
        """The levels at which exactly this message was logged."""
        return [level for level, message in self.lines if message == text]

    def messages(self, level=None):
        return [m for lv, m in self.lines if level is None or lv == level]


@pytest.fixture
def logs(log_lines):
    return LogView(log_lines)


class PrintRecorder(list):
    """(title, table) of every printFrame call; `hook` runs inside the call."""

    hook = None

    def __call__(self, df, title):
        self.append((title, df.copy()))
        if self.hook is not None:
            self.hook(df, title)

    @property
    def titles(self):
        return [t for t, _ in self]


@pytest.fixture
def printed(pb, monkeypatch):
    recorder = PrintRecorder()
    monkeypatch.setattr(pb, "printFrame", recorder)
    return recorder


@pytest.fixture
def make_command(pb, scripted_ib, fresh_cache):
    """make_command(symbol, *words): a command as the host fills it before run()."""
    from tarnwick.state import SimulatedState

    def make(symbol="AAPL", *words):
        cmd = pb.CmdOpPricebar()
        cmd.symbol = symbol
        cmd.rest = list(words)
        cmd.state = SimulatedState(scripted_ib.ib)
        cmd.ib = scripted_ib.ib
        return cmd

    return make


@pytest.fixture
def run_query(make_command):
    """await run_query(symbol, *words): run() of a new command; its result."""
    async def go(symbol="AAPL", *words):
        return await make_command(symbol, *words).run()
    return go


@pytest.fixture
def no_public_road(pb, monkeypatch):
    """Replaces the public-data road: its calls are recorded and answered
    {"public": rest}."""
    calls = []

    async def fake(self, rest):
        calls.append(list(rest))
        return {"public": list(rest)}

    monkeypatch.setattr(pb.CmdOpPricebar, "_run_yfinance", fake)
    return calls
