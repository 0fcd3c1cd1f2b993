"""Stand-in runner of the tarnwick host: `python -m tarnwick [options] <command> <words...>`.

It does for one command what the host does: imports the command module
(which registers the command), builds the command object with no arguments,
fills its fields from the descriptors of `argmap()`, sets `state` and `ib`,
awaits `run()` on an asyncio loop and prints a short summary of the result.

    --gateway HOST:PORT  connect a real ib_async client to a running gateway
    --connect-timeout S  seconds for each step of connecting (default 10)
    --no-gateway         no gateway: the command takes its public-data road
    --simulate           offline: a simulated gateway (generated bars) or, with
                         --no-gateway, a replayed public-data service; uses its
                         own data directory (~/.tarnwick-simulate) unless
                         TARNWICK_DATA_DIR is set
    --debug              debug logging, and tracebacks for exceptions

Exit status: 0 for an answer, 1 for an error answer or an exception out of
`run` (printed as one line "error: <Type>: <message>") or a failed gateway
connection (one line "error: gateway HOST:PORT, client id N: <step>"), 2 for
a usage error.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import logging
import os
import sys
import traceback

COMMAND_MODULES = {"pricebar": "tarnwick.cmds.quotes.pricebar"}
SIMULATE_DATA_DIR = "~/.tarnwick-simulate"


class UsageError(Exception):
    pass


class GatewayError(Exception):
    """A gateway connection that failed; the message names where and at which step."""


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m tarnwick", description=__doc__.split("\n")[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--gateway", metavar="HOST:PORT", help="connect to a running IBKR gateway")
    where.add_argument("--no-gateway", action="store_true", help="run without a gateway")
    parser.add_argument("--simulate", action="store_true", help="answer offline with generated bars")
    parser.add_argument("--client-id", type=int, default=17, help="gateway client id (default 17)")
    parser.add_argument("--connect-timeout", type=_seconds, default=10.0, metavar="S",
                        help="seconds for each step of connecting to the gateway (default 10)")
    parser.add_argument("--debug", action="store_true", help="debug logging and tracebacks")
    parser.add_argument("command", choices=sorted(COMMAND_MODULES))
    parser.add_argument("words", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    if args.simulate and args.gateway:
        parser.error("--simulate and --gateway exclude each other")
    return args


def _seconds(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, not {text!r}")
    return value


def bind_words(obj, descriptors, words):
    """Set the command's fields from its descriptors, as the host does."""
    words = list(words)
    for desc in descriptors:
        name, convert = desc.name, desc.convert
        if name.startswith("*"):
            setattr(obj, name[1:], [convert(w) for w in words] if convert else words)
            words = []
        elif words:
            first, words = words[0], words[1:]
            setattr(obj, name, convert(first) if convert else first)
        else:
            setattr(obj, name, None)
    if words:
        raise UsageError(f"unexpected words: {' '.join(words)}")


def summary(result) -> list[str]:
    if not isinstance(result, dict):
        return [f"result: {result!r}"]
    lines = [f"result: keys={', '.join(map(str, result))}"]
    if "error" in result:
        context = ", ".join(f"{k}={v}" for k, v in result.items() if k != "error")
        lines.append(f"error result: {result['error']}" + (f" ({context})" if context else ""))
        return lines
    bars = result.get("bars")
    if isinstance(bars, list):
        line = f"bars: {len(bars)}"
        if bars and isinstance(bars[0], dict):
            line += f" ({bars[0].get('date')} .. {bars[-1].get('date')})"
        lines.append(line)
    for key in ("source", "cached"):
        if key in result:
            lines.append(f"{key}: {result[key]}")
    return lines


def _banner(args) -> str:
    if args.no_gateway:
        return ("simulation: no gateway; public data replayed offline "
                "(recorded CALM, EA, EWG; generated bars for other symbols)")
    return "simulation: gateway simulated offline with generated bars"


def _host_objects(args):
    """(state, ib, cleanup) for the chosen setting."""
    from ib_async import IB

    from tarnwick.state import HostState, SimulatedState

    if args.simulate:
        if args.no_gateway:
            from pricebar_sim.yf_replay import YfReplay

            replay = YfReplay(generate=True).add_public_data(recent=True).install()
            ib = IB()  # never connected
            return HostState(ib), ib, replay.uninstall
        from pricebar_sim.ib_script import ScriptedIB

        ib = ScriptedIB(generate=True).ib
        return SimulatedState(ib), ib, lambda: None
    ib = IB()
    return HostState(ib), ib, lambda: None


def _gateway_address(spec):
    host, sep, port = spec.rpartition(":")
    if not sep or not port.isdigit():
        raise UsageError(f"--gateway wants HOST:PORT, not {spec!r}")
    return host or "127.0.0.1", int(port)


def _no_record(record):
    return False


async def _connect(ib, spec, client_id, timeout, *, quiet=True):
    """The API handshake only, and nothing after it.

    `IB.connectAsync` would go on to a start-up sync: positions (in ib_async
    2.1 whatever its `readonly` and `fetchFields` say), and without those two
    open and completed orders, account updates and executions. A bar query
    needs none of them, so the runner connects the client underneath it, as
    `IB.connectAsync` itself does first. With `quiet`, the client's own log
    lines about a failed attempt are dropped: the runner's one error line
    says what failed.
    """
    host, port = _gateway_address(spec)
    where = f"gateway {host}:{port}, client id {client_id}"
    client = ib.client
    ib.wrapper.clientId = client_id  # as IB.connectAsync sets it, for the client's own bookkeeping
    dropped = asyncio.get_running_loop().create_future()

    def on_disconnected(_message):
        if not dropped.done():
            dropped.set_result(None)

    client_log = logging.getLogger("ib_async.client")
    if quiet:
        client_log.addFilter(_no_record)
    client.conn.disconnected += on_disconnected
    attempt = asyncio.ensure_future(client.connectAsync(host, port, client_id, timeout))
    try:
        # The client waits out its time-out even when the gateway hangs up
        # mid-handshake; the connection's own event ends the wait at once.
        await asyncio.wait({attempt, dropped}, return_when=asyncio.FIRST_COMPLETED)
        if not attempt.done():
            attempt.cancel()
            await asyncio.wait({attempt})
            raise GatewayError(f"{where}: connection dropped during the handshake")
        try:
            attempt.result()
        except ConnectionRefusedError:
            raise GatewayError(f"{where}: connection refused") from None
        except TimeoutError:
            # Bytes went out only once the TCP connection stood.
            step = "handshake not answered" if client.conn.numBytesSent else "no TCP connection"
            raise GatewayError(f"{where}: {step} within {timeout:g} s") from None
        except OSError as exc:
            raise GatewayError(f"{where}: cannot connect: {exc.strerror or exc}") from None
    finally:
        client.conn.disconnected -= on_disconnected
        client_log.removeFilter(_no_record)


async def run_command(args) -> int:
    if args.simulate:  # first, so that every simulated answer is labelled
        print(f"{_banner(args)}; data directory {os.environ.get('TARNWICK_DATA_DIR')}", flush=True)
    module = importlib.import_module(COMMAND_MODULES[args.command])
    from tarnwick.cmds.base import COMMANDS

    cls = COMMANDS.get(args.command)
    if cls is None:
        raise LookupError(f"{module.__name__} registered no command {args.command!r}")
    state, ib, cleanup = _host_objects(args)
    try:
        if args.gateway:
            await _connect(ib, args.gateway, args.client_id, args.connect_timeout,
                           quiet=not args.debug)
        obj = cls()
        bind_words(obj, obj.argmap(), args.words)
        obj.state = state
        obj.ib = ib
        result = await obj.run()
    finally:
        cleanup()
        if ib.isConnected():
            ib.disconnect()
    for line in summary(result):
        print(line)
    return 1 if isinstance(result, dict) and "error" in result else 0


def _configure_logging(debug: bool):
    from loguru import logger

    logger.remove()
    logger.add(sys.stderr, level="DEBUG" if debug else "INFO")
    if debug:
        logging.basicConfig(level=logging.DEBUG)  # ib_async and yfinance


def main(argv=None, *, configure_logging: bool | None = None) -> int:
    """Run one command; logging is set up only for the command line itself
    (argv None), so that a caller's log sinks stay as they are."""
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.simulate and "TARNWICK_DATA_DIR" not in os.environ:
        # before the command module loads: simulated bars never reach a real cache
        os.environ["TARNWICK_DATA_DIR"] = os.path.expanduser(SIMULATE_DATA_DIR)
    if argv is None if configure_logging is None else configure_logging:
        _configure_logging(args.debug)
    try:
        return asyncio.run(run_command(args))
    except UsageError as exc:
        print(f"usage error: {exc}", file=sys.stderr)
        return 2
    except GatewayError as exc:
        print(f"error: {exc}")
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as exc:  # the host reports what leaves run(), and goes on
        if args.debug:
            traceback.print_exc()
        message = " ".join(str(exc).split())
        print(f"error: {type(exc).__name__}: {message}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
