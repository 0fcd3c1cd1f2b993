import asyncio
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

import pytest

import tarnwick.__main__ as runner
from tarnwick.cmds.base import COMMANDS, CmdOp, CmdOpMeta, command
from toolbin.dispatch import DArg

NAME = "standin-probe"


@pytest.fixture
def probe(monkeypatch):
    """A pure-Python command registered under a name of its own, run by the
    runner as it runs pricebar; `behaviour` decides what its run does."""
    monkeypatch.setitem(runner.COMMAND_MODULES, NAME, __name__)
    monkeypatch.setattr(runner, "parse_args", _parse_with_probe(runner.parse_args))
    seen = {}

    @command(names=[NAME])
    @dataclass
    class CmdOpProbe(CmdOp):
        symbol: str = field(init=False)
        rest: list = field(init=False)

        def argmap(self):
            return [DArg("symbol", convert=str.upper), DArg("*rest")]

        async def run(self):
            seen.update(symbol=self.symbol, rest=self.rest, connected=self.state.connected)
            return await seen["behaviour"](self)

    yield seen
    COMMANDS.pop(NAME, None)


def _parse_with_probe(real):
    def parse(argv):
        argv = ["pricebar" if a == NAME else a for a in argv]
        args = real(argv)
        args.command = NAME
        return args
    return parse


async def gateway_answer(cmd):
    symbol, contract = await cmd.state.positionalQuoteRepopulate(cmd.symbol)
    bars = await cmd.ib.reqHistoricalDataAsync(
        contract, endDateTime="", durationStr="10 D", barSizeSetting="1 day",
        whatToShow="TRADES", useRTH=True, keepUpToDate=False, timeout=60)
    return {"symbol": symbol, "bars": [{"date": b.date} for b in bars], "source": "ibkr"}


async def public_answer(cmd):
    import yfinance as yf

    frame = await asyncio.to_thread(lambda: yf.Ticker(cmd.symbol).history(period="1mo"))
    return {"symbol": cmd.symbol, "bars": [{"date": t} for t in frame.index],
            "source": "yfinance"}


async def not_built(cmd):
    raise NotImplementedError("pricebar queries are not built yet")


async def error_result(cmd):
    return {"error": "No data returned", "symbol": cmd.symbol}


def test_command_class_is_made_by_the_host_metaclass(probe):
    cls = COMMANDS[NAME]
    assert type(cls) is CmdOpMeta and cls in CmdOpMeta.created


def test_simulated_gateway_answers_generated_bars(probe, capsys, monkeypatch, tmp_path):
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    probe["behaviour"] = gateway_answer
    assert runner.main(["--simulate", NAME, "aapl", "day", "5"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("simulation: gateway simulated")
    assert probe["symbol"] == "AAPL" and probe["rest"] == ["day", "5"] and probe["connected"]
    assert "result: keys=symbol, bars, source" in out
    assert any(line.startswith("bars: ") and int(line.split()[1]) >= 5 for line in out)
    assert "source: ibkr" in out


def test_simulated_public_data_without_gateway(probe, capsys, monkeypatch, tmp_path):
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    probe["behaviour"] = public_answer
    assert runner.main(["--simulate", "--no-gateway", NAME, "msft"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("simulation: no gateway")
    assert probe["connected"] is False and probe["rest"] == []
    assert "source: yfinance" in out


@pytest.mark.parametrize("behaviour, status, line", [
    (not_built, 1, "error: NotImplementedError: pricebar queries are not built yet"),
    (error_result, 1, "error result: No data returned (symbol=AAPL)"),
])
def test_failures_are_reported_in_one_line(probe, capsys, monkeypatch, tmp_path,
                                           behaviour, status, line):
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    probe["behaviour"] = behaviour
    assert runner.main(["--simulate", NAME, "AAPL"]) == status
    captured = capsys.readouterr()
    assert line in captured.out.splitlines()
    assert "Traceback" not in captured.out + captured.err


def test_simulation_uses_its_own_data_directory(probe, capsys, monkeypatch):
    monkeypatch.delenv("TARNWICK_DATA_DIR", raising=False)
    monkeypatch.setattr(runner, "SIMULATE_DATA_DIR", "~/.tarnwick-simulate-test")
    probe["behaviour"] = error_result
    runner.main(["--simulate", NAME, "AAPL"])
    assert os.environ["TARNWICK_DATA_DIR"] == os.path.expanduser("~/.tarnwick-simulate-test")


def test_without_gateway_the_state_is_not_connected(probe, capsys):
    probe["behaviour"] = error_result
    runner.main(["--no-gateway", NAME, "AAPL"])
    assert probe["connected"] is False


def _run_pricebar(tmp_path, *words):
    env = dict(os.environ, TARNWICK_DATA_DIR=str(tmp_path))
    proc = subprocess.run([sys.executable, "-m", "tarnwick", "--simulate", *words],
                          capture_output=True, text=True, env=env, timeout=50)
    assert "Traceback" not in proc.stdout + proc.stderr
    assert proc.stdout.startswith("simulation: ")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_pricebar_end_to_end_in_simulation(tmp_path):
    first = _run_pricebar(tmp_path, "pricebar", "AAPL", "day", "5")
    # a 7-day look-back holds 4 weekdays early on a Monday, before the open
    assert re.search(r"^AAPL day \([45] bars\)$", first, re.M)
    assert re.search(r"^bars: [45] ", first, re.M) and "source: ibkr" in first
    again = _run_pricebar(tmp_path, "pricebar", "AAPL", "day", "5")
    assert "cached: True" in again and "source: ibkr" in again
    assert "AAPL day (" not in again  # a cache hit prints no table


def test_public_data_end_to_end_in_simulation(tmp_path):
    words = ("--no-gateway", "pricebar", "AAPL", "2025-01-01", "2025-06-01")
    first = _run_pricebar(tmp_path, *words)
    assert "AAPL day 2025-01-01 ~ 2025-06-01 [yfinance]" in first
    assert "source: yfinance" in first
    assert "cached: True" in _run_pricebar(tmp_path, *words)


def test_unreachable_gateway_is_one_error_line(probe, capsys):
    import socket

    with socket.socket() as s:  # a port with nobody listening
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    probe["behaviour"] = error_result
    assert runner.main(["--gateway", f"127.0.0.1:{port}", NAME, "AAPL"]) == 1
    out = capsys.readouterr().out
    assert out.startswith("error: ConnectionRefusedError") and "symbol" not in probe
