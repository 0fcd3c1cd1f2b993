"""Fixtures for the public-data seam: the real yfinance with its HTTP
transfer answered by a replay (see pricebar_sim.yf_replay)."""

import pytest

from pricebar_sim.yf_replay import YfReplay


@pytest.fixture
def yf_replay():
    """An installed `YfReplay` holding the recorded CALM, EA (15m) and EWG
    (ETF) downloads, moved forward to recent weeks. Register more with
    `add_symbol`, script failures with `fail`/`empty`/`wait`/
    `raise_in_history`, read `downloads` (history calls: kwargs in order,
    thread) and `requests` afterwards. Uninstalled after the test."""
    replay = YfReplay().add_public_data(recent=True)
    replay.install()
    yield replay
    replay.uninstall()
    # an endpoint the replay does not answer means the library changed its road
    assert not replay.unrouted, f"unanswered yfinance requests: {replay.unrouted}"
