"""Stand-in for the host's state object, which commands reach as `self.state`.

A command asks two things of it: `connected` (is a gateway connected?) and the
coroutine `positionalQuoteRepopulate(symbol)`, which answers the symbol as the
host knows it and the broker contract for it.

Symbols are read the way the host's users type them:

- `AAPL`: a stock, `Stock("AAPL", "SMART", "USD")`;
- `/ES` or `/ES.CME`: a futures root, optionally with its exchange (CME when
  none is given); the answer is the front-month `Future`, so that the command
  can turn it into a continuous future itself.
"""

from __future__ import annotations

from ib_async import ContFuture, Future, Stock

DEFAULT_FUTURES_EXCHANGE = "CME"


def parse_future(symbol: str) -> tuple[str, str] | None:
    """(root, exchange) of a futures symbol like /ES or /ES.CME; None otherwise."""
    if not symbol.startswith("/") or len(symbol) < 2:
        return None
    root, _, exchange = symbol[1:].partition(".")
    return root, exchange or DEFAULT_FUTURES_EXCHANGE


def request_contract(symbol: str):
    """The unqualified contract that the host asks the gateway about."""
    fut = parse_future(symbol)
    if fut is not None:
        root, exchange = fut
        return ContFuture(root, exchange)
    return Stock(symbol, "SMART", "USD")


def future_from(cont: ContFuture) -> Future:
    """The concrete front-month future behind a qualified continuous future."""
    return Future(
        conId=cont.conId,
        symbol=cont.symbol,
        lastTradeDateOrContractMonth=cont.lastTradeDateOrContractMonth,
        exchange=cont.exchange,
        currency=cont.currency,
        multiplier=cont.multiplier,
        localSymbol=cont.localSymbol,
        tradingClass=cont.tradingClass,
    )


class HostState:
    """The host's state with a real broker client (or none at all)."""

    def __init__(self, ib=None):
        self.ib = ib

    @property
    def connected(self) -> bool:
        return self.ib is not None and self.ib.isConnected()

    async def positionalQuoteRepopulate(self, symbol):
        """(symbol, contract) as the gateway knows them; ("", None) if unknown."""
        if self.ib is None:
            raise ConnectionError("Not connected")
        wanted = request_contract(symbol)
        [qualified] = await self.ib.qualifyContractsAsync(wanted)
        if qualified is None:
            return "", None
        if isinstance(qualified, ContFuture):
            return symbol, future_from(qualified)
        return qualified.symbol, qualified


class SimulatedState(HostState):
    """A state that claims a connected gateway and knows every symbol.

    `unknown` names symbols that the simulated host does not know (its lookup
    answers a falsy symbol for them), so that the fallback road can be shown.
    """

    def __init__(self, ib=None, unknown=()):
        super().__init__(ib)
        self.unknown = set(unknown)
        self.lookups: list[str] = []
        # A host qualifies a symbol once and keeps the contract.
        self._contracts: dict = {}

    @property
    def connected(self) -> bool:
        return True

    async def positionalQuoteRepopulate(self, symbol):
        self.lookups.append(symbol)
        if symbol in self.unknown:
            return "", None
        contract = self._contracts.get(symbol)
        if contract is None:
            fut = parse_future(symbol)
            if fut is not None:
                root, exchange = fut
                contract = Future(root, "202612", exchange, currency="USD")
            else:
                contract = Stock(symbol, "SMART", "USD")
            self._contracts[symbol] = contract
        return symbol, contract
