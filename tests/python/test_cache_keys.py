"""The three key forms and the argument tests of the key builders."""

import datetime
import fractions

import pytest

from cache_support import data_dir  # noqa: F401  (fixture)

from tarnwick.gateway.pricebar_cache import PricebarCache

C = PricebarCache


class Text(str):
    pass


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: C.count_key("AAPL", "day", "none", 250), "AAPL:day:none:count_250"),
        (lambda: C.count_key("aapl", "day", "none", 250), "aapl:day:none:count_250"),
        (lambda: C.count_key("AAPL", "5m", "adj", 0), "AAPL:5m:adj:count_0"),
        (lambda: C.count_key("", "", "", 7), ":::count_7"),
        (lambda: C.count_key(" a b ", "1mo", "forward", 10**30),
         " a b :1mo:forward:count_1000000000000000000000000000000"),
        (lambda: C.count_key("AB:C", "day", "none", 250), "AB:C:day:none:count_250"),
        (lambda: C.count_key(symbol="ÉTF", period="wöche", adjust="ß", count=3), "ÉTF:wöche:ß:count_3"),
        (lambda: C.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"),
         "AAPL:day:none:2025-01-01_2025-06-01"),
        (lambda: C.range_key("aapl", "week", "adj", "x", ""), "aapl:week:adj:x_"),
        (lambda: C.range_key(symbol="S", period="p", adjust="a", start="s", end="e"), "S:p:a:s_e"),
        (lambda: C.intraday_key("aapl"), "AAPL:intraday:rth"),
        (lambda: C.intraday_key("AAPL"), "AAPL:intraday:rth"),
        (lambda: C.intraday_key("straße"), "STRASSE:intraday:rth"),  # one character becomes two
        (lambda: C.intraday_key("ﬁx"), "FIX:intraday:rth"),
        (lambda: C.intraday_key("ab:c"), "AB:C:intraday:rth"),
        (lambda: C.intraday_key(""), ":intraday:rth"),
        (lambda: C.intraday_key("\U0001d41a😀"), "\U0001d41a😀:intraday:rth"),
    ],
)
def test_key_forms(build, expected):
    key = build()
    assert type(key) is str
    assert key == expected


def test_key_builders_work_on_an_object_too(data_dir):
    cache = PricebarCache()
    assert cache.count_key("A", "day", "none", 1) == "A:day:none:count_1"
    cache.cache.close()


@pytest.mark.parametrize(
    "count, text",
    [(100.9, "count_100"), (-100.9, "count_-100"), (True, "count_1"), (False, "count_0"),
     (-5, "count_-5"), (0.5, "count_0"), (fractions.Fraction(7, 2), "count_3"), (1e20, "count_100000000000000000000")],
)
def test_count_is_converted_as_int_does(count, text):
    assert C.count_key("AAPL", "day", "none", count) == f"AAPL:day:none:{text}"


@pytest.mark.parametrize(
    "count, error",
    [("100", TypeError), (None, TypeError), ([1], TypeError), (b"1", TypeError),
     (float("nan"), ValueError), (float("inf"), OverflowError), (1j, TypeError)],
)
def test_count_without_an_integer_value_is_refused(count, error):
    with pytest.raises(error) as info:
        C.count_key("AAPL", "day", "none", count)
    if count in ("100", None):
        assert "'count'" in str(info.value)


def test_count_is_converted_before_the_texts_are_tested():
    with pytest.raises(TypeError, match="'count'"):
        C.count_key(None, None, None, "1")


ALL_TEXT = {
    "count_key": (C.count_key, ["symbol", "period", "adjust"], ["AAPL", "day", "none", 5]),
    "range_key": (C.range_key, ["symbol", "period", "adjust", "start", "end"],
                  ["AAPL", "day", "none", "2025-01-01", "2025-06-01"]),
    "intraday_key": (C.intraday_key, ["symbol"], ["AAPL"]),
}


@pytest.mark.parametrize("bad", [None, Text("AAPL"), datetime.date(2025, 1, 1), b"AAPL", 5])
@pytest.mark.parametrize(
    "builder, position",
    [(b, i) for b, (_, names, _) in ALL_TEXT.items() for i in range(len(names))],
)
def test_text_arguments_must_be_exactly_str(builder, position, bad):
    fn, names, good = ALL_TEXT[builder]
    args = list(good)
    args[position] = bad
    with pytest.raises(TypeError, match=f"argument '{names[position]}' must be str"):
        fn(*args)


@pytest.mark.parametrize(
    "call",
    [lambda: C.count_key("A", "day", "none"), lambda: C.count_key("A", "day", "none", 1, 2),
     lambda: C.intraday_key(), lambda: C.range_key("A", "d", "n", "s", "e", end="e"),
     lambda: C.intraday_key(sym="A")],
)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
