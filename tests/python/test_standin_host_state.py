import pytest
from ib_async import IB, ContFuture, Future, Stock

from tarnwick.state import HostState, SimulatedState


def gateway_knowing(*known):
    """A real IB whose contract qualification answers like a gateway that
    knows the given symbols (and fills in a conId)."""
    ib = IB()

    async def qualify(*contracts, returnAll=False):
        out = []
        for c in contracts:
            if c.symbol not in known:
                out.append(None)
                continue
            c.conId = 1000 + known.index(c.symbol)
            if isinstance(c, ContFuture):
                c.lastTradeDateOrContractMonth = "20270319"
            out.append(c)
        return out

    ib.qualifyContractsAsync = qualify
    return ib


@pytest.mark.asyncio
@pytest.mark.parametrize("symbol, found, kind, sec_type", [
    ("AAPL", "AAPL", Stock, "STK"),
    ("/ES", "/ES", Future, "FUT"),
    ("/GC.COMEX", "/GC.COMEX", Future, "FUT"),
])
async def test_lookup_answers_symbol_and_qualified_contract(symbol, found, kind, sec_type):
    state = HostState(gateway_knowing("AAPL", "ES", "GC"))
    got_symbol, contract = await state.positionalQuoteRepopulate(symbol)
    assert got_symbol == found and type(contract) is kind and contract.secType == sec_type
    assert contract.conId  # qualified: hashable, as the gateway road needs


@pytest.mark.asyncio
async def test_lookup_of_unknown_symbol_answers_falsy_symbol():
    symbol, contract = await HostState(gateway_knowing()).positionalQuoteRepopulate("NOPE")
    assert not symbol and contract is None


@pytest.mark.asyncio
async def test_states_report_connection():
    assert HostState(IB()).connected is False
    with pytest.raises(ConnectionError):
        await HostState(None).positionalQuoteRepopulate("AAPL")
    sim = SimulatedState(IB(), unknown={"ZZZ"})
    assert sim.connected is True
    assert await sim.positionalQuoteRepopulate("ZZZ") == ("", None)
    symbol, fut = await sim.positionalQuoteRepopulate("/ES")
    assert symbol == "/ES" and isinstance(fut, Future)
