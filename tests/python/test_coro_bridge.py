"""The C++ coroutine bridge, checked against asyncio through a probe module."""

import asyncio
import collections.abc
import gc
import importlib.util
import inspect
import os
import types

import pytest


def _load_probe():
    folder = os.environ.get("PRICEBAR_PROBE_DIR")
    if not folder:
        pytest.skip("PRICEBAR_PROBE_DIR not set (scripts/test builds the probe)", allow_module_level=True)
    for name in os.listdir(folder):
        if name.startswith("coro_probe."):
            spec = importlib.util.spec_from_file_location("coro_probe", os.path.join(folder, name))
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
    raise AssertionError(f"no coro_probe module in {folder}")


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
