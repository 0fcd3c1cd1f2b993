"""Fixtures for the bar cache tests: a recording stand-in store and a clock.

Import the fixtures into a test module by name (`from cache_support import ...`).
"""

import pytest

import tarnwick.gateway.pricebar_cache as pbc


class FakeStore:
    """A dict behind the store's interface, recording what is asked of it."""

    made = []

    def __init__(self, *args, **kwargs):
        FakeStore.made.append((args, kwargs))
        self.data = {}
        self.reads = []
        self.deleted = []
        self.listed = 0

    def get(self, key):
        self.reads.append(key)
        return self.data.get(key)

    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        self.deleted.append(key)
        del self.data[key]

    def keys(self):
        self.listed += 1
        return list(self.data)


class Clock:
    """Stands in for the time module: time() returns `now`."""

    def __init__(self, now=1_000_000.0):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    return tmp_path


@pytest.fixture
def fake_store(monkeypatch, data_dir):
    FakeStore.made = []
    monkeypatch.setattr(pbc, "DualCache", FakeStore)
    return FakeStore


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(pbc, "time", c)
    return c


@pytest.fixture
def cache(fake_store, clock):
    """A PricebarCache over a FakeStore, with the module's clock under test control."""
    return pbc.PricebarCache()


def entry(bars, cached_at):
    return {"bars": bars, "cached_at": cached_at}
