import pandas as pd
import pytest

from toolbin.dispatch import DArg
from toolbin.frame import printFrame


@pytest.mark.parametrize(
    "arg, words, value, remaining",
    [
        (DArg("symbol", convert=str.upper), ["aapl", "day", "5"], "AAPL", ["day", "5"]),
        (DArg("symbol", convert=str.upper), [], None, []),
        (DArg("symbol"), ["msft"], "msft", []),
        (DArg("*rest"), ["day", "5"], ["day", "5"], []),
        (DArg("*rest"), [], [], []),
        (DArg("*rest", convert=str.lower), ["DAY", "Adj"], ["day", "adj"], []),
    ],
)
def test_bind_takes_its_words(arg, words, value, remaining):
    before = list(words)
    assert arg.bind(words) == (value, remaining)
    assert words == before


def test_field_drops_the_star():
    assert [DArg("symbol").field, DArg("*rest").field] == ["symbol", "rest"]


def test_print_frame_prints_title_then_every_row(capsys):
    table = pd.DataFrame({"date": pd.date_range("2025-01-01", periods=200), "close": range(200)})
    assert printFrame(table, "AAPL day bars") is None
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "AAPL day bars"
    assert "close" in lines[1]
    assert len(lines) == 202 and "2025-07-19" in lines[-1]
