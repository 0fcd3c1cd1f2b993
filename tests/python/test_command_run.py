"""`run` and `_run_yfinance`: road selection, source marking and every fallback.

The query methods are replaced on each command object by recorders, since both
coroutines look them up on the object at each call.
"""

import asyncio
import collections
import gc
import subprocess
import sys
import textwrap

import pytest
from ib_async import Future, Stock

import tarnwick.cmds.quotes.pricebar as pricebar

SYMBOL = "X"
FALLBACK = ("INFO", f"[{SYMBOL}] yfinance fallback: rest=[]")


class State:
    """The host's state: `connected` and the symbol lookup."""

    def __init__(self, connected=True, answer=None, error=None, hang=False):
        self.connected = connected
        self.answer = (SYMBOL, Stock(SYMBOL, "SMART", "USD")) if answer is None else answer
        self.error = error
        self.hang = hang
        self.lookups = []

    async def positionalQuoteRepopulate(self, *args, **kwargs):
        self.lookups.append((args, kwargs))
        if self.hang:
            await asyncio.Event().wait()
        if self.error is not None:
            raise self.error
        return self.answer


class Road:
    """A replacement query method: records its calls, then answers or raises."""

    def __init__(self, calls, name, answers):
        self.calls, self.name, self.answers = calls, name, list(answers)

    async def __call__(self, *args, **kwargs):
        self.calls.append((self.name, args))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if answer == "hang":
            await asyncio.Event().wait()
        if isinstance(answer, BaseException):
            raise answer
        return answer() if callable(answer) else answer


BROKER = {"_pricebar": 2, "_history": 2, "_intraday": 1}
PUBLIC = {"_pricebar_yfinance": 1, "_history_yfinance": 1, "_intraday_yfinance": 0}


def command(symbol=SYMBOL, rest=None, state=None, **answers):
    """A command object as the host hands it over, with recording query methods.
    Each road answers a new result dict that names it, unless told otherwise."""
    c = pricebar.CmdOpPricebar()
    c.symbol = symbol
    c.rest = rest
    c.state = State() if state is None else state
    c.calls = []
    for name in list(BROKER) + list(PUBLIC):
        default = (lambda n=name: {"symbol": c.symbol, "road": n})
        setattr(c, name, Road(c.calls, name, answers.get(name, [default])))
    return c


def roads(c):
    return [name for name, _ in c.calls]


# ---- before the guard -------------------------------------------------------


class NoState(pricebar.CmdOpPricebar):
    @property
    def state(self):
        raise AssertionError("state was read")


@pytest.mark.asyncio
@pytest.mark.parametrize("symbol", ["", None])
async def test_no_symbol(log_lines, symbol):
    c = NoState()
    c.symbol, c.rest = symbol, ["day"]
    assert await c.run() == {"error": "No symbol provided"}
    assert log_lines == [("ERROR", "No symbol provided")]


@pytest.mark.asyncio
@pytest.mark.parametrize("rest, words", [(None, []), ([], []), (["day", "5"], ["day", "5"])])
async def test_without_gateway_the_public_road_answers(log_lines, rest, words):
    c = command(rest=rest, state=State(connected=False))
    result = await c.run()
    assert result == {"symbol": SYMBOL, "road": "_pricebar_yfinance"}
    assert c.calls == [("_pricebar_yfinance", (words,))]
    if rest:
        assert c.calls[0][1][0] is rest  # the field itself, not a copy
    assert log_lines == [
        ("INFO", f"[{SYMBOL}] No gateway, using yfinance fallback"),
        ("INFO", f"[{SYMBOL}] yfinance fallback: rest={words!r}"),
    ]
    assert c.state.lookups == []


@pytest.mark.asyncio
async def test_without_gateway_public_road_errors_leave_run(log_lines):
    c = command(state=State(connected=False), _pricebar_yfinance=[RuntimeError("rate limited")])
    with pytest.raises(RuntimeError, match="rate limited"):
        await c.run()
    assert roads(c) == ["_pricebar_yfinance"]


@pytest.mark.asyncio
async def test_reading_state_failures_leave_run():
    c = command()
    del c.state  # back to the base's None
    with pytest.raises(AttributeError):
        await c.run()
    assert c.calls == []


# ---- the broker road --------------------------------------------------------

DISPATCH = [
    ([], "_pricebar"),
    (["day", "100"], "_pricebar"),
    (["intraday"], "_intraday"),
    (["intraday", "extra"], "_intraday"),
    (["Intraday"], "_pricebar"),
    (["INTRADAY"], "_pricebar"),
    (["today"], "_history"),
    (["yesterday", "week"], "_history"),
    (["2025-01-01", "2025-06-01"], "_history"),
    (["2025-13-01"], "_history"),
    (["2025-1-1"], "_pricebar"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("rest, road", DISPATCH)
async def test_broker_road_is_chosen_by_the_first_word(log_lines, rest, road):
    contract = Stock(SYMBOL, "SMART", "USD")
    c = command(rest=rest, state=State(answer=(SYMBOL, contract)))
    result = await c.run()
    assert result == {"symbol": SYMBOL, "road": road, "source": "ibkr"}
    args = (contract,) if road == "_intraday" else (contract, rest)
    assert c.calls == [(road, args)]
    assert c.calls[0][1][0] is contract
    assert c.state.lookups == [((SYMBOL,), {})]
    assert log_lines == []


@pytest.mark.asyncio
@pytest.mark.parametrize("rest, road", [(r, "_" + n.lstrip("_") + "_yfinance") for r, n in DISPATCH])
async def test_public_road_is_chosen_by_the_first_word(log_lines, rest, road):
    c = command(rest=rest, state=State(connected=False))
    await c.run()
    args = () if road == "_intraday_yfinance" else (rest,)
    assert c.calls == [(road, args)]


@pytest.mark.asyncio
async def test_source_is_overwritten_in_place_or_added_last():
    cached = {"symbol": SYMBOL, "type": "intraday", "bars": [], "source": "cache"}
    c = command(rest=["intraday"], _intraday=[cached])
    result = await c.run()
    assert result is cached
    assert list(result.items()) == [("symbol", SYMBOL), ("type", "intraday"), ("bars", []),
                                    ("source", "ibkr")]

    fresh = {"symbol": SYMBOL, "period": "day", "count": 0, "adjust": "none", "bars": [],
             "cached": True}
    c = command(_pricebar=[fresh])
    assert list(await c.run()) == ["symbol", "period", "count", "adjust", "bars", "cached", "source"]


@pytest.mark.asyncio
async def test_found_symbol_replaces_the_field_for_the_rest_of_the_run(log_lines):
    c = command(symbol="brk b", state=State(answer=("BRK B", Stock("BRK B"))),
                _pricebar=[{"error": "No data returned"}])
    await c.run()
    assert c.symbol == "BRK B"
    assert c.state.lookups == [(("brk b",), {})]
    assert log_lines == [
        ("WARNING", "[BRK B] IBKR returned error (No data returned), falling back to yfinance"),
        ("INFO", "[BRK B] yfinance fallback: rest=[]"),
    ]


class Watched(pricebar.CmdOpPricebar):
    """Records the reads of the command's fields and of its state's lookup."""

    def __getattribute__(self, name):
        if name in ("symbol", "rest", "state"):
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


class WatchedState(State):
    def __getattribute__(self, name):
        if name in ("connected", "positionalQuoteRepopulate"):
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


@pytest.mark.asyncio
async def test_fields_and_lookup_are_read_in_statement_order():
    reads = []
    state = WatchedState()
    state.reads = reads
    c = Watched()
    c.reads = reads
    c.symbol, c.rest, c.state = SYMBOL, [], state
    c._pricebar = Road([], "_pricebar", [{"symbol": SYMBOL}])
    await c.run()
    # the lookup's receiver and method come before its argument
    assert reads[:7] == ["symbol", "rest", "state", "connected", "state",
                         "positionalQuoteRepopulate", "symbol"]


@pytest.mark.asyncio
async def test_a_future_is_asked_for_as_its_continuous_copy():
    host_contract = Future("ES", "202503", "CME")
    c = command(state=State(answer=(SYMBOL, host_contract)))
    await c.run()
    used = c.calls[0][1][0]
    assert used is not host_contract and type(used) is Future
    assert used.secType == "CONTFUT" and host_contract.secType == "FUT"
    assert (used.symbol, used.lastTradeDateOrContractMonth, used.exchange) == ("ES", "202503", "CME")


@pytest.mark.asyncio
async def test_future_test_and_copy_use_the_module_names_at_the_call(monkeypatch):
    class Special:
        secType = "X"

    copies = []

    class CopyModule:
        @staticmethod
        def copy(obj):
            copies.append(obj)
            return Special()

    monkeypatch.setattr(pricebar, "Future", Special)
    monkeypatch.setattr(pricebar, "copy", CopyModule)
    host_contract = Special()
    c = command(state=State(answer=(SYMBOL, host_contract)))
    await c.run()
    assert copies == [host_contract]
    assert c.calls[0][1][0].secType == "CONTFUT" and host_contract.secType == "X"


@pytest.mark.asyncio
async def test_lookup_answer_may_be_any_iterable_of_two():
    contract = Stock(SYMBOL)
    c = command(state=State(answer=iter([SYMBOL, contract])))
    assert (await c.run())["source"] == "ibkr"
    assert c.calls[0][1][0] is contract


def failed(text):
    return ("WARNING", f"[{SYMBOL}] IBKR failed ({text}), falling back to yfinance")


def returned(text):
    return ("WARNING", f"[{SYMBOL}] IBKR returned error ({text}), falling back to yfinance")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "state, answers, warning, broker_calls",
    [
        (State(error=ConnectionError("gateway gone")), {}, failed("gateway gone"), []),
        (State(answer=(SYMBOL, Stock(SYMBOL), 3)), {}, failed("too many values to unpack (expected 2)"), []),
        (State(answer=[SYMBOL]), {}, failed("not enough values to unpack (expected 2, got 1)"), []),
        (State(answer=iter([SYMBOL])), {}, failed("not enough values to unpack (expected 2, got 1)"), []),
        (State(answer=(x for x in "abc")), {}, failed("too many values to unpack (expected 2)"), []),
        (State(answer=7), {}, failed("cannot unpack non-iterable int object"), []),
        (State(answer=(SYMBOL, None)), {}, failed(""), []),
        (State(answer=(SYMBOL, 0)), {}, failed(""), []),
        (State(), {"_pricebar": [{"error": "No data returned", "symbol": SYMBOL}]},
         returned("No data returned"), ["_pricebar"]),
        (State(), {"_pricebar": [{}]}, returned("None"), ["_pricebar"]),
        (State(), {"_pricebar": [None]}, returned("None"), ["_pricebar"]),
        (State(), {"_pricebar": [TimeoutError()]}, failed(""), ["_pricebar"]),
        (State(), {"_pricebar": [ValueError("month must be in 1..12")]},
         failed("month must be in 1..12"), ["_pricebar"]),
        (State(), {"_pricebar": [collections.UserDict(a=1)]},
         failed("Expected dict, got UserDict"), ["_pricebar"]),
    ],
)
async def test_broker_failures_fall_back_to_public_data(log_lines, state, answers, warning, broker_calls):
    c = command(state=state, **answers)
    result = await c.run()
    assert result == {"symbol": SYMBOL, "road": "_pricebar_yfinance"}
    assert roads(c) == broker_calls + ["_pricebar_yfinance"]
    assert log_lines == [warning, FALLBACK]


@pytest.mark.asyncio
async def test_without_future_among_the_names_every_gateway_attempt_falls_back(log_lines, monkeypatch):
    monkeypatch.delattr(pricebar, "Future")
    c = command()
    await c.run()
    assert roads(c) == ["_pricebar_yfinance"]
    assert log_lines == [failed("name 'Future' is not defined"), FALLBACK]


@pytest.mark.asyncio
async def test_symbol_not_found_goes_to_public_data_inside_the_guard(log_lines):
    c = command(symbol="ZZZ", state=State(answer=("", Stock("ZZZ"))))
    result = await c.run()
    assert result == {"symbol": "ZZZ", "road": "_pricebar_yfinance"}
    assert c.symbol == "ZZZ" and roads(c) == ["_pricebar_yfinance"]
    assert log_lines == [("ERROR", "Symbol not found: ZZZ"), ("INFO", "[ZZZ] yfinance fallback: rest=[]")]


@pytest.mark.asyncio
async def test_symbol_not_found_then_public_failure_tries_public_data_once_more(log_lines):
    second = {"symbol": SYMBOL, "second": True}
    c = command(state=State(answer=(None, None)), _pricebar_yfinance=[OSError("flaky"), second])
    assert await c.run() is second
    assert roads(c) == ["_pricebar_yfinance", "_pricebar_yfinance"]
    assert log_lines == [("ERROR", f"Symbol not found: {SYMBOL}"), FALLBACK, failed("flaky"), FALLBACK]


@pytest.mark.asyncio
async def test_second_public_failure_leaves_run(log_lines):
    c = command(state=State(answer=(None, None)), _pricebar_yfinance=[OSError("down")])
    with pytest.raises(OSError, match="down"):
        await c.run()
    assert roads(c) == ["_pricebar_yfinance", "_pricebar_yfinance"]


@pytest.mark.asyncio
async def test_public_failure_after_a_broker_failure_leaves_run(log_lines):
    c = command(_pricebar=[RuntimeError("broker")], _pricebar_yfinance=[RuntimeError("public")])
    with pytest.raises(RuntimeError, match="public"):
        await c.run()
    assert log_lines == [failed("broker"), FALLBACK]


@pytest.mark.asyncio
async def test_rest_that_is_not_a_list(log_lines):
    # Without a gateway the public dispatch refuses it.
    c = command(rest=("day",), state=State(connected=False))
    with pytest.raises(TypeError, match="'rest'"):
        await c.run()
    assert c.calls == []

    # On the broker road the receiving method refuses it inside the guard,
    # and then the public dispatch refuses it out of run.
    def refuse(*_):
        raise TypeError("_pricebar() argument 'rest' must be list, not tuple")

    c = command(rest=("day",), _pricebar=[refuse])
    with pytest.raises(TypeError, match="_run_yfinance.*'rest'"):
        await c.run()

    # A gateway intraday query never checks it.
    c = command(rest=("intraday",))
    assert (await c.run())["source"] == "ibkr"


@pytest.mark.asyncio
async def test_result_must_be_exactly_a_dict_or_none():
    c = command(state=State(connected=False), _pricebar_yfinance=[[("symbol", SYMBOL)]])
    with pytest.raises(TypeError, match="Expected dict, got list"):
        await c.run()
    c = command(state=State(connected=False), _pricebar_yfinance=[None])
    assert await c.run() is None


# ---- what passes through ----------------------------------------------------


class Stop(BaseException):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("where", ["lookup", "road"])
async def test_cancellation_passes_through(log_lines, where):
    state = State(hang=where == "lookup")
    c = command(state=state, _pricebar=["hang"])
    task = asyncio.ensure_future(c.run())
    for _ in range(5):
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert roads(c) == ([] if where == "lookup" else ["_pricebar"])
    assert log_lines == []


@pytest.mark.asyncio
async def test_exceptions_outside_the_exception_family_pass_through(log_lines):
    c = command(_pricebar=[Stop()])
    with pytest.raises(Stop):
        await c.run()
    c = command(state=State(error=Stop()))
    with pytest.raises(Stop):
        await c.run()
    assert log_lines == []
    assert roads(c) == []


def test_with_assertions_off_a_falsy_contract_goes_on():
    script = textwrap.dedent(
        """
        import asyncio
        import tarnwick.cmds.quotes.pricebar as pricebar

        class State:
            connected = True
            async def positionalQuoteRepopulate(self, symbol):
                return symbol, None

        class Cmd(pricebar.CmdOpPricebar):
            async def _pricebar(self, contract, rest):
                return {"contract": contract}

        c = Cmd()
        c.symbol, c.rest, c.state = "X", [], State()
        print(repr(asyncio.run(c.run())))
        """
    )
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True)
    assert eval(out.stdout) == {"contract": None, "source": "ibkr"}


# ---- _run_yfinance on its own ----------------------------------------------


@pytest.mark.asyncio
async def test_run_yfinance_logs_the_words_and_returns_the_road_result(log_lines):
    c = command()
    words = ["2025-01-01", "day", "adj"]
    assert await c._run_yfinance(rest=words) == {"symbol": SYMBOL, "road": "_history_yfinance"}
    assert c.calls == [("_history_yfinance", (words,))]
    assert log_lines == [("INFO", "[X] yfinance fallback: rest=['2025-01-01', 'day', 'adj']")]


@pytest.mark.asyncio
async def test_run_yfinance_does_not_catch(log_lines):
    c = command(_intraday_yfinance=[LookupError("nope")])
    with pytest.raises(LookupError):
        await c._run_yfinance(["intraday"])


def test_run_yfinance_refuses_anything_but_a_list_at_the_call():
    class Words(list):
        pass

    c = command()
    for bad in [("day",), None, Words(["day"]), "day"]:
        with pytest.raises(TypeError, match="'rest'"):
            c._run_yfinance(bad)
    for args, kwargs in [((), {}), (([], []), {}), (([],), {"rest": []})]:
        with pytest.raises(TypeError):
            c._run_yfinance(*args, **kwargs)
    assert c.calls == []


def test_runs_keep_no_reference_to_what_they_were_given(log_lines):
    contract = Future("ES", "202503", "CME")
    rest = ["day", "100"]
    kept = {"symbol": SYMBOL}
    state = State(answer=(SYMBOL, contract))

    async def many(n):
        for i in range(n):
            answer = [dict(kept)] if i % 2 else [{"error": "No data returned"}]
            c = command(rest=rest, state=state, _pricebar=answer, _pricebar_yfinance=[kept])
            await c.run()
            await c._run_yfinance(rest)
            state.lookups.clear()
            log_lines.clear()

    def counts():
        gc.collect()  # the recording roads hold their command in a cycle
        return [sys.getrefcount(o) for o in (contract, rest, kept, state)]

    asyncio.run(many(10))
    before = counts()
    asyncio.run(many(500))
    assert counts() == before
