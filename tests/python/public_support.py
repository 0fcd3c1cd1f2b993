"""Support for the public-data road tests: a clean cache per test, a recorder
for printed tables, and command objects as the host hands them over without a
gateway."""

import pytest

import tarnwick.cmds.quotes.pricebar as pricebar
from tarnwick.state import HostState


@pytest.fixture
def printed(monkeypatch, tmp_path):
    """A fresh data directory and cache holder; the tables printed during the
    test, as (copy of the table, title)."""
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    pricebar._pricebar_cache = None
    tables = []
    monkeypatch.setattr(pricebar, "printFrame", lambda df, title: tables.append((df.copy(), title)))
    yield tables
    store = pricebar._pricebar_cache
    pricebar._pricebar_cache = None
    if store is not None:
        store.cache.close()


def command(symbol, *words):
    """A command object without a gateway (the host state's `connected` is False)."""
    c = pricebar.CmdOpPricebar()
    c.symbol = symbol
    c.rest = list(words)
    c.state = HostState()
    return c


async def ask(symbol, *words):
    return await command(symbol, *words).run()


def cache():
    return pricebar._get_cache()


def fallback_lines(symbol, *words):
    return [
        ("INFO", f"[{symbol}] No gateway, using yfinance fallback"),
        ("INFO", f"[{symbol}] yfinance fallback: rest={list(words)!r}"),
    ]


def records(df):
    return pricebar._normalize_yfinance_df(df).to_dict(orient="records")
