"""The word readers: _is_date, _is_period, _parse_date and _calc_duration."""

import datetime

import pytest

import tarnwick.cmds.quotes.pricebar as pricebar

ARABIC_DATE = "\u0662\u0660\u0662\u0665-\u0660\u0661-\u0660\u0665"  # 2025-01-05 in Arabic-Indic digits


@pytest.mark.parametrize(
    "word, is_date",
    [
        ("today", True), ("yesterday", True), ("2025-01-05", True),
        ("2025-02-30", True), ("2025-13-01", True), ("0000-00-00", True),
        ("2025-01-05\n", True), (ARABIC_DATE, True),
        ("Today", False), ("TODAY", False), ("today ", False), ("2025-1-5", False),
        ("20250105", False), (" 2025-01-05", False), ("2025-01-05 ", False),
        ("2025-01-05T10:00", False), ("2025-01-05\n\n", False), ("2025/01/05", False),
        ("", False), ("intraday", False),
    ],
)
def test_is_date(word, is_date):
    assert pricebar._is_date(word) is is_date
    assert pricebar._is_date(s=word) is is_date


@pytest.mark.parametrize(
    "word, is_period",
    [(w, True) for w in pricebar.PERIOD_MAP]
    + [(w, False) for w in ("M", "1w", "Day", "DAY", "intraday", "", "day ", "1 day")],
)
def test_is_period(word, is_period):
    assert pricebar._is_period(word) is is_period


def test_is_period_reads_the_table_at_each_call(monkeypatch):
    monkeypatch.setattr(pricebar, "PERIOD_MAP", {"fortnight": "2 weeks"})
    assert pricebar._is_period("fortnight") is True
    assert pricebar._is_period("day") is False


@pytest.mark.parametrize(
    "word, date",
    [
        ("2025-01-05", datetime.date(2025, 1, 5)),
        ("2024-02-29", datetime.date(2024, 2, 29)),
        ("2025-01-05T23:30:00+09:00", datetime.date(2025, 1, 5)),  # date part, no conversion
        ("20250105", datetime.date(2025, 1, 5)),  # the parser's own choice; never date-shaped
    ],
)
def test_parse_date(word, date):
    assert pricebar._parse_date(word) == date
    assert type(pricebar._parse_date(s=word)) is datetime.date


@pytest.mark.parametrize(
    "word", ["2025-02-30", "2025-13-01", "0000-01-01", ARABIC_DATE, "2025-01-05\n", "Today", "", "x"]
)
def test_parse_date_refuses_what_the_parser_refuses(word):
    with pytest.raises(ValueError):
        pricebar._parse_date(word)


class FrozenClock:
    """Stands in for the datetime module: its `datetime.now()` is fixed."""

    def __init__(self, now):
        real = datetime

        class FixedDateTime(real.datetime):
            @classmethod
            def now(cls, tz=None):
                assert tz is None
                return now

        self.datetime = FixedDateTime
        self.timedelta = real.timedelta


@pytest.mark.parametrize(
    "now, today, yesterday",
    [
        (datetime.datetime(2025, 3, 1, 0, 0, 1), datetime.date(2025, 3, 1), datetime.date(2025, 2, 28)),
        (datetime.datetime(2024, 3, 1, 12), datetime.date(2024, 3, 1), datetime.date(2024, 2, 29)),
        (datetime.datetime(2025, 1, 1, 23, 59), datetime.date(2025, 1, 1), datetime.date(2024, 12, 31)),
    ],
)
def test_today_and_yesterday_follow_the_local_clock(monkeypatch, now, today, yesterday):
    monkeypatch.setattr(pricebar, "datetime", FrozenClock(now))
    assert pricebar._parse_date("today") == today
    assert pricebar._parse_date("yesterday") == yesterday


def test_today_reads_the_clock_at_each_call():
    before = datetime.datetime.now().date()
    got = pricebar._parse_date("today")
    after = datetime.datetime.now().date()
    assert before <= got <= after and type(got) is datetime.date


@pytest.mark.parametrize(
    "days, text",
    [
        (-5, "-5 D"), (0, "0 D"), (1, "1 D"), (140, "140 D"), (365, "365 D"), (366, "2 Y"),
        (730, "2 Y"), (731, "3 Y"), (1114, "4 Y"), (3650, "10 Y"),
        (2.9, "2 D"), (-2.9, "-2 D"), (True, "1 D"), (False, "0 D"), (365.9, "365 D"),
        (2**53 + 1, "24677258232168 Y"), (10**30, "2739726027397260107042521088 Y"),
        (-(10**30), f"{-(10**30)} D"),
    ],
)
def test_calc_duration(days, text):
    assert pricebar._calc_duration(days) == text
    assert pricebar._calc_duration(back_days=days) == text


def test_calc_duration_of_large_counts_matches_the_interpreters_arithmetic():
    import math

    for days in (2**53 - 1, 2**53, 2**53 + 1, 2**60 + 7, 2**63 - 1, 2**63, 2**64 + 365):
        assert pricebar._calc_duration(days) == f"{math.ceil(days / 365)} Y", days


@pytest.mark.parametrize(
    "call",
    [
        lambda: pricebar._is_date(None),
        lambda: pricebar._is_date(b"today"),
        lambda: pricebar._is_period(1),
        lambda: pricebar._parse_date(None),
        lambda: pricebar._calc_duration("30"),
        lambda: pricebar._calc_duration(None),
    ],
)
def test_argument_types_are_refused_with_their_name(call):
    with pytest.raises(TypeError, match=r"'(s|back_days)'"):
        call()


def test_text_subclasses_are_refused():
    class Word(str):
        pass

    for f in (pricebar._is_date, pricebar._is_period, pricebar._parse_date):
        with pytest.raises(TypeError, match="'s'"):
            f(Word("today"))


@pytest.mark.parametrize("f", ["_is_date", "_is_period", "_parse_date", "_calc_duration"])
def test_exactly_one_argument(f):
    fn = getattr(pricebar, f)
    for args, kwargs in [((), {}), (("a", "b"), {}), ((), {"x": "a"}), (("a",), {"s": "a"})]:
        with pytest.raises(TypeError):
            fn(*args, **kwargs)


def test_calc_duration_refuses_nan_and_infinity_as_int_does():
    with pytest.raises(ValueError):
        pricebar._calc_duration(float("nan"))
    with pytest.raises(OverflowError):
        pricebar._calc_duration(float("inf"))
