"""The module tables that turn period and adjustment words into request settings."""

import tarnwick.cmds.quotes.pricebar as pricebar

TABLES = {
    "PERIOD_MAP": {
        "1m": "1 min", "5m": "5 mins", "15m": "15 mins", "30m": "30 mins", "1h": "1 hour",
        "day": "1 day", "week": "1 week", "month": "1 month", "year": "1 month",
        "minute": "1 min", "hour": "1 hour", "d": "1 day", "w": "1 week", "m": "1 month",
        "y": "1 month", "1d": "1 day", "1mo": "1 month",
    },
    "BAR_SECONDS": {
        "1 secs": 1, "1 min": 60, "5 mins": 300, "15 mins": 900, "30 mins": 1800,
        "1 hour": 3600, "1 day": 86400, "1 week": 604800, "1 month": 2592000,
    },
    "PERIOD_DEFAULT_COUNT": {
        "1m": 120, "5m": 78, "15m": 130, "30m": 130, "1h": 130, "day": 250, "week": 156,
        "month": 60, "year": 120,
    },
    "DURATION_FACTOR": {"day": 1.4, "week": 1.02},
    "YF_PERIOD": {
        "1m": "5d", "5m": "5d", "15m": "1mo", "30m": "1mo", "1h": "6mo", "day": "5y",
        "week": "max", "month": "max", "year": "max",
    },
    "YF_INTERVAL": {
        "1m": "1m", "5m": "5m", "15m": "15m", "30m": "30m", "1h": "60m", "day": "1d",
        "week": "1wk", "month": "1mo", "year": "1mo",
    },
}


def test_tables_hold_their_rows_in_order_with_their_types():
    for name, expected in TABLES.items():
        table = getattr(pricebar, name)
        assert type(table) is dict, name
        assert list(table.items()) == list(expected.items()), name
        for key, value in table.items():
            assert type(key) is str and type(value) is type(expected[key]), (name, key)
    assert type(pricebar.ADJUST_KEYWORDS) is set
    assert pricebar.ADJUST_KEYWORDS == {"adj", "forward"}


def test_tables_are_bound_in_order_and_the_event_pair_is_not_a_module_name():
    names = [n for n in vars(pricebar) if n.isupper() and n != "TYPE_CHECKING"]
    assert names == ["PERIOD_MAP", "ADJUST_KEYWORDS", "BAR_SECONDS", "PERIOD_DEFAULT_COUNT",
                     "DURATION_FACTOR", "YF_PERIOD", "YF_INTERVAL"]
    pairs = [v for v in vars(pricebar).values() if v == ("Dividends", "Stock Splits")]
    assert pairs == []
