"""The C++ coroutine bridge, checked against asyncio through a probe module."""

import asyncio
import collections.abc
import gc
import inspect
import os
import types

import pytest

from deep_chains import load_probe, run_child


def _load_probe():
    folder = os.environ.get("PRICEBAR_PROBE_DIR")
    if not folder:
        pytest.skip("PRICEBAR_PROBE_DIR not set (scripts/test builds the probe)", allow_module_level=True)
    return load_probe(folder)


probe = _load_probe()


@types.coroutine
def _yield(value):
    received = yield value
    return received


class Boom(Exception):
    pass


def test_is_a_coroutine_for_asyncio_and_abc():
    coro = probe.returns(1)
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutinefunction(probe.returns)
        if hasattr(inspect, "markcoroutinefunction"):
            assert inspect.iscoroutinefunction(probe.returns)
    finally:
        coro.close()


@pytest.mark.parametrize("value", [None, 0, (1, 2), StopIteration("x"), [1]])
def test_return_value_is_passed_unchanged(value):
    assert asyncio.run(probe.returns(value)) is value


def test_send_protocol_yields_inner_values_untouched():
    marker = object()
    coro = probe.await_all(_yield(marker), _yield("second"))
    assert coro.send(None) is marker
    assert coro.send("a") == "second"
    with pytest.raises(StopIteration) as stop:
        coro.send("b")
    assert stop.value.value == ["a", "b"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_tuple_result_is_not_unpacked_by_stopiteration():
    coro = probe.returns((1, 2))
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == (1, 2)


def test_send_non_none_to_fresh_coroutine_is_refused():
    coro = probe.returns(1)
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    coro.close()


def test_awaits_real_asyncio_futures_and_coroutines():
    async def slow(v):
        await asyncio.sleep(0.01)
        return v

    async def main():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.01, fut.set_result, "f")
        return await probe.await_all(slow(1), fut, probe.returns(3), asyncio.sleep(0, "s"))

    assert asyncio.run(main()) == [1, "f", 3, "s"]


def test_exception_from_inner_await_propagates():
    async def fail():
        await asyncio.sleep(0)
        raise Boom("inner")

    with pytest.raises(Boom, match="inner"):
        asyncio.run(probe.await_all(fail()))


def test_body_exception_propagates_and_stopiteration_becomes_runtimeerror():
    with pytest.raises(Boom):
        asyncio.run(probe.raises(Boom()))
    with pytest.raises(RuntimeError, match="StopIteration") as info:
        asyncio.run(probe.raises(StopIteration(5)))
    assert isinstance(info.value.__cause__, StopIteration)


def test_guard_catches_exception_family_only():
    async def fail(exc):
        await asyncio.sleep(0)
        raise exc

    caught = []
    result = asyncio.run(probe.guarded(fail(Boom("x")), lambda e: caught.append(e) or "fallback"))
    assert result == "fallback" and isinstance(caught[0], Boom)

    with pytest.raises(KeyboardInterrupt):
        asyncio.run(probe.guarded(fail(KeyboardInterrupt()), lambda e: "swallowed"))


def test_cancellation_reaches_inner_await_and_is_not_swallowed():
    inner_saw = []

    async def waits():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            inner_saw.append("cancelled")
            raise

    async def main():
        task = asyncio.ensure_future(probe.guarded(waits(), lambda e: "swallowed"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert inner_saw == ["cancelled"]


def test_cancellation_unwinds_cpp_frame():
    log = []

    async def main():
        task = asyncio.ensure_future(probe.cleanup(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["done"]


def test_throw_is_forwarded_to_inner_generator():
    @types.coroutine
    def gen():
        try:
            yield "first"
        except Boom:
            yield "recovered"
        return "end"

    coro = probe.await_all(gen())
    assert coro.send(None) == "first"
    assert coro.throw(Boom()) == "recovered"
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ["end"]


def test_throw_into_fresh_coroutine_raises_at_start():
    log = []
    coro = probe.cleanup(_yield(1), log)
    with pytest.raises(Boom):
        coro.throw(Boom())
    assert log == []  # the body never started, so nothing was built to unwind


def test_close_unstarted_and_suspended():
    probe.returns(1).close()  # no "never awaited" warning once closed

    closed = []

    @types.coroutine
    def gen():
        try:
            yield 1
            yield 2
        finally:
            closed.append(True)

    log = []
    coro = probe.cleanup(gen(), log)
    assert coro.send(None) == 1
    assert coro.close() is None
    assert closed == [True] and log == ["done"]
    assert coro.close() is None


def test_close_when_body_keeps_awaiting_is_runtimeerror():
    ignored = []

    @types.coroutine
    def stubborn():
        while True:
            try:
                yield 1
            except GeneratorExit:
                if ignored:
                    return  # lets the collector close it quietly afterwards
                ignored.append(True)

    coro = probe.await_all(stubborn())
    coro.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        coro.close()


def test_reentry_is_refused():
    holder = {}

    @types.coroutine
    def reenter():
        holder["coro"].send(None)
        yield

    coro = probe.await_all(reenter())
    holder["coro"] = coro
    with pytest.raises(ValueError, match="already executing"):
        coro.send(None)
    coro.close()


def test_await_of_non_awaitable_raises_type_error():
    def plain_generator():
        yield 1

    for value in (42, plain_generator()):
        with pytest.raises(TypeError, match="can't be used in 'await'"):
            asyncio.run(probe.await_all(value))


def test_never_awaited_warns():
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        probe.returns(1)
        gc.collect()


def test_collected_suspended_coroutine_runs_cleanup():
    log = []
    coro = probe.cleanup(_yield(1), log)
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["done"]


def test_no_reference_leaks_over_many_runs():
    async def many():
        for _ in range(2000):
            await probe.await_all(asyncio.sleep(0), probe.returns((1,)))
            try:
                await probe.raises(Boom())
            except Boom:
                pass

    asyncio.run(many())
    gc.collect()
    before = len(gc.get_objects())
    asyncio.run(many())
    gc.collect()
    assert len(gc.get_objects()) - before < 100


# ---- the protocol, side by side with native coroutines ---------------------
# Each case builds the same awaits twice, from the probe's bodies and from
# `async def`s of the same shape, drives both with the same send/throw/close
# steps and compares what each step gave, the cr_* state after it, and what
# the awaited iterators saw. Every run ends with a close().


class Native:
    """The probe's bodies as `async def`s."""

    @staticmethod
    async def await_all(*awaitables):
        results = []
        for a in awaitables:
            results.append(await a)
        return results

    @staticmethod
    async def guarded(awaitable, on_error):
        try:
            return await awaitable
        except Exception as exc:
            return on_error(exc)

    @staticmethod
    async def returns(value):
        return value

    @staticmethod
    async def raises(exc):
        raise exc

    @staticmethod
    async def calls(fn):
        return await fn()

    @staticmethod
    async def recovers(awaitable, kind, handler):
        try:
            return await awaitable
        except kind as exc:
            return await handler(exc)


class Side:
    """One side of a run: the bodies to build with, what the awaited
    iterators saw, and the coroutine under test."""

    def __init__(self, kit):
        self.kit, self.seen, self.coro = kit, [], None


@types.coroutine
def steps(seen, *values):
    """Yields each value and notes what it is sent back; notes an exception
    thrown in and lets it through."""
    try:
        for value in values:
            seen.append(("sent", (yield value)))
    except BaseException as exc:
        seen.append(("saw", type(exc).__name__))
        raise
    return "end"


@types.coroutine
def recovering(seen):
    try:
        yield "a"
    except Boom:
        seen.append(("saw", "Boom"))
        yield "recovered"
    return "end"


@types.coroutine
def fails_to_close(seen):
    try:
        yield "a"
    except GeneratorExit:
        raise Boom("on close")


@types.coroutine
def reenters(side):
    """Steps the coroutine that awaits it, from inside."""
    for op in (send(), throw(Boom), CLOSE):
        side.seen.append(apply(side.coro, op))
    side.seen.append(state(side.coro))
    yield "a"


class Relay:
    """An awaitable iterator like asyncio's future iterator: each step answers
    the next of `answers` (an exception is raised), and whatever is thrown in
    is raised as it is."""

    def __init__(self, seen, *answers):
        self.seen, self.answers = seen, list(answers)

    def __await__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.seen.append(("sent", value))
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def throw(self, exc):
        self.seen.append(("saw", type(exc).__name__))
        raise exc


def send(value=None):
    return ("send", value)


def throw(exc):
    """Throws an exception class as it is, or the instance a factory makes."""
    return ("throw", exc)


def throw3(kind, value):
    return ("throw3", (kind, value))


CLOSE = ("close", None)


def caught(exc):
    return ("caught", type(exc).__name__, exc.args)


def shown(value):
    if isinstance(value, BaseException):
        return ("exception", type(value).__name__, value.args)
    return value


def apply(coro, op):
    kind, arg = op
    thrown = None
    try:
        if kind == "send":
            return ("yield", coro.send(arg))
        if kind == "close":
            return ("closed", shown(coro.close()))
        if kind == "throw3":
            return ("yield", coro.throw(*arg))
        thrown = arg if isinstance(arg, type) else arg()
        return ("yield", coro.throw(thrown))
    except StopIteration as stop:
        return ("return", shown(stop.value))
    except BaseException as exc:
        cause = type(exc.__cause__).__name__ if exc.__cause__ is not None else None
        return ("raise", type(exc).__name__, exc.args, cause, exc is thrown)


def state(coro):
    awaited = coro.cr_await
    return (coro.cr_running, coro.cr_suspended, type(awaited).__name__ if awaited is not None else None)


def drive(kit, make, ops):
    side = Side(kit)
    side.coro = make(side)
    trace = [state(side.coro)]
    for op in [*ops, CLOSE]:
        trace += [apply(side.coro, op), state(side.coro)]
    return trace, side.seen


PROTOCOL = [
    # sending
    ("values pass both ways", lambda s: s.kit.await_all(steps(s.seen, "a", "b"), steps(s.seen, "c")),
     [send(), send(1), send(2), send(3)]),
    ("awaits coroutines", lambda s: s.kit.await_all(s.kit.calls(lambda: s.kit.returns("r")), steps(s.seen, "a")),
     [send(), send(1)]),
    ("tuple result", lambda s: s.kit.returns((1, 2)), [send()]),
    ("StopIteration as the result", lambda s: s.kit.returns(StopIteration("v")), [send()]),
    ("non-None to a fresh one", lambda s: s.kit.returns(1), [send(1), send()]),
    ("await of a non-awaitable", lambda s: s.kit.await_all(42), [send()]),
    ("re-entry", lambda s: s.kit.await_all(reenters(s)), [send()]),
    # raised at the top of a coroutine that never ran
    ("throw into fresh", lambda s: s.kit.guarded(steps(s.seen, "a"), caught), [throw(lambda: Boom("x")), send()]),
    ("throw a class into fresh", lambda s: s.kit.returns(1), [throw(Boom)]),
    ("StopIteration into fresh", lambda s: s.kit.returns(1), [throw(lambda: StopIteration("x"))]),
    ("StopAsyncIteration into fresh", lambda s: s.kit.returns(1), [throw(lambda: StopAsyncIteration("x"))]),
    ("GeneratorExit into fresh", lambda s: s.kit.returns(1), [throw(GeneratorExit), CLOSE]),
    # after the end
    ("after return", lambda s: s.kit.returns(1),
     [send(), send(), throw(lambda: Boom("x")), throw(lambda: StopIteration("x")), CLOSE]),
    ("after raise", lambda s: s.kit.raises(Boom("x")), [send(), throw(Boom), send()]),
    # thrown into a suspended one: the awaited iterator sees it first
    ("throw through to the iterator", lambda s: s.kit.await_all(steps(s.seen, "a")), [send(), throw(lambda: Boom("x"))]),
    ("throw caught by the body", lambda s: s.kit.guarded(steps(s.seen, "a"), caught), [send(), throw(lambda: Boom("x"))]),
    ("BaseException passes the guard", lambda s: s.kit.guarded(steps(s.seen, "a"), caught),
     [send(), throw(KeyboardInterrupt)]),
    ("iterator recovers", lambda s: s.kit.await_all(recovering(s.seen)), [send(), throw(Boom), send()]),
    ("StopIteration into a generator", lambda s: s.kit.await_all(steps(s.seen, "a")),
     [send(), throw(lambda: StopIteration("v"))]),
    ("StopIteration into a future-like: its return", lambda s: s.kit.await_all(Relay(s.seen, "a")),
     [send(), throw(lambda: StopIteration("v"))]),
    ("StopAsyncIteration into a future-like", lambda s: s.kit.guarded(Relay(s.seen, "a"), caught),
     [send(), throw(lambda: StopAsyncIteration("x"))]),
    ("StopAsyncIteration through nested coroutines",
     lambda s: s.kit.await_all(s.kit.calls(lambda: s.kit.await_all(Relay(s.seen, "a")))),
     [send(), throw(lambda: StopAsyncIteration("x"))]),
    ("GeneratorExit into suspended", lambda s: s.kit.await_all(steps(s.seen, "a")), [send(), throw(GeneratorExit), send()]),
    ("old three-argument throw", lambda s: s.kit.await_all(steps(s.seen, "a")), [send(), throw3(Boom, "x")]),
    # raised below
    ("iterator raises", lambda s: s.kit.await_all(Relay(s.seen, "a", Boom("x"))), [send(), send()]),
    ("iterator raises StopIteration: its return", lambda s: s.kit.await_all(Relay(s.seen, "a", StopIteration("v"))),
     [send(), send()]),
    ("iterator raises StopAsyncIteration", lambda s: s.kit.await_all(Relay(s.seen, "a", StopAsyncIteration("x"))),
     [send(), send()]),
    ("awaited coroutine raises StopAsyncIteration",
     lambda s: s.kit.guarded(s.kit.calls(lambda: s.kit.raises(StopAsyncIteration("x"))), caught), [send()]),
    ("awaited coroutine raises StopIteration",
     lambda s: s.kit.guarded(s.kit.calls(lambda: s.kit.raises(StopIteration("x"))), caught), [send()]),
    ("body raises StopIteration", lambda s: s.kit.raises(StopIteration("x")), [send()]),
    ("body raises StopAsyncIteration", lambda s: s.kit.raises(StopAsyncIteration("x")), [send()]),
    # closing
    ("close fresh", lambda s: s.kit.returns(1), [CLOSE, send()]),
    ("close suspended", lambda s: s.kit.await_all(steps(s.seen, "a")), [send(), CLOSE, send()]),
    ("close nested", lambda s: s.kit.await_all(s.kit.calls(lambda: s.kit.await_all(steps(s.seen, "a")))),
     [send(), CLOSE]),
    ("close: the iterator's close raises", lambda s: s.kit.guarded(fails_to_close(s.seen), caught), [send(), CLOSE]),
    ("close: the body returns", lambda s: s.kit.recovers(steps(s.seen, "a"), GeneratorExit, lambda e: s.kit.returns("bye")),
     [send(), CLOSE]),
    ("close: the body raises", lambda s: s.kit.recovers(steps(s.seen, "a"), GeneratorExit, lambda e: s.kit.raises(Boom("x"))),
     [send(), CLOSE]),
    ("close: the body awaits again",
     lambda s: s.kit.recovers(steps(s.seen, "a"), GeneratorExit, lambda e: steps(s.seen, "again")), [send(), CLOSE]),
]


@pytest.mark.parametrize("make, ops", [c[1:] for c in PROTOCOL], ids=[c[0] for c in PROTOCOL])
def test_protocol_as_native_coroutines_have_it(make, ops):
    assert drive(probe, make, ops) == drive(Native, make, ops)


# ---- deep chains -------------------------------------------------------------


def test_deep_chain_ends_in_recursion_error_and_leaves_nothing_behind():
    out = run_child("probe", "send")
    assert out["error"] == "RecursionError" and out["reached"] < 200_000
    assert out["alive"] == 0


@pytest.mark.parametrize("scenario, seen", [
    ("cancel", ["CancelledError", "task cancelled"]),
    ("throw", ["CancelledError", "raised"]),
    ("close", ["GeneratorExit", "None"]),
    ("collect", ["GeneratorExit"]),
    # refused at the limit, the chain is left whole, so a close from higher up ends all of it
    ("refused", [[["refused", True]], "GeneratorExit", "None"]),
])
def test_chain_nearly_as_deep_as_the_limit_ends_cleanly(scenario, seen):
    out = run_child("probe", scenario)
    assert out["unwound"] == out["depth"] > 0  # every level's C++ frame unwound
    assert out["seen"] == seen  # and the innermost awaitable was ended once
    assert out["alive"] == 0
